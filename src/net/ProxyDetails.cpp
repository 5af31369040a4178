/*
 * Extracts per-leg measurements from a checking answer. ParseProxyDetails finds the block between
 * the open tag and the first close tag after it and splits it into lines. It hands each
 * blank-separated key=value field of a "leg " line to ReadField, which percent-decodes the value
 * and keeps it only when it passes that field's check. DetailsForTag then returns the first parsed
 * leg whose flags include the class the tag stands for.
 */
#include "net/ProxyDetails.h"

#include "foundation/AsciiText.h"
#include "foundation/CheckAnswerFormat.h"

namespace tollmarsh
{

namespace
{

// Caps on what one answer can make the parser hold: legs kept, bytes of an AS name, and bytes of
// an exit address text.
constexpr std::size_t kMaxLegs = 16;
constexpr std::size_t kMaxAsName = 256;
constexpr std::size_t kMaxAddress = 45;

// The value with its %XX escapes undone; none when an escape is broken.
std::optional<std::string> Decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        // An escape needs two characters after the percent sign. For "a%4" the percent sits at i =
        // 1, and i + 2 = 3 equals the size, so the whole value is rejected instead of being kept
        // half-decoded.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = HexDigitValue(text[i + 1]);
        const int low = HexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Digits only, at most `maxDigits` of them.
std::optional<std::uint64_t> Number(std::string_view text, std::size_t maxDigits)
{
    // Bounding the digit count before the loop keeps the uint64 accumulator from overflowing: nine
    // digits stay below one billion, and ten stay below ten billion.
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Valid UTF-8 without control characters: a broken sequence becomes "?", a control character
// a blank; cut at a character boundary to at most kMaxAsName bytes.
std::string CleanText(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        if (b < 0x80)
            length = 1;
        else if (b >= 0xC2 && b <= 0xDF)
            length = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            length = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            length = 4;
        // A broken sequence is a lead byte whose sequence runs past the end, or a follower without
        // the 10xxxxxx pattern. Only one byte is skipped for it, so the next byte is judged on its
        // own. Example: "A\xC3" gives "A?".
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid && length >= 3)
        {
            // No overlong forms, no surrogates, nothing above U+10FFFF.
            const auto second = static_cast<unsigned char>(text[i + 1]);
            valid = !(b == 0xE0 && second < 0xA0) && !(b == 0xED && second >= 0xA0) &&
                    !(b == 0xF0 && second < 0x90) && !(b == 0xF4 && second >= 0x90);
        }
        std::string_view piece = valid ? text.substr(i, length) : std::string_view("?");
        if (valid && length == 1 && (b < 0x20 || b == 0x7F))
            piece = " ";
        // Stopping before a piece that does not fit keeps the cut on a character boundary; a
        // four-byte character arriving at 254 bytes ends the text at 254.
        if (out.size() + piece.size() > kMaxAsName)
            break;
        out += piece;
        i += valid ? length : 1;
    }
    return out;
}

bool IsAddressText(std::string_view text)
{
    // Only the characters and the length are checked: hex digits, dots and colons pass, and the
    // text is not parsed as an address.
    if (text.empty() || text.size() > kMaxAddress)
        return false;
    for (char c : text)
    {
        if (HexDigitValue(c) < 0 && c != '.' && c != ':')
            return false;
    }
    return true;
}

void ReadField(MTLegDetails& leg, std::string_view key, std::string_view raw)
{
    // A broken escape drops the value whatever its key. A key repeated on one line keeps the last
    // value that passes its check.
    const std::optional<std::string> value = Decode(raw);
    if (!value)
        return;
    const std::string& v = *value;
    if (key == "class")
        leg.Flags = LegClassFlags(v);
    else if (key == "latency_ms")
    {
        if (const auto n = Number(v, 9))
            leg.LatencyMs = static_cast<std::int64_t>(*n);
    }
    else if (key == "exit")
    {
        if (IsAddressText(v))
            leg.ExitAddress = v;
    }
    else if (key == "country")
    {
        const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
        if (v.size() == 2 && letter(v[0]) && letter(v[1]))
        {
            leg.Country = v;
            for (char& c : leg.Country)
                c = AsciiUpper(c);
        }
    }
    else if (key == "asn")
    {
        // Ten digits can exceed 32 bits, so the value is bounded before narrowing.
        if (const auto n = Number(v, 10); n && *n <= 0xFFFFFFFFULL)
            leg.Asn = static_cast<std::uint32_t>(*n);
    }
    else if (key == "as_name")
        leg.AsName = CleanText(v);
}

} // namespace

MTProxyDetails ParseProxyDetails(std::string_view page)
{
    MTProxyDetails details;
    const std::size_t open = page.find(kDetailsOpenTag);
    if (open == std::string_view::npos)
        return details;
    const std::size_t start = open + kDetailsOpenTag.size();
    const std::size_t close = page.find(kDetailsCloseTag, start);
    if (close == std::string_view::npos)
        return details;
    std::string_view block = page.substr(start, close - start);
    // Once 16 legs are kept, the remaining lines are not read.
    while (!block.empty() && details.size() < kMaxLegs)
    {
        const std::size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Fields are split on single blanks, so a double blank yields an empty field; it has no
        // "=" and is ignored.
        if (line.substr(0, 4) != "leg ")
            continue;
        line.remove_prefix(4);
        MTLegDetails leg;
        while (!line.empty())
        {
            const std::size_t blank = line.find(' ');
            const std::string_view field = line.substr(0, blank);
            line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
            const std::size_t eq = field.find('=');
            if (eq != std::string_view::npos)
                ReadField(leg, field.substr(0, eq), field.substr(eq + 1));
        }
        // A leg whose class gave no flags is dropped, even when its other fields parsed.
        if (leg.Flags != 0)
            details.push_back(std::move(leg));
    }
    return details;
}

const MTLegDetails* DetailsForTag(const MTProxyDetails& details, std::string_view tag)
{
    const auto find = [&details](MTProxyFlags flag) -> const MTLegDetails* {
        for (const MTLegDetails& leg : details)
        {
            if ((leg.Flags & flag) != 0)
                return &leg;
        }
        return nullptr;
    };
    // Any other tag is taken as the HTTP group: the first leg with pfHttp, else the first with
    // pfHttps.
    if (tag == "@SOCKS4")
        return find(pfSocks4);
    if (tag == "@SOCKS5")
        return find(pfSocks5);
    if (tag == "@HTTPS")
        return find(pfHttps);
    if (const MTLegDetails* get = find(pfHttp))
        return get;
    return find(pfHttps);
}

} // namespace tollmarsh
