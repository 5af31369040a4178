#include "platform/ProxyAddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <netinet/in.h>

#include "foundation/AsciiText.h"
#include "platform/ProxyText.h"

namespace tollmarsh
{

namespace
{

std::string LowerText(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
    return lower;
}

// Percent-decodes `text` into `out`; false for a '%' without two hexadecimal digits or a NUL,
// escaped or not, which no user name or password holds.
template <class Out> bool Decode(std::string_view text, Out& out)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char c = text[i];
        if (c == '\0')
            return false;
        if (c == '%')
        {
            if (i + 2 >= text.size())
                return false;
            const int high = HexDigitValue(text[i + 1]);
            const int low = HexDigitValue(text[i + 2]);
            if (high < 0 || low < 0 || (high == 0 && low == 0))
                return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        out.Append(std::string_view(&c, 1));
    }
    return true;
}

struct StringSink
{
    std::string& Text;
    void Append(std::string_view bytes) { Text.append(bytes); }
};

bool ValidHostName(std::string_view host)
{
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

} // namespace

std::string MTProxyAddress::HostPort() const
{
    return Host + ":" + std::to_string(Port);
}

std::string MTProxyAddress::Url() const
{
    return Scheme + "://" + HostPort();
}

bool ParseProxyAddress(std::string_view text, MTProxyAddress& address, MTProxyAddressError& error)
{
    error = MTProxyAddressError::None;
    address = MTProxyAddress();
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
    {
        error = MTProxyAddressError::BadHost;
        return false;
    }
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);

    const std::size_t schemeEnd = text.find("://");
    // A ':' before "://" with no '/' or '@' between could only be a scheme; anything else (an
    // '@' or a '/' in front) means there is no scheme and the "://" lies further in.
    if (schemeEnd != std::string_view::npos && text.substr(0, schemeEnd).find_first_of("/@?#") ==
                                                   std::string_view::npos)
    {
        const std::string scheme = LowerText(text.substr(0, schemeEnd));
        static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                                     "socks4a", "socks5", "socks5h"};
        if (scheme == "socks")
            address.Scheme = "socks5";
        else if (std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end())
            address.Scheme = scheme;
        else
        {
            error = MTProxyAddressError::UnknownScheme;
            return false;
        }
        text.remove_prefix(schemeEnd + 3);
    }
    address.Port = address.Scheme == "https" ? 443 : 1080;

    const std::size_t authorityEnd = std::min(text.find_first_of("/?#"), text.size());
    std::string_view authority = text.substr(0, authorityEnd);
    if (text.substr(authorityEnd).find('@') != std::string_view::npos)
    {
        error = MTProxyAddressError::UserInfoNeedsEscaping;
        return false;
    }

    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
    {
        address.HasCredentials = true;
        const std::string_view userInfo = authority.substr(0, at);
        const std::size_t colon = userInfo.find(':');
        StringSink user{address.User};
        if (!Decode(userInfo.substr(0, colon), user) ||
            (colon != std::string_view::npos && !Decode(userInfo.substr(colon + 1), address.Password)))
        {
            error = MTProxyAddressError::UserInfoNeedsEscaping;
            return false;
        }
        authority.remove_prefix(at + 1);
    }

    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[')
    {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
        {
            error = MTProxyAddressError::BadHost;
            return false;
        }
        const std::string literal(host.substr(1, close - 1));
        in6_addr bytes{};
        if (inet_pton(AF_INET6, literal.c_str(), &bytes) != 1)
        {
            error = MTProxyAddressError::BadHost;
            return false;
        }
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':')
        {
            error = MTProxyAddressError::BadPort;
            return false;
        }
        port = after.empty() ? after : after.substr(1);
        host = host.substr(0, close + 1);
        address.Host = LowerText(host);
    }
    else
    {
        const std::size_t colon = host.find(':');
        if (colon != std::string_view::npos)
        {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        address.Host = LowerText(host);
        if (!ValidHostName(address.Host))
        {
            error = MTProxyAddressError::BadHost;
            return false;
        }
    }
    if (!port.empty())
    {
        int number = 0;
        for (const char c : port)
        {
            if (c < '0' || c > '9' || number > 65535)
            {
                error = MTProxyAddressError::BadPort;
                return false;
            }
            number = number * 10 + (c - '0');
        }
        if (number < 1 || number > 65535)
        {
            error = MTProxyAddressError::BadPort;
            return false;
        }
        address.Port = number;
    }
    return true;
}

std::string ProxyAddressForDisplay(std::string_view text)
{
    const std::size_t at = text.rfind('@');
    if (at != std::string_view::npos)
        text.remove_prefix(at + 1);
    return CleanNetworkText(text);
}

std::string ProxyAddressErrorText(MTProxyAddressError error)
{
    switch (error)
    {
    case MTProxyAddressError::None:
        break;
    case MTProxyAddressError::UserInfoNeedsEscaping:
        return "a character of the user name or password needs %-escaping";
    case MTProxyAddressError::UnknownScheme:
        return "its scheme is none of http, https, socks4, socks4a, socks5, socks5h";
    case MTProxyAddressError::BadHost:
        return "it names no valid host";
    case MTProxyAddressError::BadPort:
        return "the port is not a number from 1 to 65535";
    }
    return std::string();
}

void PercentEncode(std::string_view bytes, MTSecret& out)
{
    for (const char c : bytes)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            out.Append(std::string_view(&c, 1));
        else
        {
            const auto byte = static_cast<unsigned char>(c);
            const char escaped[3] = {'%', kHexDigitsUpper[byte >> 4], kHexDigitsUpper[byte & 15]};
            out.Append(std::string_view(escaped, 3));
        }
    }
}

MTSecret LibraryProxyUrl(const MTProxyAddress& address, std::string_view user, std::string_view password,
                         bool withCredentials)
{
    MTSecret url;
    url.Append(address.Scheme);
    url.Append("://");
    if (withCredentials)
    {
        PercentEncode(user, url);
        url.Append(":");
        PercentEncode(password, url);
        url.Append("@");
    }
    url.Append(address.HostPort());
    return url;
}

} // namespace tollmarsh
