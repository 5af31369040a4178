#pragma once

#include <functional>
#include <string>
#include <string_view>

/// The proxy environment variables read the way the command-line HTTP tools read them, so that
/// a shell set up for them sends the window, the command line and the news view the same way.
/// Pure functions over a lookup of variables; any thread.
namespace tollmarsh
{

/// Looks an environment variable up: its value, or null when it is not set.
using MTEnvironmentLookup = std::function<const char*(const char* name)>;

/// What the environment says for one URL.
struct MTEnvironmentProxy
{
    /// False when no variable applies (the desktop settings decide then); true when the
    /// environment decides: Proxy is the address to use, or empty for a direct connection.
    bool Decides = false;
    /// The proxy address as written in the variable (it may hold user information).
    std::string Proxy;
    /// The variable it came from ("http_proxy"); empty for a direct connection.
    std::string Variable;
};

/// The proxy for a URL of `scheme` ("http" or "https") at `host` (an IPv6 literal with or
/// without brackets) and `port`: http_proxy (lower case only) for http, https_proxy or
/// HTTPS_PROXY for https, else all_proxy or ALL_PROXY; empty values count as unset. A host that
/// no_proxy (or NO_PROXY) covers is reached directly. A "pac+" address is left to the desktop
/// settings' reader, which runs PAC files (Decides false).
MTEnvironmentProxy EnvironmentProxyFor(std::string_view scheme, std::string_view host, int port,
                                       const MTEnvironmentLookup& lookup);

/// Whether the no_proxy list `list` covers `host` at `port`. Entries are separated by commas
/// or blanks: "*" covers everything; a name covers itself and every name under it, with or
/// without a leading dot ("corp.test" and ".corp.test" cover "x.corp.test"), letter case and a
/// final dot ignored; an IPv4 or IPv6 address covers itself, with "/bits" a whole network;
/// "entry:port" (an IPv6 address in brackets: "[::1]:8080") only that port.
bool NoProxyMatches(std::string_view list, std::string_view host, int port);

} // namespace tollmarsh
