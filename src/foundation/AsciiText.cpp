/*
 * ASCII byte helpers for hex digits, letter case, trimming and JSON string escaping; none of them
 * changes a byte above 127.
 */
#include "foundation/AsciiText.h"

#include <algorithm>

namespace tollmarsh
{

namespace
{

// Bytes are removed from the front and then from the back. A text made only of trimmed bytes is
// already empty after the first loop.
template <class IsTrimmed> std::string_view TrimEnds(std::string_view text, IsTrimmed isTrimmed)
{
    while (!text.empty() && isTrimmed(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

// Examples: 'c' gives 12, 'F' gives 15, and 'G' gives -1.
int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char AsciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string AsciiLowerStr(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = AsciiLower(c);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    // The four-iterator form of equal returns false when the lengths differ, so "ab" and "abc"
    // never match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string_view TrimBlanks(std::string_view text)
{
    return TrimEnds(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string_view TrimControls(std::string_view text)
{
    // The cast to unsigned keeps bytes above 127 from reading as negative, so a byte such as 0xE9
    // is never trimmed.
    return TrimEnds(text, [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

void AppendJsonEscaped(std::string& out, char c)
{
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
    {
        out += '\\';
        out += c;
    }
    else if (b < 0x20)
    {
        out += "\\u00";
        out += kHexDigitsLower[b >> 4];
        out += kHexDigitsLower[b & 0x0F];
    }
    else
        out += c;
}

std::string JsonEscape(std::string_view text)
{
    std::string out;
    // The reserve covers text with nothing to escape; each escape grows the string further.
    out.reserve(text.size());
    for (char c : text)
        AppendJsonEscaped(out, c);
    return out;
}

} // namespace tollmarsh
