// The service's answer page read back by the program's own readers: the markers as class
// flags and the details block as legs, for every class.
#include <gtest/gtest.h>

#include "foundation/CheckAnswerFormat.h"
#include "foundation/TextUtils.h"
#include "net/ProxyDetails.h"
#include "net/ProxySettings.h"
#include "net/ProxyTest.h"
#include "service/AnswerPage.h"

namespace tollmarsh
{
namespace
{

// Every combination of the class flags is rendered and must come back from ReadClassFlags as the
// same value. Values of set with a bit outside the union of kAllClassFlags are skipped.
TEST(AnswerRoundTripTest, TheProgramReadsEverySetOfClassFlags)
{
    MTProxySettings settings;
    SetAgentAndMarkers(settings);
    MTProxyFlags every = 0;
    for (MTProxyFlags flag : kAllClassFlags)
        every = static_cast<MTProxyFlags>(every | flag);
    for (unsigned set = 0; set <= 0xFF; ++set)
    {
        if ((set & ~static_cast<unsigned>(every)) != 0)
            continue;
        MTCheckReport report;
        report.Flags = static_cast<MTProxyFlags>(set);
        report.Query.Host = "proxy.example";
        report.Query.Port = 3128;
        // The page is upper-cased before it goes to both the testing-marker search and
        // ReadClassFlags.
        const std::string upper = UpperStr(RenderAnswerPage(report));
        EXPECT_NE(FindStr(upper, settings.TestingMarker), 0u) << set;
        EXPECT_EQ(ReadClassFlags(upper, settings), set);
    }
    // The pages that are not answers never read as genuine.
    EXPECT_EQ(FindStr(UpperStr(RenderUnavailablePage("busy")), settings.TestingMarker), 0u);
    EXPECT_EQ(FindStr(UpperStr(RenderFormPage(true)), settings.TestingMarker), 0u);
}

TEST(AnswerRoundTripTest, TheProgramReadsTheDetailsOfEveryLegClass)
{
    // Shown is the flag set a leg reports and Read is what the reader gives back. The two differ
    // only when both anonymous flags are shown, which reads back as high anonymous alone.
    const struct
    {
        MTProxyFlags Shown;
        MTProxyFlags Read;
        const char* Word;
    } cases[] = {
        {pfHttp, pfHttp, "HTTP"},
        {pfHttp | pfAnonymous, pfHttp | pfAnonymous, "AnonHTTP"},
        {pfHttp | pfHighAnonymous, pfHttp | pfHighAnonymous, "EliteHTTP"},
        {pfHttp | pfAnonymous | pfHighAnonymous, pfHttp | pfHighAnonymous, "EliteHTTP"},
        {pfHttps, pfHttps, "HTTPS"},
        {pfSocks4, pfSocks4, "SOCKS4"},
        {pfSocks5, pfSocks5, "SOCKS5"},
    };
    MTCheckReport report;
    long long ms = 1;
    for (const auto& c : cases)
    {
        EXPECT_STREQ(LegClassWord(c.Shown), c.Word);
        EXPECT_EQ(LegClassFlags(c.Word), c.Read);
        MTLegReport leg;
        leg.Name = "leg";
        leg.Passed = true;
        leg.Flags = c.Shown;
        leg.Milliseconds = ms++;
        // ms has already been incremented here. The first leg therefore sees ms as 2 and gets the
        // IPv4 exit address, and the legs then alternate, covering both address families.
        leg.ExitAddress = (ms % 2) != 0 ? "2001:db8::7" : "192.0.2.7";
        leg.Country = "DE";
        // The largest 32-bit value checks that the AS number survives without truncation.
        leg.Asn = 4294967295u;
        // Blanks, a colon, a percent sign and non-ASCII survive the encoding.
        leg.AsName = "Ex\xC3\xA4mple Net: 100% \"fibre\"";
        report.Legs.push_back(leg);
        report.Flags = static_cast<MTProxyFlags>(report.Flags | c.Shown);
    }
    // A failed leg is rendered but left out of the details block, which is why the parsed count
    // equals the number of cases.
    MTLegReport failed;
    failed.Passed = false;
    failed.Flags = pfSocks4;
    report.Legs.push_back(failed);

    const MTProxyDetails details = ParseProxyDetails(RenderAnswerPage(report));
    ASSERT_EQ(details.size(), std::size(cases));
    for (std::size_t i = 0; i < details.size(); ++i)
    {
        const MTLegReport& sent = report.Legs[i];
        // Flags are compared with Read, not Shown, since the reader folds the anonymous pair.
        EXPECT_EQ(details[i].Flags, cases[i].Read) << cases[i].Word;
        EXPECT_EQ(details[i].LatencyMs, sent.Milliseconds);
        EXPECT_EQ(details[i].ExitAddress, sent.ExitAddress);
        EXPECT_EQ(details[i].Country, sent.Country);
        EXPECT_EQ(details[i].Asn, sent.Asn);
        EXPECT_EQ(details[i].AsName, sent.AsName);
    }
}

} // namespace
} // namespace tollmarsh
