/*
 * Tests ParseProxyDetails, which finds the details pre block of a checker page and turns each
 * "leg" line in it into an MTLegDetails with class flags, latency, exit address, country, ASN and
 * network name. Values are percent-decoded and checked one by one: a bad value is left out while
 * its leg stays, and a line with a missing or unknown class is dropped. DetailsForTag then picks
 * the leg that stands for a proxy tag such as "@SOCKS5".
 */
#include "net/ProxyDetails.h"

#include <gtest/gtest.h>

namespace tollmarsh
{
namespace
{

std::string Block(const std::string& lines)
{
    // The block sits between other page text, so the parser has to locate it rather than read the
    // whole page.
    return "<p>Brannoch: testing proxy</p>\n<pre id=\"tollmarsh-details\">\n" + lines + "</pre>\n<h2>Summary</h2>";
}

TEST(ProxyDetailsTest, ReadsEveryFieldOfEveryLeg)
{
    // Lines may end in CR LF or LF, unknown keys such as future are skipped, and a leg needs
    // nothing but its class.
    const MTProxyDetails details = ParseProxyDetails(
        Block("leg class=EliteHTTP latency_ms=12 exit=127.0.0.5 country=de asn=64500 as_name=Ex%20%26%20Co%3A%20%C3%A9\r\n"
              "leg class=HTTPS latency_ms=30 exit=%3A%3Affff%3A127.0.0.5 future=x\n"
              "leg class=SOCKS5\n"));
    ASSERT_EQ(details.size(), 3u);
    // EliteHTTP sets both the HTTP flag and the high-anonymity flag, and the lower-case country de
    // becomes DE.
    EXPECT_EQ(details[0].Flags, pfHttp | pfHighAnonymous);
    EXPECT_EQ(details[0].LatencyMs, 12);
    EXPECT_EQ(details[0].ExitAddress, "127.0.0.5");
    EXPECT_EQ(details[0].Country, "DE");
    EXPECT_EQ(details[0].Asn, 64500u);
    EXPECT_EQ(details[0].AsName, "Ex & Co: \xC3\xA9");
    EXPECT_EQ(details[1].Flags, pfHttps);
    EXPECT_EQ(details[1].ExitAddress, "::ffff:127.0.0.5");
    EXPECT_TRUE(details[1].Country.empty());
    EXPECT_FALSE(details[1].Asn);
    EXPECT_EQ(details[2].Flags, pfSocks5);
    EXPECT_FALSE(details[2].LatencyMs);
}

TEST(ProxyDetailsTest, MalformedValuesAreLeftOutAndUnknownClassesDropped)
{
    struct Case
    {
        const char* Line;
        bool Kept;
        bool Latency;
        bool Exit;
        bool Country;
        bool Asn;
    };
    // Latency must be plain digits in range, so 12x, 1234567890 and -1 are left out; an exit that
    // fails percent-decoding or decodes to a non-address is left out; the country must be two
    // letters after decoding, so D%45 is kept and DEU is not; the ASN must fit in 32 bits; a
    // lower-case class, a missing class, "legs" or a leading blank drops the whole line.
    const Case cases[] = {
        {"leg class=SOCKS4 latency_ms=12x exit=127.0.0.1 country=DE asn=1", true, false, true, true, true},
        {"leg class=SOCKS4 latency_ms=1234567890 exit=10.0.0.1%zz country=DEU asn=4294967296", true, false, false,
         false, false},
        {"leg class=SOCKS4 exit=1.2.3.4%3Cscript%3E country=D%45 asn=4294967295", true, false, false, true, true},
        {"leg class=SOCKS4 country=%C3%A4x latency_ms=-1 exit= asn=", true, false, false, false, false},
        {"leg class=socks4 latency_ms=1", false, false, false, false, false},
        {"leg latency_ms=1", false, false, false, false, false},
        {"legs class=SOCKS4", false, false, false, false, false},
        {" leg class=SOCKS4", false, false, false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Line);
        // Each line is put in its own block, ending with a newline.
        const MTProxyDetails details = ParseProxyDetails(Block(std::string(c.Line) + "\n"));
        ASSERT_EQ(details.size(), c.Kept ? 1u : 0u);
        if (!c.Kept)
            continue;
        EXPECT_EQ(details[0].LatencyMs.has_value(), c.Latency);
        EXPECT_EQ(!details[0].ExitAddress.empty(), c.Exit);
        EXPECT_EQ(!details[0].Country.empty(), c.Country);
        EXPECT_EQ(details[0].Asn.has_value(), c.Asn);
    }
}

TEST(ProxyDetailsTest, PagesWithoutACompleteBlockHaveNoDetails)
{
    // A page without the block, an empty page, a block without its closing tag and a block written
    // in capitals all give no details.
    for (const std::string& page :
         {std::string("<p>Brannoch: testing proxy</p><p>Brannoch: This is SOCKS5 proxy</p>"), std::string(),
          std::string("<pre id=\"tollmarsh-details\">\nleg class=SOCKS5 latency_ms=3\n"),
          std::string("<PRE ID=\"TOLLMARSH-DETAILS\">\nleg class=SOCKS5\n</pre>")})
        EXPECT_TRUE(ParseProxyDetails(page).empty()) << page;
}

TEST(ProxyDetailsTest, NetworkNameBecomesShortCleanUtf8)
{
    const MTProxyDetails details = ParseProxyDetails(
        Block("leg class=HTTP as_name=a%00b%0Ac%FFd%C3%28e%ED%A0%80f%F0%9F%98%80\n" + std::string("leg class=HTTPS as_name=") +
              std::string(300, 'x') + "\n"));
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0].AsName, "a b c?d?(e???f\xF0\x9F\x98\x80");
    EXPECT_EQ(details[1].AsName, std::string(256, 'x'));
}

TEST(ProxyDetailsTest, AtMostSixteenLegs)
{
    std::string lines;
    for (int i = 0; i < 40; ++i)
        lines += "leg class=SOCKS5 latency_ms=" + std::to_string(i) + "\n";
    // Of the 40 legs, only 16 are kept.
    EXPECT_EQ(ParseProxyDetails(Block(lines)).size(), 16u);
}

TEST(ProxyDetailsTest, EachTagStandsForItsLeg)
{
    const MTProxyDetails details = ParseProxyDetails(Block("leg class=HTTPS latency_ms=2\n"
                                                           "leg class=AnonHTTP latency_ms=1\n"
                                                           "leg class=SOCKS5 latency_ms=5\n"));
    const MTProxyDetails tunnelOnly = ParseProxyDetails(Block("leg class=HTTPS latency_ms=2\n"));
    struct Case
    {
        const MTProxyDetails& Details;
        const char* Tag;
        std::int64_t Latency;
    };
    // With both an HTTPS and an AnonHTTP leg, @AnonHTTPS goes to the AnonHTTP leg with latency 1;
    // with only an HTTPS leg, @EliteHTTPS and @HTTP both go to it; @SOCKS4 matches no leg and gets
    // null.
    const Case cases[] = {
        {details, "@AnonHTTPS", 1}, {details, "@AnonHTTP", 1}, {details, "@HTTPS", 2}, {details, "@SOCKS5", 5},
        {details, "@SOCKS4", -1},   {tunnelOnly, "@EliteHTTPS", 2}, {tunnelOnly, "@HTTP", 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Tag);
        const MTLegDetails* leg = DetailsForTag(c.Details, c.Tag);
        if (c.Latency < 0)
            EXPECT_EQ(leg, nullptr);
        else
        {
            ASSERT_NE(leg, nullptr);
            EXPECT_EQ(leg->LatencyMs, c.Latency);
        }
    }
}

} // namespace
} // namespace tollmarsh
