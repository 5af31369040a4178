// Whole tollmarsh-cli runs behind a real squid that demands authentication, as a corporate
// proxy does: the configuration and the checks travel through it under the user's name, and
// a refusal is explained below the usual message without ever showing the password.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "cli/CliRun.h"
#include "support/DaemonProcess.h"
#include "support/FakeCheckingService.h"
#include "support/KerberosRealm.h"
#include "support/LoopbackProxy.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;
namespace flags = test::fakeflags;
using Environment = std::map<std::string, std::optional<std::string>>;

// Characters that must be percent-escaped in a proxy address, so decoding is exercised, and a
// literal "%20" that must stay one after the round that asks the proxy for its scheme.
// (No colon: the digest helper's file format has no escape for it.)
constexpr const char* kPassword = "Tm-s3cret@p%20w/rd";
constexpr const char* kEscapedPassword = "Tm-s3cret%40p%2520w%2Frd";

bool HaveSquid(std::string& missing)
{
    for (const char* program : {"/usr/sbin/squid", "/usr/lib/squid/basic_ncsa_auth",
                                "/usr/lib/squid/digest_file_auth", "/usr/lib/squid/ntlm_fake_auth"})
    {
        if (access(program, X_OK) != 0)
        {
            missing = std::string(program) + " is not installed";
            return false;
        }
    }
    return true;
}

// "http://user:password@host:port" for `proxy`'s address (or `host` in its place).
std::string ProxyUrlWith(const test::LoopbackProxy& proxy, const std::string& userInfo,
                         const std::string& host = "127.0.0.1")
{
    std::string url = proxy.Url();
    const std::size_t hostStart = url.find("://") + 3;
    url.replace(hostStart, url.find(':', hostStart) - hostStart, host);
    if (!userInfo.empty())
        url.insert(hostStart, userInfo + "@");
    return url;
}

// The lines of `log` that record an answered request (squid's status "/200").
std::vector<std::string> AnsweredLines(const std::string& log)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < log.size();)
    {
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string line = log.substr(start, end - start);
        if (line.find("/200 ") != std::string::npos)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

class ProxyAuthTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string missing;
        if (!HaveSquid(missing))
            GTEST_SKIP() << missing;
        Dir.Write("list.txt", "10.0.0.1:8080\r\n");
        Service.SetAnswer("10.0.0.1:8080", {flags::Socks5});
        // Under a name only the proxy knows, as a service elsewhere would be.
        Service.SetConfiguration(
            test::ConfigurationFile({{"socks-0", test::CorporateOnlyUrl(Service.Port(), "/check/socks")}}));
    }

    test::ChildOutcome Run(const std::string& proxyUrl, Environment extra = {})
    {
        extra.emplace("http_proxy", proxyUrl);
        extra.emplace("no_proxy", std::nullopt);
        extra.emplace("TOLLMARSH_MIRRORS", test::CorporateOnlyUrl(Service.Port(), "/tollmarsh.cfg"));
        ChecksBefore = Service.CheckCount();
        test::ChildProcess child(test::CliProgram(), {"-o", "good.txt", "list.txt"}, extra, Dir.Path());
        return child.Wait(60s);
    }

    // A run that got its configuration and checked through the proxy as `user`.
    void ExpectWholeRunAs(const test::ChildOutcome& outcome, const test::LoopbackProxy& proxy,
                          const std::string& user)
    {
        ASSERT_EQ(outcome.ExitCode, 0) << outcome.Err;
        EXPECT_EQ(Dir.Read("good.txt"), "10.0.0.1:8080@SOCKS5\r\n");
        EXPECT_EQ(Service.CheckCount(), ChecksBefore + 1);
        ASSERT_TRUE(proxy.WaitForAccessLog("/check/socks")) << proxy.AccessLog();
        const std::vector<std::string> answered = AnsweredLines(proxy.AccessLog());
        ASSERT_EQ(answered.size(), 2u) << proxy.AccessLog();
        for (const std::string& line : answered)
            EXPECT_NE(line.find(user), std::string::npos) << line;
    }

    // A refused run: the usual message, then the line that names the proxy and the reason.
    void ExpectRefusal(const test::ChildOutcome& outcome, const std::string& proxyHostPort,
                       const std::string& reason)
    {
        EXPECT_EQ(outcome.ExitCode, 3) << outcome.Err;
        const std::string first = NoConfigurationMessage() + "\n";
        ASSERT_EQ(outcome.Err.substr(0, first.size()), first) << outcome.Err;
        const std::string second = outcome.Err.substr(first.size());
        EXPECT_NE(second.find(proxyHostPort), std::string::npos) << second;
        EXPECT_NE(second.find(reason), std::string::npos) << second;
        EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1) << second;
        EXPECT_EQ(Service.CheckCount(), ChecksBefore);
    }

    static void ExpectNoPassword(const std::string& text)
    {
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
        EXPECT_EQ(text.find(kEscapedPassword), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }

    test::TempDir Dir;
    test::FakeCheckingService Service;
    std::size_t ChecksBefore = 0;
};

struct PasswordCase
{
    test::ProxyAuth Auth;
    const char* Name;
};

class PasswordSchemeTest : public ProxyAuthTest, public ::testing::WithParamInterface<PasswordCase>
{
};

TEST_P(PasswordSchemeTest, RightPasswordRunsWholeCheckAndWrongOneExplainsTheRefusal)
{
    test::ProxyPlacement place;
    place.Auth = GetParam().Auth;
    place.User = "alice";
    place.Password = kPassword;
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);

    const test::ChildOutcome good = Run(ProxyUrlWith(proxy, std::string("alice:") + kEscapedPassword));
    ExpectWholeRunAs(good, proxy, " alice ");
    ExpectNoPassword(good.Err + good.Out);

    const test::ChildOutcome wrong = Run(ProxyUrlWith(proxy, "alice:Tm-s3cret-wrong"));
    ExpectRefusal(wrong, proxy.Address(), "authentication");
    EXPECT_EQ(wrong.Err.find("Tm-s3cret-wrong"), std::string::npos) << wrong.Err;

    const test::ChildOutcome none = Run(ProxyUrlWith(proxy, ""));
    ExpectRefusal(none, proxy.Address(), "authentication");

    ExpectNoPassword(proxy.AccessLog() + proxy.Log());
}

INSTANTIATE_TEST_SUITE_P(Schemes, PasswordSchemeTest,
                         ::testing::Values(PasswordCase{test::ProxyAuth::Basic, "Basic"},
                                           PasswordCase{test::ProxyAuth::Digest, "Digest"}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.Name); });

TEST_F(ProxyAuthTest, NtlmUserWithDomainRunsWholeCheckAndNoCredentialsExplainTheRefusal)
{
    test::ProxyPlacement place;
    place.Auth = test::ProxyAuth::NtlmVerified;
    place.User = "CORP\\alice";
    place.Password = kPassword;
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);

    const test::ChildOutcome good = Run(ProxyUrlWith(proxy, std::string("CORP%5Calice:") + kEscapedPassword));
    // The helper logs the domain and the user the handshake carried, decoded.
    ExpectWholeRunAs(good, proxy, "alice");
    EXPECT_NE(proxy.AccessLog().find("CORP"), std::string::npos) << proxy.AccessLog();
    ExpectNoPassword(good.Err + good.Out + proxy.AccessLog() + proxy.Log());

    const test::ChildOutcome none = Run(ProxyUrlWith(proxy, ""));
    ExpectRefusal(none, proxy.Address(), "authentication");
    EXPECT_NE(none.Err.find("NTLM"), std::string::npos) << none.Err;
}

TEST_F(ProxyAuthTest, KerberosTicketRunsWholeCheckAndMissingTicketExplainsTheRefusal)
{
    std::string missing;
    if (!test::KerberosRealm::Available(missing))
        GTEST_SKIP() << missing;
    test::KerberosRealm realm;
    const std::filesystem::path userKeytab = realm.AddPrincipal("alice");
    test::ProxyPlacement place;
    place.Auth = test::ProxyAuth::Negotiate;
    // The proxy is known by a host name, the name its service principal carries.
    place.Keytab = realm.AddPrincipal("HTTP/localhost").string();
    place.ServicePrincipal = std::string("HTTP/localhost@") + test::KerberosRealm::kRealm;
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);
    const std::string proxyUrl = ProxyUrlWith(proxy, "", "localhost");

    ASSERT_TRUE(realm.Login("alice", userKeytab));
    ExpectWholeRunAs(Run(proxyUrl), proxy, std::string("alice@") + test::KerberosRealm::kRealm);

    // The same proxy named by its address: the ticket is there, but no service principal has
    // an address for a name. The line says so, and names the host the address has.
    const std::string port = std::to_string(proxy.Port());
    const test::ChildOutcome byAddress = Run(ProxyUrlWith(proxy, "", "127.0.0.1"));
    ExpectRefusal(byAddress, "127.0.0.1:" + port,
                  "you have a Kerberos ticket, but Kerberos needs the proxy's host name, not its address: "
                  "configure the proxy as localhost:" +
                      port + ".");

    realm.Logout();
    const test::ChildOutcome none = Run(proxyUrl);
    ExpectRefusal(none, "localhost:" + std::to_string(proxy.Port()), "authentication");
    EXPECT_NE(none.Err.find("Negotiate"), std::string::npos) << none.Err;
}

TEST_F(ProxyAuthTest, ChecksRefusedByTheProxyAreExplainedBelowTheRunsMessage)
{
    test::ProxyPlacement place;
    place.Auth = test::ProxyAuth::Basic;
    place.User = "alice";
    place.Password = kPassword;
    // The configuration is served to anybody; the checks need the password.
    place.OpenPaths = "^/tollmarsh\\.cfg$";
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);

    const test::ChildOutcome outcome =
        Run(ProxyUrlWith(proxy, "alice:Tm-s3cret-wrong"), {{"TOLLMARSH_RETRY_WAIT_MS", "0"}});

    EXPECT_EQ(outcome.ExitCode, 1) << outcome.Err;
    const std::string message = "Program didn't tested all proxies in proxylist because (sometimes) can't "
                                "connect to our web server: \n"
                                "possible web server too much load - too many users now tests proxies.\n"
                                "Please try to test proxies again later.\n";
    ASSERT_EQ(outcome.Err.substr(0, message.size()), message) << outcome.Err;
    const std::string last = outcome.Err.substr(message.size());
    EXPECT_NE(last.find("The proxy " + proxy.Address() + " refused authentication (it asked for Basic)"),
              std::string::npos)
        << last;
    EXPECT_EQ(Service.CheckCount(), 0u);
    EXPECT_EQ(outcome.Err.find("Tm-s3cret-wrong"), std::string::npos) << outcome.Err;
}

TEST_F(ProxyAuthTest, PasswordServesWhereKerberosIsOfferedFirstButNoTicketIsThere)
{
    std::string missing;
    if (!test::KerberosRealm::Available(missing))
        GTEST_SKIP() << missing;
    test::KerberosRealm realm;
    test::ProxyPlacement place;
    place.Auth = test::ProxyAuth::Negotiate;
    place.AlsoAuth = test::ProxyAuth::NtlmVerified;
    place.User = "CORP\\alice";
    place.Password = kPassword;
    place.Keytab = realm.AddPrincipal("HTTP/localhost").string();
    place.ServicePrincipal = std::string("HTTP/localhost@") + test::KerberosRealm::kRealm;
    const test::LoopbackProxy proxy(test::ProxyKind::Corporate, place);

    realm.Logout();
    ExpectWholeRunAs(Run(ProxyUrlWith(proxy, std::string("CORP%5Calice:") + kEscapedPassword, "localhost")),
                     proxy, "alice");
}

TEST_F(ProxyAuthTest, UnreachableProxyIsNamedBelowTheMessage)
{
    const int port = test::FreeLoopbackPort();
    const test::ChildOutcome outcome =
        Run("http://alice:" + std::string(kEscapedPassword) + "@127.0.0.1:" + std::to_string(port));
    ExpectRefusal(outcome, "127.0.0.1:" + std::to_string(port), "cannot be reached (connection refused)");
    ExpectNoPassword(outcome.Err);
}

} // namespace
} // namespace tollmarsh
