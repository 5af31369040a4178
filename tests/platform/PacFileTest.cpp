// A proxy given by a PAC file, as corporate networks hand it out: libproxy runs the file (with
// its PAC-runner plugin) and every request goes through the proxy the file names for its URL.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/Internet.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/ScopedEnvironment.h"

namespace tollmarsh
{
namespace
{

using test::LoopbackHttpServer;
using test::LoopbackProxy;
using test::ProxyKind;

struct Answer
{
    long Status = 0;
    std::string Body;
};

std::optional<Answer> FetchPreconfigured(const std::string& url)
{
    const auto session = MTInternetSession::Open("TestAgent/1", INTERNET_OPEN_TYPE_PRECONFIG);
    if (!session)
        return std::nullopt;
    const auto request = session->OpenUrl(url, {});
    if (!request)
        return std::nullopt;
    Answer answer;
    char buffer[1000];
    for (std::size_t got = 0; request->Read(buffer, sizeof buffer, got) && got > 0;)
        answer.Body.append(buffer, got);
    answer.Status = request->StatusCode();
    return answer;
}

class PacFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One host goes direct, every other one through the proxy: the answer depends on the
        // URL, so only a file that was really run gives it.
        const std::string script = "function FindProxyForURL(url, host) {\n"
                                   "  if (host == \"direct.invalid\") return \"DIRECT\";\n"
                                   "  return \"PROXY 127.0.0.1:" +
                                   std::to_string(Proxy.Port()) + "\";\n}\n";
        PacServer.Server().Get("/proxy.pac", [script](const httplib::Request&, httplib::Response& res) {
            res.set_content(script, "application/x-ns-proxy-autoconfig");
        });
        PacServer.Start();
        Environment.Set("http_proxy", "pac+" + PacServer.Url("/proxy.pac"));
    }

    LoopbackProxy Proxy{ProxyKind::Http};
    LoopbackHttpServer PacServer;
    test::ScopedSystemProxy Direct;
    test::ScopedEnvironment Environment;
};

TEST_F(PacFileTest, EachUrlGoesWhereTheFileSends)
{
    std::string chosen;
    ASSERT_TRUE(SystemProxyFor("http://checker.invalid/check/socks", chosen));
    EXPECT_EQ(chosen, "http://127.0.0.1:" + std::to_string(Proxy.Port()))
        << "libproxy did not run the PAC file: is libproxy1-plugin-webkit installed (scripts/setup)?";
    ASSERT_TRUE(SystemProxyFor("http://direct.invalid/", chosen));
    EXPECT_EQ(chosen, "");
    EXPECT_GE(PacServer.RequestCount(), 1u);
}

TEST_F(PacFileTest, RequestsTravelThroughTheProxyTheFileNames)
{
    // The test proxy refuses every host but loopback, so the request ends at the proxy with
    // its refusal page, and nothing leaves this machine.
    const auto answer = FetchPreconfigured("http://checker.invalid/tollmarsh.cfg");
    ASSERT_TRUE(answer) << "no answer: the request did not reach the proxy";
    EXPECT_EQ(answer->Status, 403) << answer->Body;
    EXPECT_NE(Proxy.Log().find("checker.invalid"), std::string::npos) << Proxy.Log();
}

} // namespace
} // namespace tollmarsh
