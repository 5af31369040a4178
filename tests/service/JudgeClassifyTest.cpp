/*
 * Checks how the judge grades a request that arrived through a proxy. ClassifyJudgeRequest takes
 * the headers received, the names of headers the checker sent itself, and the service's own
 * addresses, and yields transparent, anonymous or high anonymous. AddressTokens, which pulls
 * addresses out of a header value, is tested on its own.
 */
#include "service/JudgeClassify.h"

#include <gtest/gtest.h>

namespace tollmarsh
{
namespace
{

// Headers the proxy adds on top of the three the checker sends.
struct ClassCase
{
    const char* Name;
    std::vector<MTHeader> Added;
    MTAnonymity Expected;
};

TEST(JudgeClassifyTest, ClassifiesByParsedHeadersAgainstOwnAddresses)
{
    using A = MTAnonymity;
    // Without added headers, or with only Connection and Cache-Control, the grade is high
    // anonymous. Any other added header makes it anonymous. An own address as a whole token makes
    // it transparent, whatever the header: later in a list, with a port, as a quoted and bracketed
    // for= value, or as IPv4-mapped IPv6. Partial matches do not count.
    const std::vector<ClassCase> cases = {
        {"nothing added", {}, A::HighAnonymous},
        {"connection handling only",
         {{"Connection", "close"}, {"Cache-Control", "max-age=0"}},
         A::HighAnonymous},
        {"Via", {{"Via", "1.1 proxy (squid)"}}, A::Anonymous},
        {"forwarded-for unknown", {{"X-Forwarded-For", "unknown"}}, A::Anonymous},
        {"forwarded-for other address", {{"X-Forwarded-For", "192.0.2.9"}}, A::Anonymous},
        {"proxy id", {{"X-Proxy-ID", "1234"}}, A::Anonymous},
        {"proxy-connection", {{"Proxy-Connection", "keep-alive"}}, A::Anonymous},
        {"any other added header", {{"X-Something", "1"}}, A::Anonymous},
        {"forwarded-for own", {{"X-Forwarded-For", "198.51.100.20"}}, A::Transparent},
        {"forwarded-for own as a later entry",
         {{"X-Forwarded-For", "10.0.0.1, 198.51.100.20"}},
         A::Transparent},
        {"forwarded-for own with port", {{"X-Forwarded-For", "198.51.100.20:5555"}}, A::Transparent},
        {"forwarded for=", {{"Forwarded", "for=198.51.100.20;proto=http;by=10.0.0.1"}}, A::Transparent},
        {"forwarded for= v6 quoted", {{"Forwarded", "for=\"[2001:db8:cafe::17]:4711\""}}, A::Transparent},
        {"forwarded mapped v6", {{"X-Forwarded-For", "::ffff:198.51.100.20"}}, A::Transparent},
        {"real ip", {{"X-Real-IP", "198.51.100.20"}}, A::Transparent},
        {"client ip", {{"Client-IP", "198.51.100.20"}}, A::Transparent},
        {"odd header name", {{"X-Tinyproxy", "198.51.100.20"}}, A::Transparent},
        // Substrings of an own address are not the address.
        {"substring before", {{"X-Forwarded-For", "198.51.100.201"}}, A::Anonymous},
        {"substring after", {{"X-Forwarded-For", "1198.51.100.20"}}, A::Anonymous},
        {"inside a word", {{"Via", "1.1 host198.51.100.20"}}, A::Anonymous},
    };
    const std::vector<std::string> sent = {"Host", "User-Agent", "Accept"};
    const std::vector<MTIpAddress> own = {*ParseIpAddress("198.51.100.20"),
                                          *ParseIpAddress("2001:db8:cafe::17")};
    for (const ClassCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // "user-agent" matches the sent "User-Agent", so names compare without case. The Host
        // value holds an own address but is ignored, since Host was sent.
        std::vector<MTHeader> received = {
            {"Host", "198.51.100.20:8460"}, {"user-agent", "x"}, {"Accept", "*/*"}};
        received.insert(received.end(), c.Added.begin(), c.Added.end());
        EXPECT_EQ(ClassifyJudgeRequest(received, sent, own), c.Expected);
    }
}

// The received "HOST" matches the sent "Host" despite case, so the own address in it changes
// nothing.
TEST(JudgeClassifyTest, OwnHeadersNeverMakeAProxyTransparent)
{
    // The Host header names the judge, which may well be one of the service's addresses.
    const std::vector<MTHeader> received = {{"HOST", "198.51.100.20"}};
    EXPECT_EQ(ClassifyJudgeRequest(received, {"Host"}, {*ParseIpAddress("198.51.100.20")}),
              MTAnonymity::HighAnonymous);
}

TEST(JudgeClassifyTest, AddressTokens)
{
    // Only parseable addresses come back, without ports or brackets, and "unknown" is skipped,
    // which gives 3 tokens.
    const auto tokens =
        AddressTokens("for=192.0.2.60;proto=http, for=\"[2001:db8::1]:80\" unknown 10.0.0.1:3128");
    ASSERT_EQ(tokens.size(), 3U);
    EXPECT_EQ(FormatIpAddress(tokens[0]), "192.0.2.60");
    EXPECT_EQ(FormatIpAddress(tokens[1]), "2001:db8::1");
    EXPECT_EQ(FormatIpAddress(tokens[2]), "10.0.0.1");
}

} // namespace
} // namespace tollmarsh
