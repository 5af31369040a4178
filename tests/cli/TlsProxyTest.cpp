// Whole tollmarsh-cli runs through proxies that speak TLS: a proxy that inspects TLS with a
// certificate authority of its own, and a proxy reached over TLS (an https:// proxy address).
// Certificates are verified against the authorities the user trusts, and a failure names the
// certificate problem.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ChildProcess.h"
#include "cli/CliRun.h"
#include "support/FakeCheckingService.h"
#include "support/LoopbackProxy.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;
namespace flags = test::fakeflags;
using Environment = std::map<std::string, std::optional<std::string>>;

// An HTTPS server on 127.0.0.1 that serves one configuration file at /tollmarsh.cfg.
class TlsConfigurationServer
{
public:
    TlsConfigurationServer(const std::string& certificate, const std::string& key, std::string body)
        : Server(certificate.c_str(), key.c_str()), Body(std::move(body))
    {
        Server.Get("/tollmarsh.cfg", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(Body, "text/plain");
        });
        BoundPort = Server.bind_to_any_port("127.0.0.1");
        if (BoundPort <= 0)
            throw std::runtime_error("the HTTPS server cannot bind");
        Thread = std::thread([this] { Server.listen_after_bind(); });
        for (int i = 0; i < 500 && !Server.is_running(); ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~TlsConfigurationServer()
    {
        Server.stop();
        Thread.join();
    }
    TlsConfigurationServer(const TlsConfigurationServer&) = delete;
    TlsConfigurationServer& operator=(const TlsConfigurationServer&) = delete;

    int Port() const { return BoundPort; }

private:
    httplib::SSLServer Server;
    std::string Body;
    int BoundPort = 0;
    std::thread Thread;
};

class TlsProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (access("/usr/sbin/squid", X_OK) != 0)
            GTEST_SKIP() << "/usr/sbin/squid is not installed";
        Dir.Write("list.txt", "10.0.0.1:8080\r\n");
        Service.SetAnswer("10.0.0.1:8080", {flags::Socks5});
        Configuration =
            test::ConfigurationFile({{"socks-0", test::CorporateOnlyUrl(Service.Port(), "/check/socks")}});
        Service.SetConfiguration(Configuration);
    }

    // Runs the program with the proxy for both kinds of URL and no trusted authority of the
    // test unless `extra` names one.
    test::ChildOutcome Run(const std::string& proxyUrl, const std::string& mirror, Environment extra)
    {
        for (const char* name : {"http_proxy", "https_proxy"})
            extra.emplace(name, proxyUrl);
        extra.emplace("no_proxy", std::nullopt);
        extra.emplace("CURL_CA_BUNDLE", std::nullopt);
        extra.emplace("SSL_CERT_FILE", std::nullopt);
        extra.emplace("TOLLMARSH_MIRRORS", mirror);
        test::ChildProcess child(test::CliProgram(), {"-o", "good.txt", "list.txt"}, extra, Dir.Path());
        return child.Wait(60s);
    }

    void ExpectCertificateRefusal(const test::ChildOutcome& outcome, const std::string& server)
    {
        EXPECT_EQ(outcome.ExitCode, 3) << outcome.Err;
        const std::string first = NoConfigurationMessage() + "\n";
        ASSERT_EQ(outcome.Err.substr(0, first.size()), first) << outcome.Err;
        const std::string second = outcome.Err.substr(first.size());
        EXPECT_NE(second.find("certificate for " + server), std::string::npos) << second;
        // The TLS library's own words for the problem.
        EXPECT_NE(second.find("certificate problem"), std::string::npos) << second;
    }

    test::TempDir Dir;
    test::FakeCheckingService Service;
    test::TestCertificates Certificates;
    std::string Configuration;
};

TEST_F(TlsProxyTest, InspectingProxyWorksWhenItsAuthorityIsTrustedAndIsNamedWhenNot)
{
    // The server's own certificate is the proxy's to check; ours is the one the proxy makes.
    Certificates.Issue(test::kCorporateOnlyHost);
    const TlsConfigurationServer origin(Certificates.CertificateOf(test::kCorporateOnlyHost).string(),
                                        Certificates.KeyOf(test::kCorporateOnlyHost).string(), Configuration);
    test::ProxyPlacement place;
    place.InspectionAuthority = Certificates.AuthorityWithKey().string();
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);
    const std::string mirror = "https://" + std::string(test::kCorporateOnlyHost) + ":" +
                               std::to_string(origin.Port()) + "/tollmarsh.cfg";

    for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"})
    {
        SCOPED_TRACE(variable);
        const test::ChildOutcome trusted =
            Run(proxy.Url(), mirror, {{variable, Certificates.Authority().string()}});
        ASSERT_EQ(trusted.ExitCode, 0) << trusted.Err << proxy.Log();
        EXPECT_EQ(Dir.Read("good.txt"), "10.0.0.1:8080@SOCKS5\r\n");
    }
    // The mirror was only ever fetched through the tunnel the proxy opened and inspected.
    EXPECT_EQ(Service.MirrorCount(), 0u);
    EXPECT_TRUE(proxy.WaitForAccessLog("CONNECT")) << proxy.AccessLog();

    ExpectCertificateRefusal(Run(proxy.Url(), mirror, {}),
                             std::string(test::kCorporateOnlyHost) + ":" + std::to_string(origin.Port()));
}

TEST_F(TlsProxyTest, ProxyReachedOverTlsWorksWhenItsCertificateIsTrusted)
{
    test::ProxyPlacement place;
    place.ListenCertificate = Certificates.Issue("localhost").string();
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);
    const std::string proxyUrl = "https://localhost:" + std::to_string(proxy.Port());
    const std::string mirror = test::CorporateOnlyUrl(Service.Port(), "/tollmarsh.cfg");

    const test::ChildOutcome trusted =
        Run(proxyUrl, mirror, {{"CURL_CA_BUNDLE", Certificates.Authority().string()}});
    ASSERT_EQ(trusted.ExitCode, 0) << trusted.Err << proxy.Log();
    EXPECT_EQ(Dir.Read("good.txt"), "10.0.0.1:8080@SOCKS5\r\n");
    EXPECT_EQ(Service.MirrorCount(), 1u);

    const test::ChildOutcome untrusted = Run(proxyUrl, mirror, {});
    EXPECT_EQ(untrusted.ExitCode, 3) << untrusted.Err;
    EXPECT_NE(untrusted.Err.find("certificate of the proxy localhost:" + std::to_string(proxy.Port())),
              std::string::npos)
        << untrusted.Err;
    EXPECT_NE(untrusted.Err.find("certificate problem"), std::string::npos) << untrusted.Err;
}

} // namespace
} // namespace tollmarsh
