#pragma once

#include <string>
#include <string_view>

#include "platform/Secret.h"

/// A proxy address as users write it ("http://CORP%5Calice:pa%24s@proxy.corp:3128",
/// "proxy.corp:3128", "socks5://[::1]:1080"), taken apart once: the user information is
/// percent-decoded exactly once here and never decoded again. Pure functions; any thread.
namespace tollmarsh
{

/// Why an address does not parse.
enum class MTProxyAddressError
{
    None,
    /// A character of the user name or password is not %-escaped ('/', '?', '#', '@', a '%' not
    /// followed by two hexadecimal digits, an escaped NUL).
    UserInfoNeedsEscaping,
    /// A scheme other than http, https, socks, socks4, socks4a, socks5, socks5h.
    UnknownScheme,
    /// No host, or a host with characters no host name has, or a bad IPv6 literal.
    BadHost,
    /// A port that is not a number from 1 to 65535.
    BadPort,
};

/// One proxy address taken apart. Movable, not copyable (the password is an MTSecret).
struct MTProxyAddress
{
    /// Lower case: "http", "https", "socks4", "socks4a", "socks5", "socks5h" ("socks" is read as
    /// SOCKS 5, an address without a scheme as http).
    std::string Scheme = "http";
    /// Lower case; an IPv6 address in brackets ("[::1]").
    std::string Host;
    /// As written, else the HTTP library's default for the scheme: 1080, or 443 for https.
    int Port = 1080;
    /// Whether the address carried user information (an '@'), even an empty one.
    bool HasCredentials = false;
    /// Decoded once: "CORP%5Calice" is "CORP\alice".
    std::string User;
    MTSecret Password;

    bool Http() const { return Scheme == "http" || Scheme == "https"; }
    bool Tls() const { return Scheme == "https"; }
    /// "host:port", the only way messages name a proxy.
    std::string HostPort() const;
    /// "scheme://host:port", without user information.
    std::string Url() const;
};

/// Takes `text` apart into `address`. False with `error` set when it does not parse; `address`
/// is then unspecified. Blanks around the text are ignored; an address without "://" is http.
/// Anything after the host and port ("/", a path) is ignored unless it holds an '@', which
/// shows user information with an unescaped '/', '?' or '#'.
bool ParseProxyAddress(std::string_view text, MTProxyAddress& address, MTProxyAddressError& error);

/// A proxy address that may not parse, for messages: nothing up to its last '@' (user
/// information may hide there however the address is broken), control characters removed.
/// Example: "http://alice:4711/Geheim@proxy:3128" gives "proxy:3128".
std::string ProxyAddressForDisplay(std::string_view text);

/// What is wrong, as the end of a sentence: "a character of the user name or password needs
/// %-escaping", "the port is not a number from 1 to 65535"…
std::string ProxyAddressErrorText(MTProxyAddressError error);

/// Appends `bytes` to `out` with every byte but letters, digits and "-._~" written as %XX.
void PercentEncode(std::string_view bytes, MTSecret& out);

/// The address the HTTP library is given: "scheme://user:password@host:port" with the user
/// name and password percent-encoded once more (the library decodes them once), or Url()
/// without user information when `withCredentials` is false.
MTSecret LibraryProxyUrl(const MTProxyAddress& address, std::string_view user, std::string_view password,
                         bool withCredentials);

} // namespace tollmarsh
