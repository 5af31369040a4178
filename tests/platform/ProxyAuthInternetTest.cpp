// The Internet layer behind a real squid that demands authentication: connections stay
// authenticated while they are kept, the scheme is offered at once on new ones, and a refusal
// is recorded without the credentials.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Internet.h"
#include "platform/ProxyCredentials.h"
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

// `text` with every byte but letters, digits and "-._~" written as %XX, as a user escapes a
// password for a proxy address.
std::string Escaped(const std::string& text)
{
    std::string escaped;
    for (const char c : text)
    {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
            escaped += c;
        else
        {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            escaped += hex;
        }
    }
    return escaped;
}

// Every character from U+0020 to U+00FF, in UTF-8.
std::string AllLatin1Characters()
{
    std::string text;
    for (unsigned code = 0x20; code < 0x100; ++code)
    {
        if (code < 0x80)
            text += static_cast<char>(code);
        else
        {
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return text;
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

// Passwords users really have, against a helper that checks the NT response as a domain
// controller does: a literal "%20", letters beyond ASCII, every character up to U+00FF; a wrong
// one is refused, and one beyond U+00FF is explained.
TEST_F(ProxyAuthInternetTest, NtlmWithAnyPasswordUpToLatin1IsVerifiedForBothResponseVersions)
{
    struct User
    {
        std::string Name;
        std::string Password;
    };
    const std::vector<User> users = {
        {"ascii", "Tm-p4ss"},
        {"percent", "rd%20x%2520"},
        {"umlaut", "Gr\xc3\xbc\xc3\x9f Gott \xc3\x84\xc3\xb6"},
        {"latin", AllLatin1Characters()},
        {"controls", "\x01\x02tab\there\x1f\x7f\xc2\x85"},
    };
    for (const char* version : {"v2", "v1"})
    {
        SCOPED_TRACE(version);
        test::ProxyPlacement place;
        place.Auth = test::ProxyAuth::NtlmVerified;
        place.NtlmVersion = version;
        place.User = "CORP\\euro";
        place.Password = "Pr\xc3\xa4mie 100\xe2\x82\xac";
        for (const User& user : users)
            place.MoreNtlmUsers.emplace_back("CORP\\" + user.Name, user.Password);
        const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);
        const std::string at = "@127.0.0.1:" + std::to_string(proxy.Port());

        for (const User& user : users)
        {
            SCOPED_TRACE(user.Name);
            const test::ScopedSystemProxy system("http://CORP%5C" + user.Name + ":" + Escaped(user.Password) + at);
            ClearProxyFailure();
            EXPECT_EQ(Body(test::CorporateOnlyUrl(Server.Port(), "/" + user.Name)), user.Name)
                << ProxyFailureLine(LastProxyFailure());
            EXPECT_TRUE(proxy.WaitForAccessLog("\\" + user.Name + " HIER_DIRECT")) << proxy.AccessLog();
        }

        const test::ScopedSystemProxy wrong("http://CORP%5Cumlaut:" + Escaped("Gr\xc3\xbc\xc3\x9f Gott") + at);
        ClearProxyFailure();
        EXPECT_NE(Body(test::CorporateOnlyUrl(Server.Port(), "/wrong")), "wrong");
        MTProxyFailure failure = LastProxyFailure();
        EXPECT_EQ(failure.Kind, MTProxyFailureKind::AuthenticationRefused);
        EXPECT_FALSE(failure.NtlmUnsendable);

        const test::ScopedSystemProxy euro("http://CORP%5Ceuro:" + Escaped(place.Password) + at);
        ClearProxyFailure();
        EXPECT_NE(Body(test::CorporateOnlyUrl(Server.Port(), "/euro")), "euro");
        failure = LastProxyFailure();
        EXPECT_TRUE(failure.NtlmUnsendable);
        const std::string line = ProxyFailureLine(failure);
        EXPECT_NE(line.find("refused authentication (it asked for NTLM): the password holds characters that "
                            "NTLM through this program's HTTP library cannot send"),
                  std::string::npos)
            << line;
        EXPECT_EQ(line.find("Pr"), std::string::npos) << line;
    }
    // Control characters and a '%' together cannot pass the library unchanged: one clear line.
    const test::ScopedSystemProxy both("http://CORP%5Cx:" + Escaped("a\x01%41") + "@127.0.0.1:9");
    ClearProxyFailure();
    EXPECT_EQ(Body(test::CorporateOnlyUrl(Server.Port(), "/both")), "<failed>");
    EXPECT_EQ(ProxyFailureLine(LastProxyFailure()),
              "The user name and password from the proxy address cannot be sent to the proxy 127.0.0.1:9: they "
              "hold control characters together with '%', which this program's HTTP library cannot send "
              "unchanged.");
}

// Basic and Digest take the password after a first request that only asks which scheme the
// proxy wants: a literal "%20" in it stays "%20" on that second round.
TEST_F(ProxyAuthInternetTest, PercentSequencesInPasswordsAreDecodedOnceForBasicAndDigest)
{
    const std::string password = "rd%20 x%2541\xc3\xbc";
    for (const test::ProxyAuth auth : {test::ProxyAuth::Basic, test::ProxyAuth::Digest})
    {
        test::ProxyPlacement place;
        place.Auth = auth;
        place.User = "alice";
        place.Password = password;
        const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);
        const test::ScopedSystemProxy system("http://alice:" + Escaped(password) + "@127.0.0.1:" +
                                             std::to_string(proxy.Port()));
        ClearProxyFailure();
        EXPECT_EQ(Body(test::CorporateOnlyUrl(Server.Port(), "/decoded")), "decoded")
            << ProxyFailureLine(LastProxyFailure());
    }
}

// A proxy's Proxy-Authenticate text never reaches the user as it came: only scheme names we
// know are named, and terminal controls never pass.
TEST_F(ProxyAuthInternetTest, HostileProxyAuthenticateHeadersAreNotPassedOn)
{
    test::LoopbackHttpServer hostile;
    hostile.Server().Get(R"(.*)", [](const httplib::Request&, httplib::Response& response) {
        response.status = 407;
        response.set_header("Proxy-Authenticate", "\x1b]0;owned\x07\x1b[2J Basic realm=\"x\"");
        response.set_header("Proxy-Authenticate", "NTLM");
        response.set_header("Proxy-Authenticate", "Evil\x1b[31m");
        response.set_content("denied", "text/plain");
    });
    hostile.Start();
    const test::ScopedSystemProxy system("127.0.0.1:" + std::to_string(hostile.Port()));
    ClearProxyFailure();
    Body("http://example.tollmarsh.test/");
    const MTProxyFailure failure = LastProxyFailure();
    EXPECT_EQ(failure.Kind, MTProxyFailureKind::AuthenticationRefused);
    EXPECT_EQ(failure.Schemes, "NTLM");
    EXPECT_EQ(ProxyFailureLine(failure).find('\x1b'), std::string::npos);
}

} // namespace
} // namespace tollmarsh
