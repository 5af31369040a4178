/*
 * Checks ParseCliOptions, which turns a list of argument strings into an MTCliParseResult whose
 * Error is empty on success and whose Options hold the parsed values. The cases cover the
 * defaults, every spelling of each option, help and version alone, a table of rejected lists, the
 * format, sort and filter options, and an empty destination.
 */
#include "cli/CliOptions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tollmarsh
{
namespace
{

// With only a destination and one source, the type falls back to socks and the timeout to 20
// seconds, while Threads stays unset rather than taking a number.
TEST(CliOptionsTest, DefaultsAreTheWindowsOnes)
{
    const MTCliParseResult parsed = ParseCliOptions({"-o", "good.txt", "list.txt"});
    ASSERT_EQ(parsed.Error, "");
    const MTCliOptions& options = parsed.Options;
    EXPECT_EQ(options.Output, "good.txt");
    EXPECT_EQ(options.Sources, std::vector<std::string>{"list.txt"});
    EXPECT_EQ(options.Type, "socks");
    EXPECT_EQ(options.TimeoutSeconds, 20);
    EXPECT_FALSE(options.Threads.has_value());
    EXPECT_FALSE(options.NoSort || options.ExtractOnly || options.Quiet || options.Help || options.Version);
}

TEST(CliOptionsTest, EveryFormOfEveryOption)
{
    // Later occurrences win: --output=first.txt gives way to -o dest.txt and -tsocks4 to --type
    // emailhttps. Everything after '--' is a source even when it looks like an option, so '-o' and
    // '--help' land in Sources and Help stays false.
    const MTCliParseResult parsed =
        ParseCliOptions({"a.txt", "--output=first.txt", "-tsocks4", "--timeout", "30", "--threads=256", "b.htm",
                         "--no-sort", "-q", "--extract-only", "--type", "emailhttps", "-o", "dest.txt", "--",
                         "-o", "--help"});
    ASSERT_EQ(parsed.Error, "");
    const MTCliOptions& options = parsed.Options;
    EXPECT_EQ(options.Output, "dest.txt");
    EXPECT_EQ(options.Sources, (std::vector<std::string>{"a.txt", "b.htm", "-o", "--help"}));
    EXPECT_EQ(options.Type, "emailhttps");
    EXPECT_EQ(options.TimeoutSeconds, 30);
    EXPECT_EQ(options.Threads, 256);
    EXPECT_TRUE(options.NoSort && options.Quiet && options.ExtractOnly);
    EXPECT_FALSE(options.Help);

    // Each name CliProxyTypes lists must be accepted by --type and come back unchanged.
    for (const std::string_view type : CliProxyTypes()) {
        const MTCliParseResult one = ParseCliOptions({"--type", std::string(type), "-o", "d", "s"});
        EXPECT_EQ(one.Error, "") << type;
        EXPECT_EQ(one.Options.Type, type);
    }
    EXPECT_EQ(ParseCliOptions({"--timeout=1", "-o", "d", "s"}).Options.TimeoutSeconds, 1);
    // A leading zero is accepted: '08' reads as 8.
    EXPECT_EQ(ParseCliOptions({"--timeout=08", "-o", "d", "s"}).Options.TimeoutSeconds, 8);
    // A lone '-' is taken as a source, not as an option.
    EXPECT_EQ(ParseCliOptions({"-o", "d", "-"}).Options.Sources, std::vector<std::string>{"-"});
}

TEST(CliOptionsTest, HelpAndVersionNeedNothingElse)
{
    EXPECT_TRUE(ParseCliOptions({"-h"}).Options.Help);
    EXPECT_TRUE(ParseCliOptions({"--help"}).Options.Help);
    EXPECT_EQ(ParseCliOptions({"--help"}).Error, "");
    EXPECT_TRUE(ParseCliOptions({"--version"}).Options.Version);
    EXPECT_EQ(ParseCliOptions({"--version"}).Error, "");
    // A mistake before them is still reported.
    EXPECT_NE(ParseCliOptions({"--bogus", "--help"}).Error, "");
}

TEST(CliOptionsTest, BadUsage)
{
    // Each list must give a non-empty Error: a missing destination, source or option value,
    // unknown options (also one hidden in a group like '-qx'), a value given to a flag, wrong or
    // differently cased type and format names, timeouts outside 1 to 30 or not plain digits,
    // threads outside 1 to 1024, country items that are not two letters, negative or fractional
    // latency, and filters combined with --extract-only.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"list.txt"},
        {"-o", "good.txt"},
        {"-o"},
        {"list.txt", "--output"},
        {"--bogus", "-o", "d", "s"},
        {"-x", "-o", "d", "s"},
        {"-qx", "-o", "d", "s"},
        {"--quiet=yes", "-o", "d", "s"},
        {"--type", "SOCKS", "-o", "d", "s"},
        {"--type=ftp", "-o", "d", "s"},
        {"-t", "", "-o", "d", "s"},
        {"--timeout", "0", "-o", "d", "s"},
        {"--timeout", "31", "-o", "d", "s"},
        {"--timeout", "-5", "-o", "d", "s"},
        {"--timeout", "+5", "-o", "d", "s"},
        {"--timeout", "abc", "-o", "d", "s"},
        {"--timeout", "5s", "-o", "d", "s"},
        {"--timeout=", "-o", "d", "s"},
        {"--timeout", "99999999999999999999", "-o", "d", "s"},
        {"--threads", "0", "-o", "d", "s"},
        {"--threads", "1025", "-o", "d", "s"},
        {"--threads", "x", "-o", "d", "s"},
        {"--format", "xml", "-o", "d", "s"},
        {"--format", "JSON", "-o", "d", "s"},
        {"--sort", "speed", "-o", "d", "s"},
        {"--sort", "latency", "--no-sort", "-o", "d", "s"},
        {"--country", "DEU", "-o", "d", "s"},
        {"--country", "DE,", "-o", "d", "s"},
        {"--country", "", "-o", "d", "s"},
        {"--country", "D1", "-o", "d", "s"},
        {"--max-latency", "-1", "-o", "d", "s"},
        {"--max-latency", "1.5", "-o", "d", "s"},
        {"--format", "csv", "--extract-only", "-o", "d", "s"},
        {"--country", "DE", "--extract-only", "-o", "d", "s"},
    };
    for (const auto& args : cases) {
        // Each argument is quoted, so an empty one stays visible in a failure message.
        std::string shown;
        for (const std::string& arg : args)
            shown += "'" + arg + "' ";
        EXPECT_NE(ParseCliOptions(args).Error, "") << shown;
    }
}

TEST(CliOptionsTest, FormatOrderAndFilters)
{
    // Without these options the format is Lines, with no latency sort, no country filter and no
    // latency limit.
    const MTCliOptions plain = ParseCliOptions({"-o", "d", "s"}).Options;
    EXPECT_EQ(plain.Format, MTOutputFormat::Lines);
    EXPECT_FALSE(plain.SortByLatency);
    EXPECT_TRUE(plain.Countries.empty());
    EXPECT_FALSE(plain.MaxLatencyMs);

    const MTCliParseResult parsed = ParseCliOptions(
        {"--format=json", "--sort", "latency", "--country", "de,Nl,FR", "--max-latency=250", "-o", "d", "s"});
    ASSERT_EQ(parsed.Error, "");
    EXPECT_EQ(parsed.Options.Format, MTOutputFormat::Json);
    EXPECT_TRUE(parsed.Options.SortByLatency);
    // Country codes are upper-cased and split at commas, in the order given.
    EXPECT_EQ(parsed.Options.Countries, (std::vector<std::string>{"DE", "NL", "FR"}));
    EXPECT_EQ(parsed.Options.MaxLatencyMs, 250);
    EXPECT_EQ(ParseCliOptions({"--format", "csv", "--sort=name", "-o", "d", "s"}).Options.Format, MTOutputFormat::Csv);
    // --no-sort clashes only with --sort latency; together with --sort name it is accepted.
    EXPECT_EQ(ParseCliOptions({"--format", "lines", "--no-sort", "--sort", "name", "-o", "d", "s"}).Error, "");
}

TEST(CliOptionsTest, EmptyDestinationIsLeftToTheRun)
{
    const MTCliParseResult parsed = ParseCliOptions({"-o", "", "list.txt"});
    EXPECT_EQ(parsed.Error, "");
    EXPECT_EQ(parsed.Options.Output, "");
}

} // namespace
} // namespace tollmarsh
