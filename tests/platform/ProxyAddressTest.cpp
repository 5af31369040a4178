// Proxy addresses as users write them: decoded once, without a scheme, with IPv6 literals, and
// broken ones named without anything that could be part of a password.

#include <string>

#include <gtest/gtest.h>

#include "platform/ProxyAddress.h"
#include "platform/ProxyFailure.h"

namespace tollmarsh
{
namespace
{

TEST(ProxyAddressTest, AddressesTakenApart)
{
    struct Case
    {
        const char* Text;
        const char* Url;
        bool Credentials;
        const char* User;
        std::string Password;
    };
    const Case cases[] = {
        {"http://alice:rd%2520@proxy:3128", "http://proxy:3128", true, "alice", "rd%20"},
        {"proxy.corp:3128", "http://proxy.corp:3128", false, "", ""},
        {"  PROXY.Corp:3128/ ", "http://proxy.corp:3128", false, "", ""},
        {"CORP%5Calice:p%40ss%3Aw%2Fd%3F%23%25@proxy.corp:3128", "http://proxy.corp:3128", true, "CORP\\alice",
         "p@ss:w/d?#%"},
        {"http://b%C3%BCro:gr%C3%BC%C3%9F%20dich@[::1]:3128", "http://[::1]:3128", true, "b\xC3\xBCro",
         "gr\xC3\xBC\xC3\x9F dich"},
        {"https://u:@proxy", "https://proxy:443", true, "u", ""},
        {"socks://10.0.0.1:1080", "socks5://10.0.0.1:1080", false, "", ""},
        {"HTTP://proxy", "http://proxy:1080", false, "", ""},
        {"http://a:b:c@proxy:8080", "http://proxy:8080", true, "a", "b:c"},
        {"http://user name:pass word@proxy:8080", "http://proxy:8080", true, "user name", "pass word"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Text);
        MTProxyAddress address;
        MTProxyAddressError error = MTProxyAddressError::None;
        ASSERT_TRUE(ParseProxyAddress(c.Text, address, error)) << ProxyAddressErrorText(error);
        EXPECT_EQ(address.Url(), c.Url);
        EXPECT_EQ(address.HasCredentials, c.Credentials);
        EXPECT_EQ(address.User, c.User);
        EXPECT_EQ(address.Password.View(), c.Password);
    }
}

TEST(ProxyAddressTest, BrokenAddressesAreRefusedAndNamedWithoutUserInformation)
{
    struct Case
    {
        const char* Text;
        MTProxyAddressError Error;
        const char* Shown;
    };
    const Case cases[] = {
        {"http://alice:4711/Geheim@proxy:3128", MTProxyAddressError::UserInfoNeedsEscaping, "proxy:3128"},
        {"http://alice:ge#heim@proxy:3128", MTProxyAddressError::UserInfoNeedsEscaping, "proxy:3128"},
        {"http://alice:g?h@proxy:3128", MTProxyAddressError::UserInfoNeedsEscaping, "proxy:3128"},
        {"http://alice:100%@proxy:3128", MTProxyAddressError::UserInfoNeedsEscaping, "proxy:3128"},
        {"http://alice:a%00b@proxy:3128", MTProxyAddressError::UserInfoNeedsEscaping, "proxy:3128"},
        {"http://proxy:65536", MTProxyAddressError::BadPort, "http://proxy:65536"},
        {"http://proxy:0", MTProxyAddressError::BadPort, "http://proxy:0"},
        {"http://proxy:31x", MTProxyAddressError::BadPort, "http://proxy:31x"},
        {"http://u:secret@[::1", MTProxyAddressError::BadHost, "[::1"},
        {"http://u:secret@[fe80::zz]:3128", MTProxyAddressError::BadHost, "[fe80::zz]:3128"},
        {"ftp://u:secret@proxy:21", MTProxyAddressError::UnknownScheme, "proxy:21"},
        {"http://u:secret@:3128", MTProxyAddressError::BadHost, ":3128"},
        {"http://u:s\x1b]0;x\x07@pro\x1b[2Jxy", MTProxyAddressError::BadHost, "proxy"},
        {"", MTProxyAddressError::BadHost, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Text);
        MTProxyAddress address;
        MTProxyAddressError error = MTProxyAddressError::None;
        EXPECT_FALSE(ParseProxyAddress(c.Text, address, error));
        EXPECT_EQ(error, c.Error);
        EXPECT_EQ(ProxyAddressForDisplay(c.Text), c.Shown);
    }
    MTProxyFailure failure;
    failure.Kind = MTProxyFailureKind::BadAddress;
    failure.Source = "http_proxy";
    failure.Proxy = ProxyAddressForDisplay("http://alice:4711/Geheim@proxy:3128");
    failure.Detail = ProxyAddressErrorText(MTProxyAddressError::UserInfoNeedsEscaping);
    EXPECT_EQ(ProxyFailureLine(failure), "The proxy address in http_proxy (proxy:3128) does not parse: a "
                                         "character of the user name or password needs %-escaping.");
}

TEST(ProxyAddressTest, EveryByteSurvivesTheRoundTripThroughTheLibraryAddress)
{
    std::string password;
    for (int c = 1; c < 256; ++c)
        password += static_cast<char>(c);
    MTProxyAddress address;
    MTProxyAddressError error = MTProxyAddressError::None;
    ASSERT_TRUE(ParseProxyAddress("proxy:3128", address, error));
    const MTSecret url = LibraryProxyUrl(address, "CORP\\a@b%", password, true);
    // Only unreserved characters stay as they are, so the library's one decoding gives the bytes.
    const std::string_view text = url.View();
    EXPECT_EQ(text.substr(0, 7), "http://");
    EXPECT_EQ(text.substr(text.size() - 11), "@proxy:3128");
    MTProxyAddress back;
    ASSERT_TRUE(ParseProxyAddress(text, back, error)) << ProxyAddressErrorText(error);
    EXPECT_EQ(back.User, "CORP\\a@b%");
    EXPECT_EQ(back.Password.View(), password);
    EXPECT_EQ(LibraryProxyUrl(address, "u", "p", false).View(), "http://proxy:3128");
}

} // namespace
} // namespace tollmarsh
