/*
 * Decides how much a proxy reveals about its client from the headers the judge received.
 * AddressTokens cuts each header value into pieces, and StripToken takes off key prefixes, quotes,
 * brackets and ports so that ParseIpAddress can read what is left. ClassifyJudgeRequest passes
 * over the service's own headers and returns Transparent at the first token equal to an own
 * address. Otherwise it returns Anonymous when any header outside the connection-handling set was
 * seen, and HighAnonymous when none was.
 */
#include "service/JudgeClassify.h"

#include <algorithm>

#include "foundation/AsciiText.h"

namespace tollmarsh
{

namespace
{

// Headers a proxy may add or change to manage its connections; they say nothing about
// who is behind it.
constexpr const char* kConnectionHeaders[] = {"connection",     "keep-alive", "te",
                                              "cache-control",  "pragma",     "accept-encoding",
                                              "content-length", "upgrade"};

// The steps run in a fixed order: the key prefix goes first, then the quotes, then the brackets.
// So "for=\"[::1]:80\"" becomes [::1]:80 and then ::1. A '[' with no ']' gives an empty string.
std::string StripToken(std::string token)
{
    // key=value (Forwarded: for=…, by=…)
    const auto eq = token.find('=');
    if (eq != std::string::npos)
        token = token.substr(eq + 1);
    token.erase(std::remove(token.begin(), token.end(), '"'), token.end());
    if (!token.empty() && token.front() == '[')
    {
        const auto close = token.find(']');
        return close == std::string::npos ? std::string() : token.substr(1, close - 1);
    }
    // a.b.c.d:port; a bare IPv6 address has more than one colon and no port
    const auto colon = token.find(':');
    if (colon != std::string::npos && token.find(':', colon + 1) == std::string::npos)
        token = token.substr(0, colon);
    return token;
}

} // namespace

const std::vector<std::string>& ServiceSentHeaders()
{
    static const std::vector<std::string> sent = {"Host", "User-Agent", "Accept"};
    return sent;
}

std::vector<MTIpAddress> AddressTokens(const std::string& value)
{
    std::vector<MTIpAddress> out;
    std::size_t start = 0;
    // Each pass takes the text up to the next separator. Separators side by side give empty
    // pieces, which are skipped, and the break on npos ends the loop after the last piece.
    while (start <= value.size())
    {
        const auto end = value.find_first_of(",; \t", start);
        const std::string piece =
            value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Pieces longer than 128 characters are dropped without parsing.
        if (!piece.empty() && piece.size() <= 128)
        {
            if (const auto address = ParseIpAddress(StripToken(piece)))
                out.push_back(UnwrapIpAddress(*address));
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

MTAnonymity ClassifyJudgeRequest(const std::vector<MTHeader>& received, const std::vector<std::string>& sent,
                                 const std::vector<MTIpAddress>& ownAddresses)
{
    // Own addresses and tokens both pass through UnwrapIpAddress, so they are compared in the same
    // form.
    std::vector<MTIpAddress> own;
    for (const MTIpAddress& a : ownAddresses)
        own.push_back(UnwrapIpAddress(a));

    bool revealsProxy = false;
    for (const auto& [rawName, value] : received)
    {
        const std::string name = AsciiLowerStr(rawName);
        // The service's own headers (Host names the judge, which may be an own address).
        const bool ours =
            std::any_of(sent.begin(), sent.end(), [&](const std::string& s) { return AsciiLowerStr(s) == name; });
        if (ours)
            continue;
        // Connection-handling headers are searched for addresses too, because this test runs
        // before the connection test. A match returns Transparent even when an earlier header
        // already set revealsProxy.
        for (const MTIpAddress& token : AddressTokens(value))
        {
            if (std::find(own.begin(), own.end(), token) != own.end())
                return MTAnonymity::Transparent;
        }
        const bool connection = std::any_of(std::begin(kConnectionHeaders), std::end(kConnectionHeaders),
                                            [&](const char* c) { return name == c; });
        if (!connection)
            revealsProxy = true;
    }
    // An empty `received` gives HighAnonymous.
    return revealsProxy ? MTAnonymity::Anonymous : MTAnonymity::HighAnonymous;
}

} // namespace tollmarsh
