#include "platform/ProxyEnvironment.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include "foundation/AsciiText.h"

namespace tollmarsh
{

namespace
{

std::string_view WithoutBrackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// The host as an address: 4 or 16 bytes in `bytes`, the count returned; 0 for a name.
int AddressBytes(std::string_view text, unsigned char (&bytes)[16])
{
    if (text.empty() || text.size() > 64)
        return 0;
    const std::string copy(text);
    if (inet_pton(AF_INET, copy.c_str(), bytes) == 1)
        return 4;
    if (inet_pton(AF_INET6, copy.c_str(), bytes) == 1)
        return 16;
    return 0;
}

bool SameNetwork(const unsigned char* a, const unsigned char* b, int bits)
{
    const int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0)
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool EntryMatches(std::string_view entry, std::string_view host, int port)
{
    // The port first: "[v6]:port", "name:port", "v4:port"; a bare IPv6 address has several
    // colons and no port.
    std::string_view target = entry;
    if (!target.empty() && target.front() == '[')
    {
        const std::size_t close = target.find(']');
        if (close == std::string_view::npos)
            return false;
        std::string_view after = target.substr(close + 1);
        target = target.substr(1, close - 1);
        if (!after.empty())
        {
            if (after.front() != ':' || after.substr(1) != std::to_string(port))
                return false;
        }
        // A network length may stand inside or after the brackets.
    }
    else if (std::count(target.begin(), target.end(), ':') == 1)
    {
        const std::size_t colon = target.find(':');
        if (target.substr(colon + 1) != std::to_string(port))
            return false;
        target = target.substr(0, colon);
    }
    if (target.empty())
        return false;

    unsigned char hostBytes[16] = {};
    const int hostLength = AddressBytes(host, hostBytes);
    const std::size_t slash = target.find('/');
    std::string_view network = target.substr(0, slash);
    unsigned char entryBytes[16] = {};
    const int entryLength = AddressBytes(network, entryBytes);
    if (entryLength != 0 || slash != std::string_view::npos)
    {
        if (entryLength == 0 || entryLength != hostLength)
            return false;
        int bits = entryLength * 8;
        if (slash != std::string_view::npos)
        {
            const std::string_view digits = target.substr(slash + 1);
            if (digits.empty() || digits.size() > 3 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            bits = std::stoi(std::string(digits));
            if (bits > entryLength * 8)
                return false;
        }
        return SameNetwork(hostBytes, entryBytes, bits);
    }
    if (hostLength != 0)
        return false;

    // Names: the entry's leading dot and both final dots do not count.
    std::string_view name = target;
    if (name.front() == '.')
        name.remove_prefix(1);
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (name.empty() || name.size() > host.size())
        return false;
    if (name.size() == host.size())
        return EqualsNoCase(name, host);
    return host[host.size() - name.size() - 1] == '.' && EqualsNoCase(host.substr(host.size() - name.size()), name);
}

std::string_view Value(const MTEnvironmentLookup& lookup, const char* name)
{
    const char* value = lookup(name);
    return value ? std::string_view(value) : std::string_view();
}

} // namespace

bool NoProxyMatches(std::string_view list, std::string_view host, int port)
{
    host = WithoutBrackets(host);
    std::size_t at = 0;
    while (at < list.size())
    {
        const std::size_t start = list.find_first_not_of(", \t", at);
        if (start == std::string_view::npos)
            break;
        const std::size_t end = std::min(list.find_first_of(", \t", start), list.size());
        const std::string_view entry = list.substr(start, end - start);
        if (entry == "*" || EntryMatches(entry, host, port))
            return true;
        at = end;
    }
    return false;
}

MTEnvironmentProxy EnvironmentProxyFor(std::string_view scheme, std::string_view host, int port,
                                       const MTEnvironmentLookup& lookup)
{
    MTEnvironmentProxy result;
    // Upper-case HTTP_PROXY is not read for http: under CGI it is the client's "Proxy:" header.
    const char* const httpNames[] = {"http_proxy", nullptr};
    const char* const httpsNames[] = {"https_proxy", "HTTPS_PROXY", nullptr};
    const char* const allNames[] = {"all_proxy", "ALL_PROXY", nullptr};
    for (const char* const* names : {scheme == "https" ? httpsNames : httpNames, allNames})
    {
        for (const char* const* name = names; *name; ++name)
        {
            const std::string_view value = Value(lookup, *name);
            if (value.empty())
                continue;
            if (value.substr(0, 4) == "pac+")
                return result;
            result.Decides = true;
            std::string_view noProxy = Value(lookup, "no_proxy");
            if (noProxy.empty())
                noProxy = Value(lookup, "NO_PROXY");
            if (NoProxyMatches(noProxy, host, port))
                return result;
            result.Proxy.assign(value);
            result.Variable = *name;
            return result;
        }
    }
    return result;
}

} // namespace tollmarsh
