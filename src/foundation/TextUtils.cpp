#include "foundation/TextUtils.h"

#include <algorithm>
#include <array>



namespace tollmarsh
{

namespace
{

using Byte = unsigned char;

// The two 59-letter alphabets correspond position by position; the tables below are
// built from them once so that a case conversion is a single lookup.
constexpr std::string_view kUpperAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "\xC0\xC1\xC2\xC3\xC4\xC5\xA8\xC6\xC7\xC8\xC9\xCA\xCB\xCC\xCD\xCE\xCF"
                                            "\xD0\xD1\xD2\xD3\xD4\xD5\xD6\xD7\xD8\xD9\xDA\xDB\xDC\xDD\xDE\xDF";
constexpr std::string_view kLowerAlphabet = "abcdefghijklmnopqrstuvwxyz"
                                            "\xE0\xE1\xE2\xE3\xE4\xE5\xB8\xE6\xE7\xE8\xE9\xEA\xEB\xEC\xED\xEE\xEF"
                                            "\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF";
static_assert(kUpperAlphabet.size() == 59 && kLowerAlphabet.size() == 59);

using CaseTable = std::array<char, 256>;

constexpr CaseTable MakeCaseTable(std::string_view from, std::string_view to)
{
    CaseTable table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<char>(i);
    for (std::size_t i = 0; i < from.size(); ++i)
        table[static_cast<Byte>(from[i])] = to[i];
    return table;
}

constexpr CaseTable kToUpper = MakeCaseTable(kLowerAlphabet, kUpperAlphabet);
constexpr CaseTable kToLower = MakeCaseTable(kUpperAlphabet, kLowerAlphabet);

std::string MapBytes(std::string_view text, const CaseTable& table)
{
    std::string result(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        result[i] = table[static_cast<Byte>(text[i])];
    return result;
}

// Index of the first byte at or after `from` (0-based) that belongs to `delimiters`.
std::size_t FindFirstOf(std::string_view text, std::string_view delimiters, std::size_t from)
{
    if (delimiters.size() == 1)
        return text.find(delimiters.front(), from);
    return text.find_first_of(delimiters, from);
}

} // namespace

char UpperChar(char c)
{
    return kToUpper[static_cast<Byte>(c)];
}

char LowerChar(char c)
{
    return kToLower[static_cast<Byte>(c)];
}

std::string UpperStr(std::string_view text)
{
    return MapBytes(text, kToUpper);
}

std::string LowerStr(std::string_view text)
{
    return MapBytes(text, kToLower);
}

bool IsLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsNumber(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!IsDigit(c))
            return false;
    return true;
}

std::string CopyRange(std::string_view text, std::size_t from, std::size_t to)
{
    if (text.empty() || from > text.size())
        return {};
    if (to > text.size())
        to = text.size();
    if (to < from || from == 0)
        return {};
    return std::string(text.substr(from - 1, to - from + 1));
}

std::size_t FindDelimiter(std::string_view delimiters, std::string_view text, std::size_t start)
{
    if (text.empty() || start > text.size() || start == 0 || delimiters.empty())
        return 0;
    const std::size_t index = FindFirstOf(text, delimiters, start - 1);
    return index == std::string_view::npos ? 0 : index + 1;
}

std::string ExtractToken(std::string_view text, std::size_t& pos, std::string_view delimiters,
                         bool keepDelimiter)
{
    if (text.empty() || pos > text.size() || pos < 1)
        return {};
    const std::size_t end = FindDelimiter(delimiters, text, pos);
    if (end == 0)
    {
        std::string token(text.substr(pos - 1));
        pos = text.size() + 1;
        return token;
    }
    std::string token(text.substr(pos - 1, end - pos));
    pos = keepDelimiter ? end : end + 1;
    return token;
}

std::string CutToken(std::string& text, std::string_view delimiters, bool keepDelimiter)
{
    if (text.empty())
        return {};
    std::size_t pos = 1;
    std::string token = ExtractToken(text, pos, delimiters, keepDelimiter);
    text.erase(0, pos - 1);
    return token;
}

std::string_view CutTokenView(std::string_view& rest, std::string_view delimiters)
{
    const std::size_t end = delimiters.empty() ? std::string_view::npos : FindFirstOf(rest, delimiters, 0);
    if (end == std::string_view::npos)
    {
        const std::string_view token = rest;
        rest = {};
        return token;
    }
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return token;
}

std::size_t FindStr(std::string_view text, std::string_view pattern)
{
    if (pattern.empty())
        return 0;
    const std::size_t index = text.find(pattern);
    return index == std::string_view::npos ? 0 : index + 1;
}

bool ReplaceAll(std::string& text, std::string_view pattern, std::string_view replacement)
{
    const std::size_t m = pattern.size();
    if (m == 0)
        return false;
    std::size_t cachedNext = text.find(pattern);
    if (cachedNext == std::string::npos)
        return false;

    // Replacing the leftmost occurrence and searching again from the beginning gives the
    // same text as pushing the input through a stack and replacing whenever the top ends
    // with the pattern: the text before the leftmost match never holds the pattern, so a new
    // match can only end in the bytes pushed after it. Bytes are pushed one by one (and
    // checked) only right after a replacement - its own bytes and the m - 1 input bytes
    // after it - and inside an occurrence; other runs of input are copied whole up to the
    // next occurrence, which keeps the whole replacement linear in the text length.
    const std::string_view input = text;
    std::string out;
    out.reserve(input.size());
    std::string pending;     // replacement bytes still to push, last byte first
    std::size_t i = 0;       // next input byte
    std::size_t clean = 0;   // from this input byte on, the top of `out` mirrors the input
    std::size_t careful = 0; // input bytes still to push one by one
    std::size_t cachedFrom = 0;
    for (;;)
    {
        char c = 0;
        if (!pending.empty())
        {
            c = pending.back();
            pending.pop_back();
        }
        else if (i < input.size() && careful > 0)
        {
            c = input[i++];
            --careful;
        }
        else if (i < input.size())
        {
            // An occurrence may have started within the last m - 1 bytes pushed, as long
            // as those bytes are unchanged input.
            const std::size_t from = std::max(clean, i >= m - 1 ? i - (m - 1) : 0);
            if (from < cachedFrom || (cachedNext != std::string::npos && cachedNext < from))
                cachedNext = input.find(pattern, from);
            cachedFrom = from;
            if (cachedNext == std::string::npos)
            {
                out.append(input.substr(i));
                break;
            }
            if (cachedNext > i)
            {
                out.append(input.substr(i, cachedNext - i));
                i = cachedNext;
            }
            careful = cachedNext + m - i;
            continue;
        }
        else
        {
            break;
        }
        out.push_back(c);
        if (out.size() >= m && std::string_view(out).substr(out.size() - m) == pattern)
        {
            out.resize(out.size() - m);
            pending.append(replacement.rbegin(), replacement.rend());
            clean = i;
            careful = m - 1;
        }
    }
    text = std::move(out);
    return true;
}

} // namespace tollmarsh
