#include "platform/ProxyText.h"

#include <array>

namespace tollmarsh
{

namespace
{

// The length of the UTF-8 sequence starting at `at` and its code point; 0 when the bytes there
// are not a well-formed sequence (overlong forms and surrogates included).
std::size_t Utf8Sequence(std::string_view text, std::size_t at, char32_t& codePoint)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80)
    {
        codePoint = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0)
    {
        length = 2;
        minimum = 0x80;
        codePoint = lead & 0x1F;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        length = 3;
        minimum = 0x800;
        codePoint = lead & 0x0F;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        length = 4;
        minimum = 0x10000;
        codePoint = lead & 0x07;
    }
    else
        return 0;
    if (text.size() - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// Where the escape sequence starting with ESC at `at` ends (one past its last byte).
std::size_t EscapeSequenceEnd(std::string_view text, std::size_t at)
{
    std::size_t i = at + 1;
    if (i >= text.size())
        return i;
    const char kind = text[i++];
    if (kind == '[')
    {
        // Parameters and intermediates up to the final byte 0x40-0x7E.
        while (i < text.size())
        {
            const auto c = static_cast<unsigned char>(text[i++]);
            if (c >= 0x40 && c <= 0x7E)
                break;
            if (c < 0x20 || c > 0x3F)
                break;
        }
        return i;
    }
    if (kind == ']' || kind == 'P' || kind == '^' || kind == '_' || kind == 'X')
    {
        // A string up to BEL or ESC \ (or the end of the text).
        while (i < text.size())
        {
            if (text[i] == '\a')
                return i + 1;
            if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\')
                return i + 2;
            ++i;
        }
        return i;
    }
    return i;
}

} // namespace

std::string CleanNetworkText(std::string_view text, std::size_t limit)
{
    std::string clean;
    clean.reserve(std::min(text.size(), limit + 4));
    bool blankPending = false;
    bool cut = false;
    for (std::size_t at = 0; at < text.size();)
    {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == 0x1B)
        {
            at = EscapeSequenceEnd(text, at);
            continue;
        }
        std::string_view piece;
        if (byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n')
        {
            blankPending = !clean.empty();
            ++at;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = Utf8Sequence(text, at, codePoint);
        if (length == 0)
            piece = "?";
        else if (codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint <= 0x9F))
        {
            at += length;
            continue;
        }
        else
            piece = text.substr(at, length);
        at += length == 0 ? 1 : length;
        if (clean.size() + (blankPending ? 1 : 0) + piece.size() > limit)
        {
            cut = true;
            break;
        }
        if (blankPending)
            clean += ' ';
        blankPending = false;
        clean.append(piece);
    }
    if (cut)
        clean += "...";
    return clean;
}

std::string KnownAuthScheme(std::string_view headerValue)
{
    static constexpr std::array<std::string_view, 6> kSchemes = {"Basic",    "Digest", "NTLM",
                                                                 "Negotiate", "Kerberos", "Bearer"};
    const std::size_t start = std::min(headerValue.find_first_not_of(" \t"), headerValue.size());
    std::string_view token = headerValue.substr(start);
    token = token.substr(0, token.find_first_of(" \t\r\n,"));
    for (const std::string_view scheme : kSchemes)
    {
        if (scheme.size() != token.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < scheme.size() && same; ++i)
        {
            const char a = scheme[i];
            const char b = token[i];
            same = (a | 0x20) == (b | 0x20);
        }
        if (same)
            return std::string(scheme);
    }
    return std::string();
}

} // namespace tollmarsh
