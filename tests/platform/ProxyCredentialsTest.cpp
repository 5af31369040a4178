// Credentials where Linux users keep them, tried in order for the proxy's host and port: the
// proxy address, a real Secret Service keyring, ~/.netrc; a keyring that is locked or does not
// answer costs at most a second, and the keyring is asked once per process and proxy.

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Internet.h"
#include "platform/ProxyCredentials.h"
#include "platform/ProxyFailure.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/ScopedEnvironment.h"
#include "support/SecretServiceSession.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;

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

class ProxyCredentialsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (access("/usr/lib/squid/basic_ncsa_auth", X_OK) != 0)
            GTEST_SKIP() << "squid is not installed";
        Server.Server().Get(R"(/(\w+))", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.matches[1].str(), "text/plain");
        });
        Server.Start();
        ForgetProxyCredentials();
        Home.Set("HOME", HomeDir.Path().string());
    }

    void TearDown() override { ForgetProxyCredentials(); }

    void WriteNetrc(const std::string& text, mode_t mode) const
    {
        const std::string path = HomeDir.Write(".netrc", text).string();
        chmod(path.c_str(), mode);
    }

    test::LoopbackHttpServer Server;
    test::TempDir HomeDir;
    test::ScopedEnvironment Home;
};

TEST_F(ProxyCredentialsTest, NetrcServesAProxyWithoutUserInformationUnlessOthersMayReadIt)
{
    test::ProxyPlacement place;
    place.Auth = test::ProxyAuth::Basic;
    place.User = "alice";
    place.Password = "Tm-n3trc pass%20";
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);
    // Without a scheme, as many users write it.
    const test::ScopedSystemProxy system("127.0.0.1:" + std::to_string(proxy.Port()));

    WriteNetrc("machine 127.0.0.1 login alice password \"Tm-n3trc pass%20\"\n", 0644);
    ClearProxyFailure();
    EXPECT_NE(Body(test::CorporateOnlyUrl(Server.Port(), "/open")), "open");
    std::string line = ProxyFailureLine(LastProxyFailure());
    EXPECT_NE(line.find("~/.netrc was not read because others may read it"), std::string::npos) << line;

    ForgetProxyCredentials();
    WriteNetrc("machine 127.0.0.1 login alice password \"Tm-n3trc pass%20\"\n", 0600);
    EXPECT_EQ(Body(test::CorporateOnlyUrl(Server.Port(), "/netrc")), "netrc");
    EXPECT_TRUE(proxy.WaitForAccessLog("alice")) << proxy.AccessLog();

    ForgetProxyCredentials();
    WriteNetrc("machine 127.0.0.1 login alice password wrong\n", 0600);
    ClearProxyFailure();
    EXPECT_NE(Body(test::CorporateOnlyUrl(Server.Port(), "/wrong")), "wrong");
    line = ProxyFailureLine(LastProxyFailure());
    EXPECT_NE(line.find("the user name or password from ~/.netrc was not accepted"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
}

TEST_F(ProxyCredentialsTest, KeyringServesNtlmBehindAPacFileAndIsAskedOncePerProxy)
{
    std::string missing;
    test::SecretServiceSession* keyring = test::SecretServiceSession::Shared(missing);
    if (!keyring)
        GTEST_SKIP() << missing;

    test::ProxyPlacement place;
    place.Auth = test::ProxyAuth::NtlmVerified;
    place.User = "CORP\\alice";
    place.Password = "Gr\xc3\xbc\xc3\x9f%20 Gott";
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);
    const std::string port = std::to_string(proxy.Port());
    ASSERT_TRUE(keyring->Store(
        {{"service", "tollmarsh-proxy"}, {"host", "127.0.0.1"}, {"port", port}, {"user", "CORP\\alice"}},
        place.Password));
    // A netrc entry comes after the keyring: it is not used.
    WriteNetrc("machine 127.0.0.1 login mallory password nothing\n", 0600);

    // The proxy named by a PAC file, which cannot carry credentials.
    test::LoopbackHttpServer pacServer;
    const std::string script = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" + port + "\"; }";
    pacServer.Server().Get("/proxy.pac", [&script](const httplib::Request&, httplib::Response& response) {
        response.set_content(script, "application/x-ns-proxy-autoconfig");
    });
    pacServer.Start();
    const bool pacRunner = access("/usr/lib/x86_64-linux-gnu/libproxy/0.4.18/modules/pacrunner_webkit.so", F_OK) == 0;
    SCOPED_TRACE(pacRunner ? "behind a PAC file" : "without a PAC runner");
    const test::ScopedSystemProxy system(pacRunner ? "pac+" + pacServer.Url("/proxy.pac")
                                                   : "http://127.0.0.1:" + port);

    const std::size_t searchesBefore = KeyringSearchCount();
    for (const char* name : {"one", "two", "three"})
        EXPECT_EQ(Body(test::CorporateOnlyUrl(Server.Port(), std::string("/") + name)), name)
            << ProxyFailureLine(LastProxyFailure());
    EXPECT_EQ(KeyringSearchCount(), searchesBefore + 1);
    EXPECT_TRUE(proxy.WaitForAccessLog("alice")) << proxy.AccessLog();
    EXPECT_EQ(proxy.AccessLog().find("mallory"), std::string::npos) << proxy.AccessLog();
}

TEST_F(ProxyCredentialsTest, KeyringThatDoesNotAnswerOrIsLockedGivesWayToNetrcWithinASecond)
{
    std::string missing;
    test::SecretServiceSession* keyring = test::SecretServiceSession::Shared(missing);
    if (!keyring)
        GTEST_SKIP() << missing;

    test::ProxyPlacement place;
    place.Auth = test::ProxyAuth::Basic;
    place.User = "bob";
    place.Password = "Tm-b0b";
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);
    const std::string port = std::to_string(proxy.Port());
    ASSERT_TRUE(keyring->Store(
        {{"service", "tollmarsh-proxy"}, {"host", "127.0.0.1"}, {"port", port}, {"user", "bob"}}, "Tm-wrong"));
    WriteNetrc("machine 127.0.0.1 login bob password Tm-b0b\n", 0600);
    const test::ScopedSystemProxy system("http://127.0.0.1:" + port);

    for (const bool frozen : {true, false})
    {
        SCOPED_TRACE(frozen ? "frozen" : "locked");
        ForgetProxyCredentials();
        if (frozen)
            keyring->Freeze();
        else
            ASSERT_TRUE(keyring->Lock());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Body(test::CorporateOnlyUrl(Server.Port(), "/netrc")), "netrc")
            << ProxyFailureLine(LastProxyFailure());
        const auto took = std::chrono::steady_clock::now() - start;
        if (frozen)
            keyring->Thaw();
        // A second for the keyring, the rest for two rounds with the proxy on a loaded machine.
        EXPECT_LT(took, 3s);
    }
}

} // namespace
} // namespace tollmarsh
