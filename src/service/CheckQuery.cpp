#include "service/CheckQuery.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdlib>

#include "foundation/AsciiText.h"

namespace tollmarsh
{

namespace
{

constexpr const char* kTypeNames[] = {"http",  "socks",       "socks4",      "socks5",
                                      "https", "emailsocks4", "emailsocks5", "emailhttps"};

bool IsHostNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// A timeout text as the program or a person writes it: "20", "7.5", " 3"; NaN and text give
// the default, infinities and huge numbers clamp.
int ParseTimeout(const std::optional<std::string>& text)
{
    if (!text || text->empty() || text->size() > 64)
        return kDefaultCheckTimeout;
    // Decimal only: strtod would also read hexadecimal ("0x10").
    if (text->find_first_of("xXpP") != std::string::npos)
        return kDefaultCheckTimeout;
    const char* begin = text->c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || std::isnan(value))
        return kDefaultCheckTimeout;
    if (value < kMinCheckTimeout)
        return kMinCheckTimeout;
    if (value > kMaxCheckTimeout)
        return kMaxCheckTimeout;
    return static_cast<int>(value);
}

// Lists write dotted quads with leading zeros ("192.168.001.010"); people mean decimal, while
// the system's resolver would read such parts as octal. Gives the canonical decimal spelling,
// or the text unchanged when it is not four decimal parts of 0-255.
std::string CanonicalDottedQuad(const std::string& host)
{
    std::string out;
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part)
    {
        const auto end = part < 3 ? host.find('.', start) : host.size();
        if (end == std::string::npos || end == start || end - start > 3)
            return host;
        int value = 0;
        for (std::size_t i = start; i < end; ++i)
        {
            if (host[i] < '0' || host[i] > '9')
                return host;
            value = value * 10 + (host[i] - '0');
        }
        if (value > 255)
            return host;
        out += (part > 0 ? "." : "") + std::to_string(value);
        start = end + 1;
    }
    return out;
}

} // namespace

const char* ProxyTypeName(MTProxyType type)
{
    return kTypeNames[static_cast<int>(type)];
}

std::optional<MTProxyType> ProxyTypeFromName(std::string_view name)
{
    for (MTProxyType type : kAllProxyTypes)
    {
        if (name == ProxyTypeName(type))
            return type;
    }
    return std::nullopt;
}

bool IsMailType(MTProxyType type)
{
    return type == MTProxyType::EmailSocks4 || type == MTProxyType::EmailSocks5 ||
           type == MTProxyType::EmailHttps;
}

std::string PercentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '+')
            out += ' ';
        else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0)
        {
            out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        }
        else
            out += c;
    }
    return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name)
{
    while (!query.empty())
    {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (PercentDecode(pair.substr(0, eq)) != name)
            continue;
        return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

MTCheckQuery ParseCheckQuery(std::string_view query)
{
    MTCheckQuery result;
    result.TimeoutSeconds = ParseTimeout(QueryValue(query, "timeout"));

    std::string host = QueryValue(query, "proxy").value_or(std::string());
    for (char& c : host)
        c = AsciiLower(c);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    bool hostOk = !host.empty() && host.size() <= 253;
    if (hostOk && host.find(':') != std::string::npos)
    {
        // Only an address's own characters: inet_pton would stop at a NUL and let the bytes
        // behind it into the host that the answer page shows.
        unsigned char buffer[16];
        hostOk = host.find_first_not_of("0123456789abcdef:.") == std::string::npos &&
                 inet_pton(AF_INET6, host.c_str(), buffer) == 1;
    }
    else
    {
        for (char c : host)
            hostOk = hostOk && IsHostNameChar(c);
        hostOk = hostOk && host.front() != '-' && host.front() != '.';
    }

    const std::string port = QueryValue(query, "port").value_or(std::string());
    long portValue = 0;
    bool portOk = !port.empty() && port.size() <= 5;
    for (char c : port)
    {
        portOk = portOk && c >= '0' && c <= '9';
        if (portOk)
            portValue = portValue * 10 + (c - '0');
    }
    portOk = portOk && portValue >= 1 && portValue <= 65535;

    if (!hostOk)
        result.Problem = "the request names no valid proxy host";
    else if (!portOk)
        result.Problem = "the request names no valid port (1-65535)";
    else
    {
        result.Host = CanonicalDottedQuad(host);
        result.Port = static_cast<int>(portValue);
    }
    return result;
}

MTRequestTarget SplitTarget(std::string_view target)
{
    // Some proxies pass the absolute form on to the server; the path is what counts.
    if (target.rfind("http://", 0) == 0)
    {
        const auto slash = target.find_first_of("/?", 7);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const auto mark = target.find('?');
    if (mark == std::string_view::npos)
        return {target, std::string_view()};
    return {target.substr(0, mark), target.substr(mark + 1)};
}

} // namespace tollmarsh
