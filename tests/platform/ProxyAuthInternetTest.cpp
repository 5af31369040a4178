// The Internet layer behind a real squid that demands authentication: connections stay
// authenticated while they are kept, the scheme is offered at once on new ones, and a refusal
// is recorded without the credentials.

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Internet.h"
#include "platform/ProxyFailure.h"
#include "support/DaemonProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/ScopedEnvironment.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;

// The body of `url`, or "<failed>".
std::string Body(const std::string& url)
{
    const auto session = MTInternetSession::Open("Test/1", INTERNET_OPEN_TYPE_PRECONFIG);
    const auto request = session ? session->OpenUrl(url) : nullptr;
    if (!request)
        return "<failed>";
    std::string body;
    char buffer[1000];
    std::size_t got = 0;
    while (request->Read(buffer, sizeof buffer, got) && got > 0)
        body.append(buffer, got);
    return body;
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The access log once it holds `answered` answered requests (squid logs a moment late).
std::string LogWithAnswers(const test::LoopbackProxy& proxy, std::size_t answered)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Count(proxy.AccessLog(), "/200 ") < answered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return proxy.AccessLog();
}

class ProxyAuthInternetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (access("/usr/lib/squid/ntlm_fake_auth", X_OK) != 0)
            GTEST_SKIP() << "squid's NTLM helper is not installed";
        Server.Server().Get(R"(/(\w+))", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.matches[1].str(), "text/plain");
        });
        Server.Start();
    }

    test::LoopbackHttpServer Server;
};

TEST_F(ProxyAuthInternetTest, NtlmAuthenticatesEachConnectionOnceAndLaterConnectionsSkipTheProbe)
{
    test::ProxyPlacement place;
    place.Auth = test::ProxyAuth::Ntlm;
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);
    const test::ScopedSystemProxy system("http://CORP%5Cbob:Tm-p4ss@127.0.0.1:" +
                                         std::to_string(proxy.Port()));

    {
        const MTInternetKeepAlive keepAlive;
        for (const char* name : {"one", "two", "three", "four", "five"})
            EXPECT_EQ(Body(test::CorporateOnlyUrl(Server.Port(), std::string("/") + name)), name);
    }
    std::string log = LogWithAnswers(proxy, 5);
    // The first request asks which scheme the proxy wants, then one NTLM handshake; the kept
    // connection carries the other four without any.
    EXPECT_EQ(Count(log, "TCP_DENIED/407"), 2u) << log;
    EXPECT_EQ(Count(log, " CORP"), Count(log, "/200 ")) << log;

    // Other threads at the same time, each on a connection of its own: the handshake at once,
    // without asking first.
    std::vector<std::thread> threads;
    for (const char* name : {"six", "seven", "eight", "nine"})
        threads.emplace_back([this, name] {
            EXPECT_EQ(Body(test::CorporateOnlyUrl(Server.Port(), std::string("/") + name)), name);
        });
    for (std::thread& thread : threads)
        thread.join();
    log = LogWithAnswers(proxy, 9);
    EXPECT_EQ(Count(log, "TCP_DENIED/407"), 6u) << log;
    EXPECT_EQ(log.find("Tm-p4ss"), std::string::npos) << log;
}

TEST_F(ProxyAuthInternetTest, RefusalAndUnreachableProxyAreRecordedWithoutCredentials)
{
    test::ProxyPlacement place;
    place.Auth = test::ProxyAuth::Basic;
    place.User = "bob";
    place.Password = "Tm-right";
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);
    const int closedPort = test::FreeLoopbackPort();
    struct Case
    {
        std::string Proxy;
        MTProxyFailureKind Kind;
        std::string HostPort;
        std::string Schemes;
        std::string Detail;
    };
    const Case cases[] = {
        {"http://bob:Tm-wrong@127.0.0.1:" + std::to_string(proxy.Port()),
         MTProxyFailureKind::AuthenticationRefused, proxy.Address(), "Basic", ""},
        {"http://127.0.0.1:" + std::to_string(proxy.Port()), MTProxyFailureKind::AuthenticationRefused,
         proxy.Address(), "Basic", ""},
        {"http://bob:Tm-wrong@127.0.0.1:" + std::to_string(closedPort), MTProxyFailureKind::Unreachable,
         "127.0.0.1:" + std::to_string(closedPort), "", "connection refused"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Proxy);
        const test::ScopedSystemProxy system(c.Proxy);
        ClearProxyFailure();
        EXPECT_NE(Body(test::CorporateOnlyUrl(Server.Port(), "/refused")), "refused");
        const MTProxyFailure failure = LastProxyFailure();
        EXPECT_EQ(failure.Kind, c.Kind);
        EXPECT_EQ(failure.Proxy, c.HostPort);
        EXPECT_EQ(failure.Schemes, c.Schemes);
        EXPECT_EQ(failure.Detail, c.Detail);
        EXPECT_EQ(ProxyFailureLine(failure).find("Tm-"), std::string::npos) << ProxyFailureLine(failure);
    }
    // An answered request leaves the record alone: it explains the last failure, whatever came after.
    {
        const test::ScopedSystemProxy system("http://bob:Tm-right@127.0.0.1:" + std::to_string(proxy.Port()));
        EXPECT_EQ(Body(test::CorporateOnlyUrl(Server.Port(), "/fine")), "fine");
    }
    EXPECT_EQ(LastProxyFailure().Kind, MTProxyFailureKind::Unreachable);
}

} // namespace
} // namespace tollmarsh
