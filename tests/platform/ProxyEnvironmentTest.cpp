// The proxy environment variables and no_proxy, read as the command-line HTTP tools read them.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/ProxyEnvironment.h"

namespace tollmarsh
{
namespace
{

TEST(ProxyEnvironmentTest, NoProxyEntriesCoverWhatTheToolsCover)
{
    struct Case
    {
        const char* List;
        const char* Host;
        int Port;
        bool Covered;
    };
    const Case cases[] = {
        {"corp.test", "x.corp.test", 80, true},
        {".corp.test", "x.corp.test", 80, true},
        {".corp.test", "corp.test", 80, true},
        {"corp.test", "corp.test.", 80, true},
        {"corp.test.", "X.CORP.TEST", 80, true},
        {"corp.test", "xcorp.test", 80, false},
        {"corp.test", "corp.test.evil", 80, false},
        {"x.corp.test", "corp.test", 80, false},
        {"*", "anything.example", 443, true},
        {"a.test, *.b", "c.test", 80, false},
        {"a.test ,b.test", "x.b.test", 80, true},
        {"a.test b.test", "b.test", 80, true},
        {"corp.test:8080", "x.corp.test", 8080, true},
        {"corp.test:8080", "x.corp.test", 80, false},
        {"10.0.0.0/8", "10.20.30.40", 80, true},
        {"10.0.0.0/8", "11.0.0.1", 80, false},
        {"192.168.1.0/25", "192.168.1.127", 80, true},
        {"192.168.1.0/25", "192.168.1.128", 80, false},
        {"192.168.1.7", "192.168.1.7", 80, true},
        {"192.168.1.7", "192.168.1.70", 80, false},
        {"192.168.1.7:3128", "192.168.1.7", 80, false},
        {"0.0.0.0/0", "8.8.8.8", 80, true},
        {"10.0.0.0/33", "10.0.0.1", 80, false},
        {"fd00::/8", "[fd12::1]", 80, true},
        {"fd00::/8", "fe80::1", 80, false},
        {"::1", "[::1]", 80, true},
        {"[2001:db8::1]:8080", "[2001:db8::1]", 8080, true},
        {"[2001:db8::1]:8080", "[2001:db8::1]", 80, false},
        {"2001:db8::/32", "10.0.0.1", 80, false},
        {"10.0.0.0/8", "ten.example", 80, false},
        {"", "corp.test", 80, false},
        {",,,", "corp.test", 80, false},
        {".", "corp.test", 80, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NoProxyMatches(c.List, c.Host, c.Port), c.Covered)
            << '"' << c.List << "\" for " << c.Host << ':' << c.Port;
}

TEST(ProxyEnvironmentTest, VariablesAreChosenAsTheToolsChooseThem)
{
    struct Case
    {
        std::map<std::string, std::string> Variables;
        const char* Scheme;
        bool Decides;
        const char* Proxy;
        const char* Variable;
    };
    const Case cases[] = {
        {{{"http_proxy", "proxy.corp:3128"}}, "http", true, "proxy.corp:3128", "http_proxy"},
        // Upper-case HTTP_PROXY is not read for http; all_proxy then is.
        {{{"HTTP_PROXY", "a:1"}, {"all_proxy", "b:2"}}, "http", true, "b:2", "all_proxy"},
        {{{"HTTP_PROXY", "a:1"}}, "http", false, "", ""},
        {{{"HTTPS_PROXY", "s:1"}, {"ALL_PROXY", "b:2"}}, "https", true, "s:1", "HTTPS_PROXY"},
        {{{"http_proxy", "h:1"}, {"ALL_PROXY", "b:2"}}, "https", true, "b:2", "ALL_PROXY"},
        {{{"http_proxy", ""}, {"all_proxy", "b:2"}}, "http", true, "b:2", "all_proxy"},
        {{{"http_proxy", "h:1"}, {"no_proxy", "corp.test"}}, "http", true, "", ""},
        {{{"http_proxy", "h:1"}, {"NO_PROXY", "*"}}, "http", true, "", ""},
        {{{"http_proxy", "pac+http://wpad/proxy.pac"}}, "http", false, "", ""},
        {{}, "http", false, "", ""},
    };
    for (const Case& c : cases)
    {
        const auto lookup = [&c](const char* name) -> const char* {
            const auto found = c.Variables.find(name);
            return found == c.Variables.end() ? nullptr : found->second.c_str();
        };
        const MTEnvironmentProxy result = EnvironmentProxyFor(c.Scheme, "x.corp.test", 80, lookup);
        SCOPED_TRACE(std::string(c.Scheme) + " " + c.Proxy);
        EXPECT_EQ(result.Decides, c.Decides);
        EXPECT_EQ(result.Proxy, c.Proxy);
        EXPECT_EQ(result.Variable, c.Variable);
    }
}

} // namespace
} // namespace tollmarsh
