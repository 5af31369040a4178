#include "support/FakeCheckingService.h"

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "foundation/TextUtils.h"
#include "net/ProxySettings.h"
#include "net/ProxyTest.h"
#include "net/PutProxyList.h"
#include "support/ScopedEnvironment.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;

// The helper is checked against the program's own proxy test and configuration reader, so
// that the command-line tests built on it rest on an answer the program really understands.
class FakeCheckingServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Saved = gProxySettings;
        gProxySettings.CheckerUrl = Service.CheckerUrl("http");
        gProxySettings.UserAgent = "Mozilla/4.0 (compatible)";
        gProxySettings.TimeoutMs = 5000;
        gProxySettings.TestingMarker = UpperStr("Brannoch: testing proxy");
        gProxySettings.HttpMarker = UpperStr("Brannoch: This is HTTP proxy");
        gProxySettings.AnonymousMarker = UpperStr("Brannoch: this proxy is anonymous");
        gProxySettings.HighAnonymousMarker = UpperStr("Brannoch: this proxy is high anonymous");
        gProxySettings.HttpsMarker = gProxySettings.HttpsMarker2 = UpperStr("Brannoch: this proxy is HTTPS");
        gProxySettings.Socks4Marker = gProxySettings.Socks4Marker2 = UpperStr("Brannoch: This is SOCKS4 proxy");
        gProxySettings.Socks5Marker = gProxySettings.Socks5Marker2 = UpperStr("Brannoch: This is SOCKS5 proxy");
    }
    void TearDown() override { gProxySettings = Saved; }

    test::ScopedSystemProxy Direct;
    test::FakeCheckingService Service;
    MTProxySettings Saved;
};

TEST_F(FakeCheckingServiceTest, AnswersPerProxyInEveryLetterCaseAndCountsRequests)
{
    struct Case
    {
        const char* Proxy;
        test::FakeAnswer Answer;
        MTProxyFlags Expected;
    };
    const Case cases[] = {
        {"10.0.0.1:8080", {pfHttp | pfAnonymous, true, test::MarkerCase::AsWritten}, pfHttp | pfAnonymous},
        {"10.0.0.2:1080", {pfSocks4 | pfSocks5, true, test::MarkerCase::Lower}, pfSocks4 | pfSocks5},
        {"proxy.example:3128", {pfHighAnonymous | pfHttps, true, test::MarkerCase::Mixed},
         pfHighAnonymous | pfHttps},
        {"10.0.0.4:80", {pfHttp, true, test::MarkerCase::Upper}, pfHttp},
        {"10.0.0.5:80", {0, true, test::MarkerCase::AsWritten}, 0},
    };
    for (const Case& c : cases)
        Service.SetAnswer(c.Proxy, c.Answer);

    MTProxyTest test;
    for (const Case& c : cases) {
        std::int32_t status = 7;
        EXPECT_EQ(test.TestProxy(c.Proxy, status), c.Expected) << c.Proxy;
        EXPECT_EQ(status, 0) << c.Proxy;
        EXPECT_EQ(Service.CheckCount(c.Proxy), 1u) << c.Proxy;
    }
    EXPECT_EQ(Service.CheckCount(), std::size(cases));
    EXPECT_EQ(Service.Requests().front().Target, "/check/http?proxy=10.0.0.1&port=8080&timeout=5");
}

TEST_F(FakeCheckingServiceTest, AnswerWithoutTestingMarkerIsAServiceFailure)
{
    Service.SetDefaultAnswer({pfSocks5, false});
    MTProxyTest test;
    test.RetryWaitMs = 1;
    std::int32_t status = 0;
    EXPECT_EQ(test.TestProxy("10.0.0.9:1080", status), 0);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(Service.CheckCount("10.0.0.9:1080"), 3u);
}

TEST_F(FakeCheckingServiceTest, SlowAnswerArrivesAfterItsDelay)
{
    Service.SetAnswer("10.0.0.3:8080", {pfSocks5, true, test::MarkerCase::AsWritten, 300ms});
    MTProxyTest test;
    std::int32_t status = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test.TestProxy("10.0.0.3:8080", status), pfSocks5);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(FakeCheckingServiceTest, ServesTheConfigurationAsAMirror)
{
    Service.SetConfiguration(Service.DefaultConfiguration({{"MaxThreads", "7"}}));
    MTProxyListPut configuration;
    configuration.Mirrors = {Service.MirrorUrl()};
    ASSERT_TRUE(configuration.LoadConfiguration());
    EXPECT_EQ(configuration.GetMaxThreads(), 7);
    EXPECT_EQ(configuration.GetSocks5Url(), Service.CheckerUrl("socks5"));
    EXPECT_EQ(Service.MirrorCount(), 1u);

    Service.SetConfiguration("");
    MTProxyListPut missing;
    missing.Mirrors = {Service.MirrorUrl()};
    EXPECT_FALSE(missing.LoadConfiguration());
}

} // namespace
} // namespace tollmarsh
