#include "platform/Internet.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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
using test::LoopbackProxy;
using test::LoopbackTcpServer;
using test::ProxyKind;
using test::ScopedSystemProxy;

// Every byte value, several times over, so that nothing is decoded or cut at a zero byte.
std::string AllBytes(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 7) % 256);
    return bytes;
}

struct Fetched
{
    long Status = 0;
    std::string Body;
    std::size_t LargestRead = 0;
};

// The whole body through the layer, or nothing when opening or a read fails.
std::optional<Fetched> Fetch(std::int32_t accessType, const std::string& url,
                             MTInternetRequestOptions options = {}, const std::string& agent = "TestAgent/1")
{
    const auto session = MTInternetSession::Open(agent, accessType);
    if (!session)
        return std::nullopt;
    const auto request = session->OpenUrl(url, options);
    if (!request)
        return std::nullopt;
    Fetched result;
    char buffer[1000];
    for (;;)
    {
        std::size_t got = 0;
        if (!request->Read(buffer, sizeof buffer, got))
            return std::nullopt;
        if (got == 0)
            break;
        result.LargestRead = std::max(result.LargestRead, got);
        result.Body.append(buffer, got);
    }
    result.Status = request->StatusCode();
    return result;
}

class InternetTest : public ::testing::Test
{
protected:
    ScopedSystemProxy Direct;
    LoopbackHttpServer Server;
};

TEST_F(InternetTest, BodyArrivesUnchangedInReadsOfAtMostTheSizeAsked)
{
    for (std::size_t length : {0u, 1u, 999u, 1000u, 1001u, 70000u})
    {
        Server.Server().Get("/" + std::to_string(length),
                            [length](const httplib::Request&, httplib::Response& res) {
                                res.set_content(AllBytes(length), "application/octet-stream");
                            });
    }
    Server.Start();
    for (std::size_t length : {0u, 1u, 999u, 1000u, 1001u, 70000u})
    {
        SCOPED_TRACE(length);
        const auto fetched = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/" + std::to_string(length)));
        ASSERT_TRUE(fetched);
        EXPECT_EQ(fetched->Body, AllBytes(length));
        EXPECT_LE(fetched->LargestRead, 1000u);
        EXPECT_EQ(fetched->Status, 200);
    }
}

TEST_F(InternetTest, ReadAfterTheEndKeepsReportingTheEnd)
{
    Server.Server().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "text/plain"); });
    Server.Start();
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_DIRECT);
    ASSERT_TRUE(session);
    const auto request = session->OpenUrl(Server.Url());
    ASSERT_TRUE(request);
    char buffer[2];
    std::size_t got = 0;
    ASSERT_TRUE(request->Read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 2u);
    ASSERT_TRUE(request->Read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 1u);
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(request->Read(buffer, sizeof buffer, got));
        EXPECT_EQ(got, 0u);
    }
    EXPECT_FALSE(request->Read(buffer, 0, got));
}

TEST_F(InternetTest, RequestCarriesAgentAndPragmaAndFollowsRedirects)
{
    Server.Server().Get("/start", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "session=1; Path=/");
        res.set_redirect(Server.Url("/end"));
    });
    Server.Server().Get("/end", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("end", "text/plain");
    });
    Server.Start();

    const auto fetched = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/start"));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->Body, "end");
    const auto requests = Server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests)
    {
        EXPECT_EQ(request.Method, "GET");
        EXPECT_EQ(request.Header("User-Agent"), "TestAgent/1");
        EXPECT_EQ(request.Header("Pragma"), "no-cache");
        EXPECT_FALSE(request.HasHeader("Via"));
    }
    // The flag keeps the cookie the first answer set from being sent to the second.
    EXPECT_FALSE(requests[1].HasHeader("Cookie"));
}

TEST_F(InternetTest, CookiesLiveForOneRequestOnlyWithoutTheNoCookiesFlag)
{
    Server.Server().Get("/start", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "session=1; Path=/");
        res.set_redirect(Server.Url("/end"));
    });
    Server.Server().Get("/end", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("end", "text/plain");
    });
    Server.Start();

    MTInternetRequestOptions options;
    options.Flags = kStandardRequestFlags & ~INTERNET_FLAG_NO_COOKIES & ~INTERNET_FLAG_PRAGMA_NOCACHE;
    ASSERT_TRUE(Fetch(INTERNET_OPEN_TYPE_DIRECT, Server.Url("/start"), options));
    ASSERT_TRUE(Fetch(INTERNET_OPEN_TYPE_DIRECT, Server.Url("/end"), options));
    const auto requests = Server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].Header("Cookie"), "session=1");
    EXPECT_FALSE(requests[1].HasHeader("Pragma"));
    EXPECT_FALSE(requests[2].HasHeader("Cookie"));
}

TEST_F(InternetTest, AnErrorPageIsAnAnswer)
{
    Server.Server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<html>not here</html>", "text/html");
    });
    Server.Start();
    const auto fetched = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/missing"));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->Status, 404);
    EXPECT_EQ(fetched->Body, "<html>not here</html>");
}

TEST_F(InternetTest, NoAnswerMeansNoUrlHandle)
{
    Server.Start();
    // A port that nothing listens on any more.
    const int closedPort = [] {
        LoopbackHttpServer gone;
        return gone.Port();
    }();
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);
    for (const std::string& url :
         {"http://127.0.0.1:" + std::to_string(closedPort) + "/", std::string("http://"),
          std::string("not a url"), "ftp://127.0.0.1:" + std::to_string(Server.Port()) + "/",
          std::string("file:///etc/hostname")})
    {
        SCOPED_TRACE(url);
        EXPECT_FALSE(session->OpenUrl(url));
    }
    EXPECT_EQ(Server.RequestCount(), 0u);
}

TEST_F(InternetTest, RedirectToAnotherSchemeIsNotFollowed)
{
    Server.Server().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/hostname");
    });
    Server.Start();
    EXPECT_FALSE(Fetch(INTERNET_OPEN_TYPE_DIRECT, Server.Url()));
}

TEST(InternetSessionTest, OnlyKnownAccessTypesOpen)
{
    EXPECT_TRUE(MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG));
    EXPECT_TRUE(MTInternetSession::Open("a", INTERNET_OPEN_TYPE_DIRECT));
    EXPECT_FALSE(MTInternetSession::Open("a", 3));
    EXPECT_FALSE(MTInternetSession::Open("a", -1));
}

TEST_F(InternetTest, AnswerCutOffInTheBodyFailsTheRead)
{
    LoopbackTcpServer cut([](int socket, std::size_t) {
        test::ReadRequestHead(socket);
        test::SendAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'x'));
    });
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);
    const auto request = session->OpenUrl(cut.Url());
    ASSERT_TRUE(request);
    char buffer[1000];
    std::size_t got = 0;
    std::string body;
    while (request->Read(buffer, sizeof buffer, got) && got > 0)
        body.append(buffer, got);
    EXPECT_EQ(body, std::string(100, 'x'));
    EXPECT_FALSE(request->Read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
}

TEST_F(InternetTest, ConnectionClosedWithoutAnswerFailsToOpen)
{
    LoopbackTcpServer silent([](int socket, std::size_t) { test::ReadRequestHead(socket); });
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->OpenUrl(silent.Url()));
    EXPECT_EQ(silent.ConnectionCount(), 1u);
}

TEST_F(InternetTest, TotalTimeOutEndsAStalledRequest)
{
    LoopbackTcpServer stalled([](int socket, std::size_t) { test::WaitForPeerClose(socket); });
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);
    MTInternetRequestOptions options;
    options.TotalTimeoutMs = 200;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->OpenUrl(stalled.Url(), options));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(InternetTest, AbortEndsAWaitingCallAndAnyLaterOne)
{
    LoopbackTcpServer stalled([](int socket, std::size_t index) {
        test::ReadRequestHead(socket);
        // The second connection gets a body that starts and then stops.
        if (index == 1)
            test::SendAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        test::WaitForPeerClose(socket);
    });
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);

    std::atomic<bool> abort = false;
    MTInternetRequestOptions options;
    options.Abort = &abort;
    {
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            abort = true;
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(session->OpenUrl(stalled.Url(), options));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        stopper.join();
        EXPECT_FALSE(session->OpenUrl(stalled.Url(), options));
    }

    // A read waiting for the rest of a body that has begun gives up too.
    abort = false;
    const auto request = session->OpenUrl(stalled.Url(), options);
    ASSERT_TRUE(request);
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        abort = true;
    });
    char buffer[1000];
    std::size_t got = 0;
    EXPECT_FALSE(request->Read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
    stopper.join();
}

class SystemProxyTest : public InternetTest
{
protected:
    void SetUp() override
    {
        Server.Server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("through", "text/plain");
        });
        Server.Start();
    }
};

TEST_F(SystemProxyTest, PreconfiguredAccessGoesThroughTheSystemHttpProxy)
{
    LoopbackProxy proxy(ProxyKind::Http);
    const ScopedSystemProxy configured(proxy.Url());

    const auto viaProxy = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/page"));
    ASSERT_TRUE(viaProxy);
    EXPECT_EQ(viaProxy->Body, "through");
    EXPECT_NE(Server.LastRequest().Header("Via").find("tollmarsh-test"), std::string::npos);
    EXPECT_EQ(Server.LastRequest().Header("Pragma"), "no-cache");
    EXPECT_EQ(Server.LastRequest().Header("User-Agent"), "TestAgent/1");

    const auto direct = Fetch(INTERNET_OPEN_TYPE_DIRECT, Server.Url("/page"));
    ASSERT_TRUE(direct);
    EXPECT_FALSE(Server.LastRequest().HasHeader("Via"));
}

TEST_F(SystemProxyTest, SystemBypassListIsHonoured)
{
    LoopbackProxy proxy(ProxyKind::Http);
    const ScopedSystemProxy configured(proxy.Url());
    test::ScopedEnvironment bypass;
    bypass.Set("no_proxy", "127.0.0.1");
    std::string chosen = "unset";
    ASSERT_TRUE(SystemProxyFor(Server.Url("/page"), chosen));
    EXPECT_EQ(chosen, "");
    ASSERT_TRUE(Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/page")));
    EXPECT_FALSE(Server.LastRequest().HasHeader("Via"));
}

TEST_F(SystemProxyTest, SocksProxyOfUnstatedVersionIsUsedAsSocks5)
{
    LoopbackProxy proxy(ProxyKind::Socks5);
    const ScopedSystemProxy configured("socks://" + proxy.Address());
    std::string chosen;
    ASSERT_TRUE(SystemProxyFor(Server.Url("/page"), chosen));
    EXPECT_EQ(chosen, "socks5://" + proxy.Address());

    const auto fetched = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/page"));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->Body, "through");
    EXPECT_NE(proxy.Log().find("connected to 127.0.0.1:" + std::to_string(Server.Port())), std::string::npos)
        << proxy.Log();
}

TEST_F(SystemProxyTest, UnreachableSystemProxyFailsTheRequest)
{
    const int closedPort = [] {
        LoopbackHttpServer gone;
        return gone.Port();
    }();
    const ScopedSystemProxy configured("http://127.0.0.1:" + std::to_string(closedPort));
    EXPECT_FALSE(Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/page")));
    // Direct access does not care about the system's proxy.
    EXPECT_TRUE(Fetch(INTERNET_OPEN_TYPE_DIRECT, Server.Url("/page")));
    EXPECT_EQ(Server.RequestCount(), 1u);
}

} // namespace
} // namespace tollmarsh
