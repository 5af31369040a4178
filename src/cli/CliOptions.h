#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/GoodProxy.h"

namespace tollmarsh
{

/// Exit codes of tollmarsh-cli.
enum MTCliExitCode : int
{
    ceOk = 0,              ///< the run ended with no stored message
    ceMessage = 1,         ///< a message was shown (or an error report ended the program)
    ceUsage = 2,           ///< bad usage
    ceNoConfiguration = 3, ///< no mirror delivered a configuration
};

/// The lowest and highest time limit for one proxy, in seconds (the window's range).
inline constexpr std::int32_t kCliMinTimeout = 1;
inline constexpr std::int32_t kCliMaxTimeout = 30;
/// The most workers the command line accepts: enough for any service, few enough that every
/// one of them can be created.
inline constexpr std::int32_t kCliMaxThreads = 1024;
/// The largest --max-latency, in milliseconds.
inline constexpr std::int32_t kCliMaxLatency = 100000000;

/// What the command line asks for.
struct MTCliOptions
{
    /// The source files, in command-line order.
    std::vector<std::string> Sources;
    /// The destination file (`-o`); required.
    std::string Output;
    /// The proxy type, one of the eight configuration type names; "socks" as in the window.
    std::string Type = "socks";
    /// The time limit for one proxy in seconds, kCliMinTimeout..kCliMaxTimeout.
    std::int32_t TimeoutSeconds = 20;
    /// The number of workers; unset means the configuration's MaxThreads when above 0, else 3.
    std::optional<std::int32_t> Threads;
    /// Keep the destination in the order the workers produced it, duplicates included.
    bool NoSort = false;
    /// `--format`: the good-proxy lines (the default), JSON or CSV.
    MTOutputFormat Format = MTOutputFormat::Lines;
    /// `--sort latency`: fastest first instead of by line.
    bool SortByLatency = false;
    /// `--country`: upper-case two-letter codes; empty: any country.
    std::vector<std::string> Countries;
    /// `--max-latency`: milliseconds; unset: any.
    std::optional<std::int64_t> MaxLatencyMs;
    /// Convert and recognise only: no configuration, no network.
    bool ExtractOnly = false;
    /// No progress display.
    bool Quiet = false;
    /// `--json-progress`: one JSON object a second on stderr instead of the progress line,
    /// whether or not stderr is a terminal.
    bool JsonProgress = false;
    bool Help = false;
    bool Version = false;
};

/// The outcome of ParseCliOptions: the options, or the reason the command line is unusable.
struct MTCliParseResult
{
    MTCliOptions Options;
    /// Empty when the command line is usable; else a one-line reason ("unknown option '--x'").
    std::string Error;
};

/// Reads the arguments after the program name. Options and sources may be mixed; "--" ends the
/// options. Long options take their value as "--name=value" or as the next argument, short
/// ones as "-oFILE" or the next argument; the last of repeated options wins. With -h or
/// --version nothing else is required. Pure; any thread.
/// Example: ParseCliOptions({"-o", "good.txt", "--type=http", "list.txt"}).
MTCliParseResult ParseCliOptions(const std::vector<std::string>& args);

/// The eight proxy type names `-t` accepts, in the order the window examines its choices.
const std::vector<std::string_view>& CliProxyTypes();

/// "usage: tollmarsh-cli [options] -o FILE SOURCE...": the short line shown after bad usage.
std::string_view CliUsageLine();

/// The full help text of -h, ending with a line feed.
std::string CliHelpText();

/// What the window's "full path name" makes of a file name: relative to the current folder,
/// "." and ".." resolved by the text alone (no link is followed); the empty text stays empty,
/// so that the run reports it. Any thread.
std::string FullPathName(const std::string& name);

/// A message as a terminal shows it: the window's message box breaks the line at each CR (or
/// CR LF), where a terminal would overprint, so each becomes a line feed.
std::string TerminalText(std::string_view text);

} // namespace tollmarsh
