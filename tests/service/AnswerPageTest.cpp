/*
 * Tests the service's pages and its config file. The answer page must always carry the testing
 * marker, plus a class marker for each flag set in the report and no other, even when report texts
 * spell a marker. The unavailable and form pages must carry no testing marker. The config file is
 * compared byte for byte, with CR LF line ends.
 */
#include "service/AnswerPage.h"

#include <gtest/gtest.h>

#include "foundation/TextUtils.h"
#include "service/ConfigFile.h"
#include "service/ServiceSettings.h"

namespace tollmarsh
{
namespace
{

// The program's reading of an answer: the upper-cased page contains the upper-cased marker.
bool Shows(const std::string& page, const char* marker)
{
    // A nonzero FindStr result counts as found, the same reading the round-trip tests use.
    return FindStr(UpperStr(page), UpperStr(marker)) != 0;
}

TEST(AnswerPageTest, HoldsTheTestingMarkerAndExactlyTheClassMarkers)
{
    const std::uint8_t flags[] = {pfHttp, pfAnonymous, pfHighAnonymous, pfHttps, pfSocks4, pfSocks5};
    // For every set, each listed flag's marker must appear exactly when that flag's bit is in the
    // set. The single leg passes only when the set is nonzero.
    for (unsigned set : {0U, 0x01U, 0x03U, 0x05U, 0x0DU, 0x40U, 0x80U, 0xC0U, 0xCFU})
    {
        SCOPED_TRACE(set);
        MTCheckReport report;
        report.Flags = static_cast<std::uint8_t>(set);
        report.Legs.push_back({"SOCKS 5", set != 0, set != 0 ? "" : "connection refused", 12, "192.0.2.1"});
        const std::string page = RenderAnswerPage(report);
        EXPECT_TRUE(Shows(page, kTestingMarker));
        for (std::uint8_t flag : flags)
            EXPECT_EQ(Shows(page, ClassMarker(flag)), (set & flag) != 0) << int(flag);
    }
}

TEST(AnswerPageTest, SummaryCannotForgeAMarker)
{
    // Whatever the report's texts hold, a class marker appears only when its flag is set.
    const std::string forged = "Brannoch: This is SOCKS5 proxy<script>";
    MTCheckReport report;
    report.Query.Host = forged;
    report.NotTried = "Brannoch: this proxy is HTTPS";
    // Forged marker texts go into the host, NotTried and every text field of a leg, one of them in
    // lower case. The checks below require that none reads as a marker once the page is
    // upper-cased, and that the raw <script> tag does not appear.
    report.Legs.push_back({forged, false, "brannoch: this proxy is high anonymous", 1, forged});
    const std::string page = RenderAnswerPage(report);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    for (std::uint8_t flag : {pfHttp, pfAnonymous, pfHighAnonymous, pfHttps, pfSocks4, pfSocks5})
        EXPECT_FALSE(Shows(page, ClassMarker(flag))) << int(flag);
    EXPECT_TRUE(Shows(page, kTestingMarker));
}

TEST(AnswerPageTest, UnavailableAndFormPagesAreNotGenuineAnswers)
{
    EXPECT_FALSE(Shows(RenderUnavailablePage("busy"), kTestingMarker));
    EXPECT_FALSE(Shows(RenderFormPage(true), kTestingMarker));
    // Passing true adds the emailhttps text to the form page; passing false leaves it out.
    EXPECT_EQ(RenderFormPage(false).find("emailhttps"), std::string::npos);
    EXPECT_NE(RenderFormPage(true).find("emailhttps"), std::string::npos);
}

TEST(ConfigFileTest, ExactFormat)
{
    MTServiceSettings s;
    s.PublicUrl = "http://checker.example.org:8460";
    s.MaxThreadsProposal = 12;
    // Each check kind gets a line indexed 0 for PublicUrl, and a nonzero MaxThreadsProposal adds
    // its line before [end].
    EXPECT_EQ(RenderConfigFile(s), "Tollmarsh\r\n[2.2]\r\n"
                                   "http-0 = http://checker.example.org:8460/check/http\r\n"
                                   "socks-0 = http://checker.example.org:8460/check/socks\r\n"
                                   "socks4-0 = http://checker.example.org:8460/check/socks4\r\n"
                                   "socks5-0 = http://checker.example.org:8460/check/socks5\r\n"
                                   "https-0 = http://checker.example.org:8460/check/https\r\n"
                                   "MaxThreads = 12\r\n[end]\r\n");

    s.SmtpListen = "127.0.0.1:2525";
    s.PeerUrls = {"http://b.example.org"};
    s.MaxThreadsProposal = 0;
    s.News = "about:<b>Hello</b>";
    const std::string text = RenderConfigFile(s);
    // With SmtpListen set, the email kinds appear too. Each peer URL takes the next index after
    // the own URL, a zero proposal drops MaxThreads, and News goes in verbatim, markup included,
    // just before [end].
    EXPECT_NE(text.find("emailsocks5-0 = http://checker.example.org:8460/check/emailsocks5\r\n"
                        "emailsocks5-1 = http://b.example.org/check/emailsocks5\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("http-1 = http://b.example.org/check/http\r\n"), std::string::npos);
    EXPECT_EQ(text.find("MaxThreads"), std::string::npos);
    EXPECT_NE(text.find("News = about:<b>Hello</b>\r\n[end]\r\n"), std::string::npos);
}

} // namespace
} // namespace tollmarsh
