/*
 * Checks the good-proxy record helpers: filtering by country and latency, sorting with duplicate
 * removal, the exit-address test, rendering to JSON, CSV and plain lines, and choosing a format
 * from a file name. Rows are built through MakeGoodProxy from one leg's details and compared as
 * "line/latency" strings, so each expectation shows both which rows were kept and in what order.
 */
#include "run/GoodProxy.h"

#include <gtest/gtest.h>

#include "net/ProxyDetails.h"

namespace tollmarsh
{
namespace
{

// Every row gets the same check time, so rendered timestamps are fixed.
MTGoodProxy Row(const std::string& proxy, const std::string& tag, std::optional<std::int64_t> latency,
                const std::string& country = "", const std::string& exit = "")
{
    MTLegDetails leg;
    leg.LatencyMs = latency;
    leg.Country = country;
    leg.ExitAddress = exit;
    return MakeGoodProxy(proxy, tag, &leg, 1765821262);
}

// An unknown latency shows as "-", so one string per row covers both the line and its latency.
std::vector<std::string> LinesOf(const std::vector<MTGoodProxy>& rows)
{
    std::vector<std::string> lines;
    for (const MTGoodProxy& row : rows)
        lines.push_back(row.Line + "/" + (row.LatencyMs ? std::to_string(*row.LatencyMs) : "-"));
    return lines;
}

TEST(GoodProxyTest, FiltersKeepOnlyKnownMatches)
{
    const std::vector<MTGoodProxy> all = {Row("10.0.0.1:80", "@HTTP", 50, "DE"), Row("10.0.0.2:80", "@HTTP", 500, "NL"),
                                          Row("10.0.0.3:80", "@HTTP", std::nullopt, "DE"),
                                          Row("10.0.0.4:80", "@HTTP", 10, "")};
    struct Case
    {
        std::vector<std::string> Countries;
        std::optional<std::int64_t> Max;
        std::vector<std::string> Kept;
    };
    // An empty country list keeps every row, and a row with an empty country matches no list. The
    // latency bound is inclusive, so 50 passes a bound of 50. A row without a latency fails any
    // bound, so a bound of 0 keeps nothing.
    const Case cases[] = {
        {{}, std::nullopt, {"10.0.0.1:80@HTTP/50", "10.0.0.2:80@HTTP/500", "10.0.0.3:80@HTTP/-", "10.0.0.4:80@HTTP/10"}},
        {{"DE"}, std::nullopt, {"10.0.0.1:80@HTTP/50", "10.0.0.3:80@HTTP/-"}},
        {{"NL", "DE"}, 100, {"10.0.0.1:80@HTTP/50"}},
        {{}, 50, {"10.0.0.1:80@HTTP/50", "10.0.0.4:80@HTTP/10"}},
        {{"FR"}, std::nullopt, {}},
        {{}, 0, {}},
    };
    for (const Case& c : cases)
    {
        // FilterGoodProxies changes the vector it is given, so each case works on a fresh copy.
        std::vector<MTGoodProxy> rows = all;
        FilterGoodProxies(rows, c.Countries, c.Max);
        EXPECT_EQ(LinesOf(rows), c.Kept);
    }
}

TEST(GoodProxyTest, SortingKeepsTheFastestOfEqualLines)
{
    const std::vector<MTGoodProxy> found = {
        Row("10.0.0.9:80", "@HTTP", 5),         Row("10.0.0.1:80", "@SOCKS5", std::nullopt),
        Row("proxy.example:80", "@HTTP", 40),   Row("PROXY.example:80", "@HTTP", 30),
        Row("10.0.0.1:80", "@SOCKS5", 70),      Row("10.0.0.1:80", "@SOCKS5", 70),
        Row("10.0.0.1:80", "@SOCKS4", 70),
    };
    std::vector<MTGoodProxy> rows = found;
    // Rows sort by line, ignoring case, and each set of equal lines keeps its fastest member:
    // PROXY.example at 30 beats proxy.example at 40, and a known 70 beats an unknown latency.
    SortGoodProxies(rows, false);
    EXPECT_EQ(LinesOf(rows), (std::vector<std::string>{"10.0.0.1:80@SOCKS4/70", "10.0.0.1:80@SOCKS5/70",
                                                       "10.0.0.9:80@HTTP/5", "PROXY.example:80@HTTP/30"}));
    rows = found;
    // With latency ordering the fastest rows come first, and ties at 70 fall back to line order.
    SortGoodProxies(rows, true);
    EXPECT_EQ(LinesOf(rows), (std::vector<std::string>{"10.0.0.9:80@HTTP/5", "PROXY.example:80@HTTP/30",
                                                       "10.0.0.1:80@SOCKS4/70", "10.0.0.1:80@SOCKS5/70"}));
    rows = {Row("10.0.0.2:80", "@HTTP", std::nullopt), Row("10.0.0.3:80", "@HTTP", 9)};
    SortGoodProxies(rows, true);
    EXPECT_EQ(LinesOf(rows), (std::vector<std::string>{"10.0.0.3:80@HTTP/9", "10.0.0.2:80@HTTP/-"}));
}

TEST(GoodProxyTest, ExitDiffersOnlyBetweenDifferentNumericAddresses)
{
    struct Case
    {
        const char* Proxy;
        const char* Exit;
        bool Differs;
    };
    // An exit differs only when the proxy host and the exit are both numeric and different. An
    // IPv4-mapped form matches its IPv4 address, and an empty exit or a host name never differs.
    const Case cases[] = {
        {"127.0.0.3:1080", "127.0.0.5", true},      {"127.0.0.3:1080", "127.0.0.3", false},
        {"127.0.0.3:1080", "::ffff:127.0.0.3", false}, {"127.0.0.3:1080", "", false},
        {"proxy.example:1080", "127.0.0.5", false},   {"127.0.0.3:1080", "::1", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExitDiffers(Row(c.Proxy, "@SOCKS5", 1, "", c.Exit)), c.Differs) << c.Proxy << " " << c.Exit;
}

TEST(GoodProxyTest, JsonAndCsvHoldEveryFieldInOrder)
{
    MTGoodProxy full = Row("127.0.0.3:8080", "@EliteHTTPS", 12, "DE", "127.0.0.5");
    full.Asn = 64500;
    full.AsName = "Net \"One\", Inc\n\x01\xC3\xA9";
    const MTGoodProxy bare = MakeGoodProxy("proxy.example:1080", "@SOCKS5", nullptr, 0);
    const std::vector<MTGoodProxy> rows = {full, bare};

    EXPECT_EQ(RenderGoodProxies(rows, MTOutputFormat::Json, "http"),
              (std::vector<std::string>{
                  "[",
                  "{\"proxy\":\"127.0.0.3:8080\",\"host\":\"127.0.0.3\",\"port\":8080,\"type\":\"http\","
                  "\"class\":\"EliteHTTPS\",\"latency_ms\":12,\"exit_address\":\"127.0.0.5\",\"exit_differs\":true,"
                  "\"country\":\"DE\",\"asn\":64500,\"as_name\":\"Net \\\"One\\\", Inc\\u000a\\u0001\xC3\xA9\","
                  "\"checked_at\":\"2025-12-15T17:54:22Z\"},",
                  "{\"proxy\":\"proxy.example:1080\",\"host\":\"proxy.example\",\"port\":1080,\"type\":\"http\","
                  "\"class\":\"SOCKS5\",\"latency_ms\":null,\"exit_address\":\"\",\"exit_differs\":false,"
                  "\"country\":\"\",\"asn\":null,\"as_name\":\"\",\"checked_at\":\"1970-01-01T00:00:00Z\"}",
                  "]",
              }));
    EXPECT_EQ(RenderGoodProxies({}, MTOutputFormat::Json, "http"), (std::vector<std::string>{"[", "]"}));
    // Fields that hold a comma, a quote or a line break are quoted, with inner quotes doubled, and
    // missing values are left empty.
    EXPECT_EQ(RenderGoodProxies(rows, MTOutputFormat::Csv, "socks"),
              (std::vector<std::string>{
                  "proxy,host,port,type,class,latency_ms,exit_address,exit_differs,country,asn,as_name,checked_at",
                  "127.0.0.3:8080,127.0.0.3,8080,socks,EliteHTTPS,12,127.0.0.5,true,DE,64500,"
                  "\"Net \"\"One\"\", Inc\n\x01\xC3\xA9\",2025-12-15T17:54:22Z",
                  "proxy.example:1080,proxy.example,1080,socks,SOCKS5,,,false,,,,1970-01-01T00:00:00Z",
              }));
    EXPECT_EQ(RenderGoodProxies(rows, MTOutputFormat::Lines, "socks"),
              (std::vector<std::string>{"127.0.0.3:8080@EliteHTTPS", "proxy.example:1080@SOCKS5"}));
}

TEST(GoodProxyTest, DestinationNameChoosesTheWindowsFormat)
{
    EXPECT_EQ(OutputFormatForFile("/out/good.json"), MTOutputFormat::Json);
    EXPECT_EQ(OutputFormatForFile("/out/Good.JSON"), MTOutputFormat::Json);
    EXPECT_EQ(OutputFormatForFile("good.csv"), MTOutputFormat::Csv);
    // Only the last extension counts, in any letter case. A bare name such as json or csv falls
    // back to plain lines.
    for (const char* name : {"good.txt", "good.json.txt", "/out/json", "csv", ""})
        EXPECT_EQ(OutputFormatForFile(name), MTOutputFormat::Lines) << name;
}

TEST(GoodProxyTest, JsonStaysValidUtf8ForBytesOfAnotherCodePage)
{
    // A host name recognised in a Windows-1251 source.
    const MTGoodProxy row = MakeGoodProxy("\xEF\xF0\xEE\xEA\xF1\xE8.example:80", "@HTTP", nullptr, 0);
    const std::string json = RenderGoodProxies({row}, MTOutputFormat::Json, "http")[1];
    EXPECT_NE(json.find("\"host\":\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd.example\""), std::string::npos) << json;
}

} // namespace
} // namespace tollmarsh
