#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// Deterministic source files for the input-path benchmarks: proxy lists as users find them,
/// in plain text and in HTML, and the single-line shapes that show whether time stays linear.
namespace tollmarsh::bench
{

/// The shapes of generated source.
enum class CorpusKind
{
    Plain,        ///< lines of proxies in the common forms, among noise lines
    Html,         ///< proxy-list pages: a table row per proxy, entities, comments, line breaks
    OneLine,      ///< one line: proxies separated by blanks, no line break at all
    Tabs,         ///< one line of plain text: address, tab, port, runs of tabs, no line break
    TabCells,     ///< HTML table cells without rows or line breaks: one candidate line of tabs
    MinifiedHtml, ///< the proxy-list page with every line break left out
    Noisy,        ///< mostly no proxies: server logs, forum text, URLs, versions, near-addresses
};

/// What a generated source holds.
struct CorpusStats
{
    std::uint64_t Bytes = 0;
    /// The proxy lines the input path must produce: every written candidate whose form it
    /// recognises (a scheme address ending with "/" is not one of them).
    std::uint64_t Proxies = 0;
    /// HTML kinds: the data rows (or cell pairs) of the proxy tables; each holds one proxy.
    std::uint64_t TableRows = 0;
    /// Tab bytes written.
    std::uint64_t Tabs = 0;
    /// Line breaks written.
    std::uint64_t LineBreaks = 0;
};

/// "plain", "html", "oneline", "tabs", "tab-cells", "minified-html" or "noisy"; false for
/// anything else.
bool ParseCorpusKind(std::string_view name, CorpusKind& kind);

/// A byte count with an optional suffix K, M or G (powers of 1024): "100M", "1G", "65536".
bool ParseSize(std::string_view text, std::uint64_t& bytes);

/// Writes a source of `kind` to `path`: records are added until at least `size` bytes are
/// written (an HTML page is then closed), or, when `tabs` is above 0, until at least that many
/// tabs are. The same arguments give the same bytes on every run. False when the file cannot
/// be written. Memory stays small whatever the size.
bool GenerateCorpus(CorpusKind kind, std::uint64_t size, std::uint64_t tabs, std::uint64_t seed,
                    const std::string& path, CorpusStats& stats);

/// Prints `stats` as one "CORPUS key=value ..." line that scripts read.
void PrintCorpusStats(const std::string& path, const CorpusStats& stats);

} // namespace tollmarsh::bench
