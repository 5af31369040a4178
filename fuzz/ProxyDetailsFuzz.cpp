// Feeds arbitrary answer pages to the reading of a checking answer's details, then writes what
// was read as JSON and CSV: whatever a service (or whoever stands in for it) sends, the values
// kept stay within their forms and the JSON stays valid UTF-8 without raw control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/ProxyDetails.h"
#include "run/GoodProxy.h"

namespace
{

using namespace tollmarsh;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// The lead byte sets the sequence length, and each following byte must have the form 10xxxxxx. For
// example, C3 A9 passes, while C0 80 fails because C0 is given no length.
bool ValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        // A sequence cut off by the end of the text fails.
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
        {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view page(reinterpret_cast<const char*>(data), size);
    const MTProxyDetails details = ParseProxyDetails(page);
    // At most 16 legs may be read from any page.
    Require(details.size() <= 16);
    std::vector<MTGoodProxy> rows;
    for (const MTLegDetails& leg : details)
    {
        const MTProxyFlags f = leg.Flags;
        // Only six flag combinations may come out of parsing.
        Require(f == pfHttp || f == (pfHttp | pfAnonymous) || f == (pfHttp | pfHighAnonymous) || f == pfHttps ||
                f == pfSocks4 || f == pfSocks5);
        Require(!leg.LatencyMs || (*leg.LatencyMs >= 0 && *leg.LatencyMs < 1000000000));
        Require(leg.Country.empty() ||
                (leg.Country.size() == 2 && leg.Country[0] >= 'A' && leg.Country[0] <= 'Z' && leg.Country[1] >= 'A' &&
                 leg.Country[1] <= 'Z'));
        // The exit address may hold at most 45 characters, all of them hex digits, dots or colons.
        Require(leg.ExitAddress.size() <= 45 && leg.ExitAddress.find_first_not_of("0123456789abcdefABCDEF.:") ==
                                                    std::string::npos);
        Require(leg.AsName.size() <= 256 && ValidUtf8(leg.AsName));
        // Bytes from 0x80 upward pass this check; UTF-8 validity is checked separately above.
        for (char c : leg.AsName)
            Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        for (const char* tag : {"@EliteHTTPS", "@HTTP", "@HTTPS", "@SOCKS4", "@SOCKS5"})
        {
            // Each tag for which DetailsForTag finds details adds a row with a fixed address.
            if (const MTLegDetails* chosen = DetailsForTag(details, tag))
                rows.push_back(MakeGoodProxy("127.0.0.1:8080", tag, chosen, 0));
        }
    }
    for (const std::string& line : RenderGoodProxies(rows, MTOutputFormat::Json, "http"))
    {
        Require(ValidUtf8(line));
        // No byte below 0x20 is allowed, so any line breaks or tabs in the values must come out
        // escaped in the JSON.
        for (char c : line)
            Require(static_cast<unsigned char>(c) >= 0x20);
    }
    // CSV is rendered only to run it; its output is not checked.
    RenderGoodProxies(rows, MTOutputFormat::Csv, "http");
    return 0;
}
