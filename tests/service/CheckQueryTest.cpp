/*
 * Checks how a check request's query string is read. ParseCheckQuery turns it into a host, a port,
 * a timeout in seconds and a Problem text. One table row drives each case, and an empty Problem
 * means the proxy can be tried. Further tests cover the host length bound, the exact proxy type
 * names, and the helpers that split a request target and decode its query.
 */
#include "service/CheckQuery.h"

#include <gtest/gtest.h>

namespace tollmarsh
{
namespace
{

// One row: the query given, then the expected host, port and timeout, and whether Problem stays
// empty.
struct QueryCase
{
    const char* Query;
    const char* Host;
    int Port;
    int Timeout;
    bool Usable;
};

TEST(CheckQueryTest, ParsesHostPortAndClampsTheTimeout)
{
    // The rows fix these rules. A missing, empty or unreadable timeout (abc, nan, 0x10, 12s) gives
    // 20. Values below 1 clamp to 1 and values above 30 to 30, inf included, and 7.9 truncates to
    // 7. For a repeated key the first value wins. The host is lowercased and percent-decoded, and
    // IPv6 loses its brackets. A port may have leading zeros but must be 1 to 65535. An unusable
    // query still gets the default timeout, with an empty host and port 0.
    const QueryCase cases[] = {
        {"proxy=10.0.0.1&port=3128&timeout=20", "10.0.0.1", 3128, 20, true},
        {"proxy=Proxy.Example.COM&port=8080&timeout=5", "proxy.example.com", 8080, 5, true},
        {"port=80&proxy=h&timeout=7", "h", 80, 7, true},
        {"proxy=h&port=80", "h", 80, 20, true},
        {"proxy=h&port=80&timeout=", "h", 80, 20, true},
        {"proxy=h&port=80&timeout=abc", "h", 80, 20, true},
        {"proxy=h&port=80&timeout=nan", "h", 80, 20, true},
        {"proxy=h&port=80&timeout=0", "h", 80, 1, true},
        {"proxy=h&port=80&timeout=-5", "h", 80, 1, true},
        {"proxy=h&port=80&timeout=31", "h", 80, 30, true},
        {"proxy=h&port=80&timeout=inf", "h", 80, 30, true},
        {"proxy=h&port=80&timeout=1e300", "h", 80, 30, true},
        {"proxy=h&port=80&timeout=7.9", "h", 80, 7, true},
        {"proxy=h&port=80&timeout=0x10", "h", 80, 20, true},
        {"proxy=h&port=80&timeout=12s", "h", 80, 20, true},
        {"proxy=h&port=80&timeout=5&timeout=9", "h", 80, 5, true},
        {"proxy=%5B2001%3Adb8%3A%3A1%5D&port=1080", "2001:db8::1", 1080, 20, true},
        {"proxy=h&port=00080", "h", 80, 20, true},
        {"proxy=192.168.001.010&port=80", "192.168.1.10", 80, 20, true},
        {"proxy=1.2.3.0400&port=80", "1.2.3.0400", 80, 20, true},
        {"proxy=h&port=65535", "h", 65535, 20, true},
        // Not usable: still a genuine answer, with no class.
        {"proxy=h&port=0", "", 0, 20, false},
        {"proxy=h&port=99999", "", 0, 20, false},
        {"proxy=h&port=", "", 0, 20, false},
        {"proxy=h&port=8o", "", 0, 20, false},
        {"proxy=h&port=-1", "", 0, 20, false},
        {"proxy=&port=80", "", 0, 20, false},
        {"port=80", "", 0, 20, false},
        {"proxy=a%20b&port=80", "", 0, 20, false},
        {"proxy=a/b&port=80", "", 0, 20, false},
        {"proxy=h%00x&port=80", "", 0, 20, false},
        {"proxy=-h&port=80", "", 0, 20, false},
        {"proxy=1:2:3&port=80", "", 0, 20, false},
        {"proxy=%5B208%3A%3A%00%3Cb%3E%5D&port=80", "", 0, 20, false},
        {"", "", 0, 20, false},
        {"&&&=&=", "", 0, 20, false},
    };
    for (const QueryCase& c : cases)
    {
        SCOPED_TRACE(c.Query);
        const MTCheckQuery q = ParseCheckQuery(c.Query);
        EXPECT_EQ(q.Problem.empty(), c.Usable);
        EXPECT_EQ(q.Host, c.Host);
        EXPECT_EQ(q.Port, c.Port);
        EXPECT_EQ(q.TimeoutSeconds, c.Timeout);
    }
}

TEST(CheckQueryTest, RejectsOverlongHostNames)
{
    // 253 characters is the longest host taken, and one more makes a Problem.
    const std::string longest(253, 'a');
    EXPECT_TRUE(ParseCheckQuery("proxy=" + longest + "&port=1").Problem.empty());
    EXPECT_FALSE(ParseCheckQuery("proxy=" + longest + "a&port=1").Problem.empty());
}

TEST(CheckQueryTest, TypeNamesAreExact)
{
    // Every type's name maps back to that type. Lookup is case-sensitive, so "HTTP", unknown names
    // and the empty name find nothing.
    for (MTProxyType type : kAllProxyTypes)
        EXPECT_EQ(ProxyTypeFromName(ProxyTypeName(type)), type);
    EXPECT_FALSE(ProxyTypeFromName("HTTP"));
    EXPECT_FALSE(ProxyTypeFromName("socks6"));
    EXPECT_FALSE(ProxyTypeFromName(""));
}

TEST(CheckQueryTest, SplitsTargetsAndDecodes)
{
    EXPECT_EQ(SplitTarget("/check/http?proxy=a").Path, "/check/http");
    EXPECT_EQ(SplitTarget("/check/http?proxy=a").Query, "proxy=a");
    EXPECT_EQ(SplitTarget("/livez").Query, "");
    // An absolute-form target keeps only its path, and with no path it becomes "/".
    EXPECT_EQ(SplitTarget("http://judge.example.org:8460/judge/ab?x").Path, "/judge/ab");
    EXPECT_EQ(SplitTarget("http://judge.example.org").Path, "/");
    // %41 decodes and '+' becomes a space, while the bad escape %zz and the cut-off %4 stay as
    // written.
    EXPECT_EQ(PercentDecode("a%41+b%zz%4"), "aA b%zz%4");
    // A key with no '=' is present with an empty value, while an absent key gives no value at all.
    EXPECT_EQ(QueryValue("a=1&b&c=3", "b"), std::string());
    EXPECT_FALSE(QueryValue("a=1", "c"));
}

} // namespace
} // namespace tollmarsh
