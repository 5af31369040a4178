/*
 * Drives MTProxyTest::TestProxy against loopback HTTP services that each test scripts, and checks
 * several things: the query it sends, the flags it reads from marker texts, its retries and waits,
 * its move between checker URLs, Abort, busy answers and its in-flight limit. The fixture writes
 * the service URL and the upper-cased markers into the global gProxySettings in SetUp. TearDown
 * restores the saved copy, so each test starts from the same settings. The fixture's handler picks
 * answers by request index under a lock, because the server answers on its own threads. The
 * concurrency tests build their own service and one shared MTProxyTest, and save and restore the
 * settings themselves.
 */
#include "net/ProxyTest.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ErrorReport.h"
#include "foundation/TextUtils.h"
#include "net/ProxyDetails.h"
#include "net/ProxySettings.h"
#include "platform/MessagePump.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/LoopbackTcpServer.h"
#include "support/ScopedEnvironment.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;
using test::LoopbackHttpServer;
using test::ScopedSystemProxy;

// Marker texts as the checking service writes them.
constexpr const char* kTesting = "Brannoch: testing proxy";
constexpr const char* kHttp = "Brannoch: This is HTTP proxy";
constexpr const char* kAnonymous = "Brannoch: this proxy is anonymous";
constexpr const char* kHighAnonymous = "Brannoch: this proxy is high anonymous";
constexpr const char* kHttps = "Brannoch: this proxy is HTTPS";
constexpr const char* kSocks4 = "Brannoch: This is SOCKS4 proxy";
constexpr const char* kSocks5 = "Brannoch: This is SOCKS5 proxy";

// Wraps each marker in a paragraph closed by CR LF inside an html and body pair, so
// Page({kTesting}) is the opening tags, one paragraph line and the closing tags, in that order.
std::string Page(std::initializer_list<const char*> markers)
{
    std::string page = "<html><body>\r\n";
    for (const char* marker : markers)
        page += std::string("<p>") + marker + "</p>\r\n";
    return page + "</body></html>";
}

// The settings the window stores at Run, pointed at a loopback checking service whose answers
// the test scripts: answer i goes to request i, the last one to every later request.
class ProxyTestTest : public ::testing::Test
{
protected:
    // Registers the handler before Start so it is in place from the first request. Request n gets
    // answer n, clamped to the last one: with two answers, requests 0, 1, 2 and 3 get answers 0,
    // 1, 1 and 1.
    void SetUp() override
    {
        Server.Server().Get("/check", [this](const httplib::Request&, httplib::Response& res) {
            const std::lock_guard<std::mutex> guard(AnswerLock);
            // Served counts every request the handler sees, so Answer resets it to replay a new
            // script from its first answer.
            const std::size_t index = std::min(Served++, Answers.size() - 1);
            res.set_content(Answers[index], "text/html");
        });
        Server.Start();

        // The whole settings object is saved, so TearDown also undoes what a test changes beyond
        // these fields, such as CheckerUrl, CheckerUrls and Attempts.
        Saved = gProxySettings;
        MTProxySettings& s = gProxySettings;
        s.CheckerUrl = Server.Url("/check");
        s.UserAgent = "Mozilla/4.0 (compatible)";
        s.TimeoutMs = 20000;
        // The settings hold the markers upper-cased, while the pages send them as written or in
        // mixed case, so matching must not depend on letter case.
        s.TestingMarker = UpperStr(kTesting);
        s.HttpMarker = UpperStr(kHttp);
        s.AnonymousMarker = UpperStr(kAnonymous);
        s.HighAnonymousMarker = UpperStr(kHighAnonymous);
        // These three kinds each have two marker settings, and both get the same text here.
        s.HttpsMarker = s.HttpsMarker2 = UpperStr(kHttps);
        s.Socks4Marker = s.Socks4Marker2 = UpperStr(kSocks4);
        s.Socks5Marker = s.Socks5Marker2 = UpperStr(kSocks5);
        // A 30 ms retry wait keeps the tests that use all three tries fast; tests that need the
        // wait to outlast them raise it themselves.
        Test.RetryWaitMs = kShortWaitMs;
    }
    void TearDown() override
    {
        gProxySettings = Saved;
        // Installs an empty pump in place of one a test installed to throw, so no later test
        // reaches it.
        InstallMessagePump({});
    }

    // Replaces the script and starts it again at its first answer; the lock keeps this from racing
    // the handler on the server's threads.
    void Answer(std::vector<std::string> answers)
    {
        const std::lock_guard<std::mutex> guard(AnswerLock);
        Answers = std::move(answers);
        Served = 0;
    }

    static constexpr std::int32_t kShortWaitMs = 30;

    // Declared first, so it is destroyed last, after the server and the test object are gone.
    ScopedSystemProxy Direct;
    MTProxySettings Saved;
    MTProxyTest Test;
    std::mutex AnswerLock;
    // The default script is one genuine page with no class marker, so a test that never calls
    // Answer gets flags 0 and status 0.
    std::vector<std::string> Answers{Page({kTesting})};
    std::size_t Served = 0;
    // Last, so that it is stopped before the answers its handler reads are destroyed.
    LoopbackHttpServer Server;
};

// The cases fix how the query is built. The host is the text before the first colon and the port
// is everything after it, empty when there is no colon. The timeout is TimeoutMs divided by 1000
// and rounded down, so 1500 gives 1 and 999 gives 0.
TEST_F(ProxyTestTest, RequestNamesHostPortAndWholeSeconds)
{
    struct Case
    {
        std::string Proxy;
        std::int32_t TimeoutMs;
        std::string Query;
    };
    const Case cases[] = {
        {"10.0.0.1:3128", 20000, "?proxy=10.0.0.1&port=3128&timeout=20"},
        {"proxy.example:8080", 1000, "?proxy=proxy.example&port=8080&timeout=1"},
        {"10.0.0.1:80", 1500, "?proxy=10.0.0.1&port=80&timeout=1"},
        {"10.0.0.1:80", 999, "?proxy=10.0.0.1&port=80&timeout=0"},
        {"10.0.0.1:80", 30000, "?proxy=10.0.0.1&port=80&timeout=30"},
        {"hostonly", 20000, "?proxy=hostonly&port=&timeout=20"},
        {":80", 20000, "?proxy=&port=80&timeout=20"},
        {"a:b:c", 20000, "?proxy=a&port=b:c&timeout=20"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Proxy);
        gProxySettings.TimeoutMs = c.TimeoutMs;
        // Status starts at 7, so the check proves TestProxy writes 0 rather than leaving the value
        // alone.
        std::int32_t status = 7;
        EXPECT_EQ(Test.TestProxy(c.Proxy, status), 0);
        EXPECT_EQ(status, 0);
        const auto request = Server.LastRequest();
        EXPECT_EQ(request.Target, "/check" + c.Query);
        EXPECT_EQ(request.Header("User-Agent"), "Mozilla/4.0 (compatible)");
        EXPECT_EQ(request.Header("Pragma"), "no-cache");
    }
    // Exactly one request per case: a genuine answer ends the test on its first try.
    EXPECT_EQ(Server.RequestCount(), std::size(cases));
}

// The testing marker may come after the class markers, and markers are found inside other text and
// in any letter case.
TEST_F(ProxyTestTest, MarkersOfAGenuineAnswerGiveTheFlags)
{
    struct Case
    {
        const char* Name;
        std::string Page;
        MTProxyFlags Flags;
    };
    const Case cases[] = {
        {"no class", Page({kTesting}), 0},
        {"high anonymous and https", Page({kTesting, kHighAnonymous, kHttps}), 0x0C},
        {"anonymous alone", Page({kAnonymous, kTesting}), pfAnonymous},
        {"http", Page({kTesting, kHttp}), pfHttp},
        {"both anonymity levels", Page({kTesting, kAnonymous, kHighAnonymous}),
         pfAnonymous | pfHighAnonymous},
        {"socks", Page({kTesting, kSocks4, kSocks5}), pfSocks4 | pfSocks5},
        {"every class", Page({kTesting, kHttp, kAnonymous, kHighAnonymous, kHttps, kSocks4, kSocks5}), 0xCF},
        {"any letter case", "<b>brannoch: TESTING proxy</b>BRANNOCH: this is socks5 PROXY", pfSocks5},
        {"marker inside other text", "xxBrannoch: testing proxyxxBrannoch: This is HTTP proxyxx", pfHttp},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Answer({c.Page});
        const std::size_t before = Server.RequestCount();
        std::int32_t status = 7;
        EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), c.Flags);
        EXPECT_EQ(status, 0);
        // Each genuine answer takes a single request, with no retry.
        EXPECT_EQ(Server.RequestCount(), before + 1);
    }
}

TEST_F(ProxyTestTest, DetailsKeepTheirLetterCaseAndNeedAGenuineAnswerWithAClass)
{
    const std::string details =
        "<pre id=\"tollmarsh-details\">\nleg class=SOCKS5 latency_ms=8 exit=127.0.0.5 as_name=Net%20AG\n</pre>\n";
    std::int32_t status = 0;
    MTProxyDetails got;
    // The details block follows the markers. Its leg line is parsed with letter case kept and %20
    // in as_name turned into a space.
    Answer({Page({kTesting, kSocks5}) + details});
    EXPECT_EQ(Test.TestProxy("10.0.0.1:1080", status, &got), pfSocks5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].AsName, "Net AG");
    EXPECT_EQ(got[0].LatencyMs, 8);

    // No class, or no genuine answer after every try: nothing is kept from the page.
    Answer({Page({kTesting}) + details});
    // got still holds the entry from the call above, so an empty result shows TestProxy clears it
    // rather than leaving it alone.
    EXPECT_EQ(Test.TestProxy("10.0.0.1:1080", status, &got), 0);
    EXPECT_TRUE(got.empty());
    // A class marker without the testing marker fails all three tries, giving status -1, and the
    // details block on that page is not kept.
    Answer({Page({kSocks5}) + details});
    EXPECT_EQ(Test.TestProxy("10.0.0.1:1080", status, &got), 0);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(got.empty());
}

TEST_F(ProxyTestTest, OnlyTheStartOfALongAnswerIsSearched)
{
    // MaxAnswerBytes is set to this limit below, and the cases move a SOCKS5 marker around it.
    constexpr std::size_t kLimit = 4000;
    // `page` padded to `length` bytes, with `tail` after the padding.
    const auto padded = [](std::string page, std::size_t length, const std::string& tail = {}) {
        page.resize(length, ' ');
        return page + tail;
    };
    const std::string socks5 = std::string("<p>") + kSocks5;
    struct Case
    {
        const char* What;
        std::string Page;
        MTProxyFlags Flags;
        std::int32_t Status;
    };
    // Padding to kLimit minus the length of the paragraph with the marker makes that paragraph end
    // exactly at byte 4000, and the marker counts. One more byte of padding puts its last
    // character past the limit, and it does not count. Once the testing marker is past the limit
    // too, no try is genuine and status is -1.
    const Case cases[] = {
        {"markers first", padded(Page({kTesting, kSocks5}), 100000), pfSocks5, 0},
        {"marker ending at the limit", padded(Page({kTesting}), kLimit - socks5.size(), socks5 + "</p>"),
         pfSocks5, 0},
        {"marker crossing the limit", padded(Page({kTesting}), kLimit - socks5.size() + 1, socks5), 0, 0},
        {"marker past the limit", padded(Page({kTesting}), 100000, socks5), 0, 0},
        {"testing marker past the limit", padded("<html>", 100000, Page({kTesting, kSocks5})), 0, -1},
    };
    Test.MaxAnswerBytes = kLimit;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        Answer({c.Page});
        std::int32_t status = 7;
        EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), c.Flags);
        EXPECT_EQ(status, c.Status);
    }
}

TEST_F(ProxyTestTest, AnswerWithoutTheTestingMarkerIsTriedThreeTimesWithAWaitAfterEach)
{
    // The class markers are there but the testing marker is not, so every try fails.
    Answer({Page({kHttp, kSocks5})});
    std::int32_t status = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), 0);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(status, -1);
    // Three requests: one per try, none of them answered genuinely.
    EXPECT_EQ(Server.RequestCount(), 3u);
    // The third answer is followed by its wait too.
    EXPECT_GE(elapsed, 3 * std::chrono::milliseconds(kShortWaitMs));
}

TEST_F(ProxyTestTest, GenuineSecondAnswerEndsTheRetries)
{
    // The first answer lacks the testing marker and the second is genuine, so the third answer is
    // never asked for and the flags come from the second.
    Answer({"<html>busy</html>", Page({kTesting, kHttp}), Page({kTesting, kSocks4})});
    std::int32_t status = 7;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), pfHttp);
    // At least one retry wait passed between the first and the second request.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kShortWaitMs));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Server.RequestCount(), 2u);
}

TEST_F(ProxyTestTest, UnreachableServiceGivesStatusMinusOne)
{
    // The server is destroyed when the lambda returns, leaving a port that was bound a moment ago
    // and now has no listener.
    const int closedPort = [] {
        LoopbackHttpServer gone;
        return gone.Port();
    }();
    gProxySettings.CheckerUrl = "http://127.0.0.1:" + std::to_string(closedPort) + "/check";
    std::int32_t status = 0;
    EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), 0);
    // A failed connection ends like answers without the testing marker: flags 0 and status -1.
    EXPECT_EQ(status, -1);
}

// A second checking service of the same type that only ever answers `page`.
class OtherService
{
public:
    // Answer is declared before Server, so it is built before the handler can read it and is
    // destroyed after the server stops.
    explicit OtherService(std::string page) : Answer(std::move(page))
    {
        Server.Server().Get("/check", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(Answer, "text/html");
        });
        Server.Start();
    }
    std::string Url() const { return Server.Url("/check"); }
    std::size_t RequestCount() const { return Server.RequestCount(); }

private:
    const std::string Answer;
    LoopbackHttpServer Server;
};

TEST_F(ProxyTestTest, UrlThatStopsAnsweringMovesTheTestsToAnotherOfTheType)
{
    OtherService busy("<html>503 busy</html>");
    Answer({Page({kTesting, kSocks5})});
    // CheckerUrl names the busy service, which is also first among the URLs of the type; the
    // fixture's genuine service comes second.
    gProxySettings.CheckerUrl = busy.Url();
    gProxySettings.CheckerUrls = {busy.Url(), Server.Url("/check")};

    std::int32_t status = 7;
    EXPECT_EQ(Test.TestProxy("10.0.0.1:1080", status), pfSocks5);
    EXPECT_EQ(status, 0);
    // The busy URL used its three tries before the test moved on, and the move did not give it any
    // more.
    EXPECT_EQ(busy.RequestCount(), 3u);
    // The fixture's service answered once, to the same query the first URL was sent.
    EXPECT_EQ(Server.RequestCount(), 1u);
    EXPECT_EQ(Server.LastRequest().Target, "/check?proxy=10.0.0.1&port=1080&timeout=20");
    // The tests after it go straight to the URL that answers.
    EXPECT_EQ(Test.TestProxy("10.0.0.2:1080", status), pfSocks5);
    EXPECT_EQ(busy.RequestCount(), 3u);
    EXPECT_EQ(Server.RequestCount(), 2u);
}

TEST_F(ProxyTestTest, WhenEveryUrlOfTheTypeFailsTheTestGivesUpAndNoneIsTriedTwice)
{
    OtherService first("<html>503 busy</html>");
    OtherService second(Page({kHttp}));
    gProxySettings.CheckerUrl = first.Url();
    gProxySettings.CheckerUrls = {first.Url(), second.Url()};

    std::int32_t status = 0;
    // Each URL in turn gets its full three tries before the test reports status -1.
    EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), 0);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(first.RequestCount(), 3u);
    EXPECT_EQ(second.RequestCount(), 3u);
    // A later test of the run tries the last one on its own, as a single URL would be.
    EXPECT_EQ(Test.TestProxy("10.0.0.2:3128", status), 0);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(first.RequestCount(), 3u);
    // Only the second URL is asked again, for its three tries; the first is not asked again.
    EXPECT_EQ(second.RequestCount(), 6u);
}

TEST_F(ProxyTestTest, EmptyTestingMarkerIsNeverFound)
{
    // With an empty testing marker no answer is genuine, even one that holds every marker, so all
    // three tries are used.
    gProxySettings.TestingMarker.clear();
    Answer({Page({kTesting, kHttp})});
    std::int32_t status = 0;
    EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), 0);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(Server.RequestCount(), 3u);
}

TEST_F(ProxyTestTest, AbortBeforeTheTestSendsNothingNowAndLater)
{
    // Abort before any call holds for every later call: each returns flags 0 with status 0, not
    // the -1 of a failed test, and Aborted stays set.
    Test.Abort();
    for (int call = 0; call < 2; ++call)
    {
        std::int32_t status = 7;
        EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), 0);
        EXPECT_EQ(status, 0);
    }
    EXPECT_TRUE(Test.Aborted);
    // No request ever reached the service.
    EXPECT_EQ(Server.RequestCount(), 0u);
}

TEST_F(ProxyTestTest, AbortCutsShortTheRetryWait)
{
    Answer({"<html>busy</html>"});
    // A one-minute wait would outlast the 10 s bound below unless Abort wakes it.
    Test.RetryWaitMs = 60000;
    std::thread stopper([this] {
        // Bounded: the first request arrives at once.
        for (int i = 0; i < 5000 && Server.RequestCount() == 0; ++i)
            std::this_thread::sleep_for(1ms);
        Test.Abort();
    });
    std::int32_t status = 7;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    stopper.join();
    // An aborted test leaves status 0, and its second try is never sent.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Server.RequestCount(), 1u);
}

TEST_F(ProxyTestTest, AbortCutsShortARequestUnderWay)
{
    // Accepts each connection and holds it without answering until the client closes its side.
    test::LoopbackTcpServer stalled([](int socket, std::size_t) { test::WaitForPeerClose(socket); });
    gProxySettings.CheckerUrl = stalled.Url("/check");
    std::thread stopper([&] {
        for (int i = 0; i < 5000 && stalled.ConnectionCount() == 0; ++i)
            std::this_thread::sleep_for(1ms);
        Test.Abort();
    });
    std::int32_t status = 7;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    stopper.join();
    EXPECT_EQ(status, 0);
    // Abort ended the request on its one connection, and no retry opened another.
    EXPECT_EQ(stalled.ConnectionCount(), 1u);
}

TEST_F(ProxyTestTest, AttemptsOfTheSettingsApplyToEachNetworkCall)
{
    // The first connection has its request head read and is then closed unanswered; every later
    // connection gets a genuine page with the HTTPS marker.
    test::LoopbackTcpServer service([](int socket, std::size_t index) {
        test::ReadRequestHead(socket);
        if (index > 0)
            test::SendAll(socket, test::HttpAnswer("200 OK", Page({kTesting, kHttps})));
    });
    gProxySettings.CheckerUrl = service.Url("/check");
    // With Attempts at 2, the failed first network call is repeated, which gives the second
    // connection and the HTTPS verdict.
    gProxySettings.Attempts = 2;
    Test.RetryWaitMs = 60000;
    std::int32_t status = 7;
    EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), pfHttps);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(service.ConnectionCount(), 2u);
}

TEST_F(ProxyTestTest, UnexpectedFailureBecomesAnErrorReportFromBothSites)
{
    // The pump throws as soon as it runs; the server seeing no request in this test shows it ran
    // before anything was sent.
    InstallMessagePump([] { throw std::runtime_error("boom"); });
    // The parts of the report are joined by lone CR characters: a request line, the exception type
    // and message, and the unit and line of the site that caught it.
    const std::string inner =
        "Please send me this information:\rstd::runtime_error: boom\rError at\r (ProxyTest, line 266)";
    try
    {
        Test.FetchPage(Server.Url("/check"));
        ADD_FAILURE() << "no error report";
    }
    catch (const EAssertionFailed& e)
    {
        EXPECT_EQ(std::string(e.what()), inner);
        EXPECT_EQ(e.Unit(), "ProxyTest");
        EXPECT_EQ(e.Line(), 266);
    }
    try
    {
        std::int32_t status = 7;
        Test.TestProxy("10.0.0.1:3128", status);
        ADD_FAILURE() << "no error report";
    }
    catch (const EAssertionFailed& e)
    {
        // TestProxy wraps the report from FetchPage in one of its own: EAssertionFailed is the
        // type, the inner text is the message, and TestProxy's own site is added.
        EXPECT_EQ(std::string(e.what()), "Please send me this information:\rEAssertionFailed: " + inner +
                                             "\rError at\r (ProxyTest, line 160)");
        EXPECT_EQ(e.Line(), 160);
    }
    // Neither call got as far as sending a request.
    EXPECT_EQ(Server.RequestCount(), 0u);
}

TEST_F(ProxyTestTest, GoesThroughTheSystemProxy)
{
    test::LoopbackProxy corporate(test::ProxyKind::Corporate);
    // For this scope the system proxy names the loopback proxy.
    const ScopedSystemProxy configured(corporate.Url());
    // A name only the proxy knows: the request can only have gone through it.
    gProxySettings.CheckerUrl = test::CorporateOnlyUrl(Server.Port(), "/check");
    Answer({Page({kTesting, kAnonymous})});
    std::int32_t status = 7;
    EXPECT_EQ(Test.TestProxy("10.0.0.1:3128", status), pfAnonymous);
    EXPECT_EQ(status, 0);
    const auto request = Server.LastRequest();
    // The loopback proxy adds a Via header carrying its mark, and the target shows the query
    // passed through unchanged.
    EXPECT_NE(request.Header("Via").find("tollmarsh-test"), std::string::npos);
    EXPECT_EQ(request.Target, "/check?proxy=10.0.0.1&port=3128&timeout=20");
}

TEST(ProxyTestConcurrencyTest, WorkersShareOneTestAndEachGetsItsOwnAnswer)
{
    ScopedSystemProxy direct;
    LoopbackHttpServer service;
    // Odd ports are SOCKS 5 proxies, even ones HTTP proxies.
    service.Server().Get("/check", [](const httplib::Request& req, httplib::Response& res) {
        const int port = std::stoi(req.get_param_value("port"));
        res.set_content(Page({kTesting, port % 2 ? kSocks5 : kHttp}), "text/html");
    });
    service.Start();
    // This test has no fixture, so it saves the global settings itself and restores them only
    // after every worker has joined, so no worker reads them mid-restore.
    const MTProxySettings saved = gProxySettings;
    gProxySettings.CheckerUrl = service.Url("/check");
    gProxySettings.UserAgent = "Mozilla/4.0 (compatible)";
    gProxySettings.TestingMarker = UpperStr(kTesting);
    gProxySettings.HttpMarker = UpperStr(kHttp);
    gProxySettings.Socks5Marker = UpperStr(kSocks5);

    MTProxyTest shared;
    constexpr int kWorkers = 4;
    constexpr int kProxies = 6;
    std::vector<int> wrong(kWorkers, 0);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
    {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kProxies; ++i)
            {
                // Ports 1000 to 1023 are all distinct, so each answer can be matched to the
                // request that asked for it.
                const int port = 1000 + w * kProxies + i;
                std::int32_t status = 7;
                const MTProxyFlags flags = shared.TestProxy("10.1.1.1:" + std::to_string(port), status);
                // Each worker writes only its own slot of wrong, so no lock is needed.
                if (status != 0 || flags != (port % 2 ? pfSocks5 : pfHttp))
                    ++wrong[static_cast<std::size_t>(w)];
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    gProxySettings = saved;
    EXPECT_EQ(wrong, std::vector<int>(kWorkers, 0));
    // One request per proxy: no answer was lost or repeated across threads.
    EXPECT_EQ(service.RequestCount(), static_cast<std::size_t>(kWorkers * kProxies));
}

// Every worker meets the lost URL at about the same time; the run moves once, so all of them
// end up at the same one of the URLs left and none of those is judged by the old one's failure.
TEST(ProxyTestConcurrencyTest, WorkersThatLoseTheirUrlTogetherAllMoveToTheSameOne)
{
    ScopedSystemProxy direct;
    const auto serve = [](LoopbackHttpServer& server, std::string page) {
        server.Server().Get("/check", [page](const httplib::Request&, httplib::Response& res) {
            res.set_content(page, "text/html");
        });
        server.Start();
    };
    LoopbackHttpServer lost;
    LoopbackHttpServer left1;
    LoopbackHttpServer left2;
    serve(lost, "<html>busy</html>");
    serve(left1, Page({kTesting, kSocks5}));
    serve(left2, Page({kTesting, kSocks5}));
    const MTProxySettings saved = gProxySettings;
    gProxySettings.CheckerUrl = lost.Url("/check");
    gProxySettings.CheckerUrls = {lost.Url("/check"), left1.Url("/check"), left2.Url("/check")};
    gProxySettings.UserAgent = "Mozilla/4.0 (compatible)";
    gProxySettings.TestingMarker = UpperStr(kTesting);
    gProxySettings.Socks5Marker = UpperStr(kSocks5);

    MTProxyTest shared;
    // A 20 ms retry wait keeps each worker's failed tries on the lost URL short.
    shared.RetryWaitMs = 20;
    constexpr int kWorkers = 8;
    std::vector<int> wrong(kWorkers, 0);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
    {
        workers.emplace_back([&, w] {
            std::int32_t status = 7;
            if (shared.TestProxy("10.1.1.1:" + std::to_string(1000 + w), status) != pfSocks5 || status != 0)
                ++wrong[static_cast<std::size_t>(w)];
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    gProxySettings = saved;
    EXPECT_EQ(wrong, std::vector<int>(kWorkers, 0));
    // Each worker got its verdict from one of the URLs left, with one request each.
    EXPECT_EQ(left1.RequestCount() + left2.RequestCount(), static_cast<std::size_t>(kWorkers));
    // Only one of the two URLs left received requests: the run moved once, for every worker.
    EXPECT_TRUE(left1.RequestCount() == 0 || left2.RequestCount() == 0)
        << left1.RequestCount() << " and " << left2.RequestCount();
    // At most three tries per worker reached the lost URL.
    EXPECT_LE(lost.RequestCount(), static_cast<std::size_t>(3 * kWorkers));
}

// A checking service that answers a script: answer i to request i, the last one to every
// later request; a status other than 200 with the headers given.
struct ScriptedAnswer
{
    int Status = 200;
    // Sent as the Retry-After header only when not empty.
    std::string RetryAfter;
    // Sent as X-Tollmarsh-Refused only when not empty; the tests use address, client and inflight.
    std::string Refused;
    std::string Body;
};

class ScriptedService
{
public:
    explicit ScriptedService(std::vector<ScriptedAnswer> script, std::chrono::milliseconds hold = 0ms)
        : Script(std::move(script)), Hold(hold)
    {
        // Under the lock the handler takes its answer, clamped to the last one like the fixture's
        // script, and raises Now; Busiest keeps the highest value Now has reached.
        Server.Server().Get("/check", [this](const httplib::Request&, httplib::Response& res) {
            ScriptedAnswer answer;
            {
                const std::lock_guard<std::mutex> guard(Lock);
                answer = Script[std::min(Served++, Script.size() - 1)];
                Busiest = std::max(Busiest, ++Now);
            }
            // The hold is slept outside the lock, so concurrent requests overlap and MostAtOnce
            // can see them.
            std::this_thread::sleep_for(Hold);
            res.status = answer.Status;
            if (!answer.RetryAfter.empty())
                res.set_header("Retry-After", answer.RetryAfter);
            if (!answer.Refused.empty())
                res.set_header("X-Tollmarsh-Refused", answer.Refused);
            res.set_content(answer.Body, "text/html");
            // Now is lowered once the answer is filled in, so a request counts as at once for as
            // long as the handler runs.
            const std::lock_guard<std::mutex> guard(Lock);
            --Now;
        });
        Server.Start();
    }
    std::string Url() const { return Server.Url("/check"); }
    std::size_t RequestCount() const { return Server.RequestCount(); }
    int MostAtOnce()
    {
        const std::lock_guard<std::mutex> guard(Lock);
        return Busiest;
    }

private:
    std::mutex Lock;
    const std::vector<ScriptedAnswer> Script;
    const std::chrono::milliseconds Hold;
    std::size_t Served = 0;
    int Now = 0;
    int Busiest = 0;
    // Last, so the server stops before the script and the counters its handler uses are destroyed.
    LoopbackHttpServer Server;
};

// A busy service (503 with Retry-After) is waited out as it asks, within the bounds, and the
// proxy asked for again as often as it takes: no try is used, the verdict is the real one.
TEST_F(ProxyTestTest, BusyAnswersAreWaitedOutWithoutUsingTries)
{
    // Status 503, Retry-After of one second, refused as address, and a busy page.
    const ScriptedAnswer busy{503, "1", "address", "<html>busy</html>"};
    ScriptedService service({busy, busy, busy, busy, busy, {200, "", "", Page({kTesting, kSocks5})}});
    gProxySettings.CheckerUrl = service.Url();
    // Busy waits are held between 10 and 40 ms; Retry-After asks for one second, so each of the
    // five waits is 40 ms.
    Test.MinBusyWaitMs = 10;
    Test.MaxBusyWaitMs = 40;
    std::int32_t status = 7;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Test.TestProxy("10.0.0.1:1080", status), pfSocks5);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(service.RequestCount(), 6u);
    // Five busy answers are counted, yet six requests made one verdict and no try was used.
    EXPECT_EQ(Test.BusyAnswers(), 5);
    // Retry-After 1 s, held to the longest wait of 40 ms.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 5 * 40ms);
    EXPECT_LT(elapsed, 5s);
}

// Only a busy answer is waited out for free: a 503 without Retry-After (a stopping service)
// or an answer without the marker uses the tries as ever and ends in status -1.
TEST_F(ProxyTestTest, StoppingOrBrokenServiceStillUsesTheTries)
{
    // A 503 without Retry-After and a 200 with Retry-After but no marker are both outside the busy
    // case, so the usual tries apply.
    for (const ScriptedAnswer& answer : {ScriptedAnswer{503, "", "", "<html>stopping</html>"},
                                         ScriptedAnswer{200, "1", "client", "<html>no marker</html>"}})
    {
        SCOPED_TRACE(answer.Body);
        ScriptedService service({answer});
        gProxySettings.CheckerUrl = service.Url();
        Test.MinBusyWaitMs = 1;
        Test.MaxBusyWaitMs = 1;
        std::int32_t status = 0;
        EXPECT_EQ(Test.TestProxy("10.0.0.1:1080", status), 0);
        EXPECT_EQ(status, -1);
        EXPECT_EQ(service.RequestCount(), 3u);
    }
}

// Told that this client is over its share, the tests run fewer requests at once, and every
// genuine answer lets one more through again.
TEST_F(ProxyTestTest, OverItsShareTheRunLowersItsRequestsInFlight)
{
    // The first request is refused as client; every later one gets a genuine page with no class.
    ScriptedService refusing({{503, "1", "client", "<html>over</html>"}, {200, "", "", Page({kTesting})}});
    gProxySettings.CheckerUrl = refusing.Url();
    Test.MinBusyWaitMs = Test.MaxBusyWaitMs = 5;
    // No limit before the first refusal.
    EXPECT_EQ(Test.InFlightLimit(), INT32_MAX);
    std::int32_t status = 7;
    EXPECT_EQ(Test.TestProxy("10.0.0.1:1080", status), 0);
    EXPECT_EQ(status, 0);
    // Lowered to the one request under way, then raised by its genuine answer.
    EXPECT_EQ(Test.InFlightLimit(), 2);

    // Each answer is held 100 ms, so the six workers' requests overlap and the limit shows.
    ScriptedService slow({{200, "", "", Page({kTesting, kSocks4})}}, 100ms);
    gProxySettings.CheckerUrl = slow.Url();
    constexpr int kWorkers = 6;
    std::vector<std::thread> workers;
    std::atomic<int> good = 0;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            std::int32_t own = 7;
            if (Test.TestProxy("10.0.0." + std::to_string(w) + ":1080", own) == pfSocks4 && own == 0)
                ++good;
        });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(good.load(), kWorkers);
    // Two at first; after their answers four more may go.
    EXPECT_LE(slow.MostAtOnce(), 4);
    // Each of the six genuine answers raised the limit by one, from 2 to 8.
    EXPECT_EQ(Test.InFlightLimit(), 2 + kWorkers);
    // Every request gave back its place when it ended.
    EXPECT_EQ(Test.InFlight(), 0);
}

// Abort ends a wait for a turn as it ends a busy wait.
TEST_F(ProxyTestTest, AbortEndsTheWaitOfABusyService)
{
    // Retry-After asks for 60 s under an inflight refusal; without Abort the wait would exceed the
    // 10 s bound.
    ScriptedService busy({{503, "60", "inflight", "<html>busy</html>"}});
    gProxySettings.CheckerUrl = busy.Url();
    std::int32_t status = 7;
    std::thread stopper([this] {
        std::this_thread::sleep_for(200ms);
        Test.Abort();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Test.TestProxy("10.0.0.1:1080", status), 0);
    // A test aborted during a busy wait leaves status 0, as other aborts do.
    EXPECT_EQ(status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    stopper.join();
}

} // namespace
} // namespace tollmarsh
