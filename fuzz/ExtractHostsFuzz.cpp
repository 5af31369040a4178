// Recognition on arbitrary lines: ExtractHosts must never fail, every item it keeps must be a
// valid candidate, and it must find exactly what a word-for-word rendering of the algorithm
// finds (every parse replaces tab, " port " and "://" in its whole text, every cut copies the
// rest). The same line also goes through the text-shortening Add, through a cursor that
// replaces only a few bytes ahead of the tokens, and through a delimiter set with the same
// characters in another order, which is read token by token instead of in bulk.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "input/HostCursor.h"
#include "input/HostList.h"

namespace
{

// The same four characters (colon, space, '@', tab) appear in both sets, so the results must not
// depend on the order of the set.
constexpr std::string_view kDelimiters = ": @\t";
constexpr std::string_view kSameDelimitersReordered = "@\t :";

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// The reference: quadratic, so only for lines of modest length.
namespace literal
{

// The search restarts from the start after each replacement, so a match made by a replacement is
// also caught. For example, "a port port 1" becomes "a port 1" and then "a 1".
void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement)
{
    for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern))
        text = text.substr(0, at) + replacement + text.substr(at + pattern.size());
}

// Returns the text before the first delimiter and leaves the text after it. With no delimiter, the
// whole text is returned and the text becomes empty. Two delimiters in a row give an empty token.
std::string CutToken(std::string& text, const std::string& delimiters)
{
    const std::size_t at = text.find_first_of(delimiters);
    std::string token = text.substr(0, at);
    text = at == std::string::npos ? std::string() : text.substr(at + 1);
    return token;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsNumber(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!IsDigit(c))
            return false;
    return true;
}

// The port conversion: "+" or "-" and decimal digits in the 32-bit range, or up to eight hex
// digits behind "$", "x", "X", "0x" or "0X".
bool ToInt(const std::string& text, std::int32_t& value)
{
    std::string hex;
    if (!text.empty() && (text[0] == '$' || text[0] == 'x' || text[0] == 'X'))
        hex = text.substr(1);
    else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        hex = text.substr(2);
    else
    {
        std::size_t i = 0;
        bool negative = false;
        if (!text.empty() && (text[0] == '+' || text[0] == '-'))
        {
            negative = text[0] == '-';
            i = 1;
        }
        // A sign on its own, or empty text, is not a number.
        if (i == text.size())
            return false;
        long long magnitude = 0;
        for (; i < text.size(); ++i)
        {
            if (!IsDigit(text[i]))
                return false;
            magnitude = magnitude * 10 + (text[i] - '0');
            if (magnitude > 2147483648LL)
                return false;
        }
        if (!negative && magnitude > INT_MAX)
            return false;
        value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
        return true;
    }
    if (hex.empty() || hex.size() > 8)
        return false;
    std::uint32_t bits = 0;
    for (char c : hex)
    {
        unsigned digit = 0;
        if (IsDigit(c))
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        bits = bits * 16 + digit;
    }
    // For example, "$FFFFFFFF" gives 0xFFFFFFFF, which becomes -1 here.
    value = static_cast<std::int32_t>(bits);
    return true;
}

// Only plain digits count, so "+1" and "0x1" fail before ToInt is reached. "007" passes, and "256"
// fails.
bool IsGroup(const std::string& group)
{
    std::int32_t value = 0;
    return IsNumber(group) && ToInt(group, value) && value <= 255;
}

// Takes three groups cut at '.' and then requires the rest to be one more group. So "1.2.3" fails
// because the last group is empty, and "1.2.3.4.5" fails because the rest is "4.5".
bool IsIPv4(std::string text)
{
    if (text.empty())
        return false;
    for (int i = 0; i < 3; ++i)
        if (!IsGroup(CutToken(text, ".")))
            return false;
    return IsGroup(text);
}

bool IsLabel(const std::string& label)
{
    if (label.empty() || !(IsLetter(label[0]) || IsDigit(label[0])))
        return false;
    for (char c : label)
        if (!(IsLetter(c) || IsDigit(c) || c == '-'))
            return false;
    return true;
}

// Needs at least two labels, so "localhost" fails. Also rejects a trailing dot, an empty label as
// in "a..b", and a last label made only of digits.
bool IsHostName(std::string text)
{
    if (text.empty() || text.back() == '.')
        return false;
    std::string label = CutToken(text, ".");
    if (text.empty() || !IsLabel(label))
        return false;
    while (!text.empty())
    {
        label = CutToken(text, ".");
        if (!IsLabel(label))
            return false;
    }
    return !IsNumber(label);
}

// Consumes text up to the first host or IPv4 token, then expects the next non-empty token to be a
// port. Only on success does text move past the port. For example, "Proxy: Example.ORG port 8080"
// skips "Proxy" (one label) and gives "example.org:8080".
bool ParseFrom(std::string& text, std::string& proxy)
{
    const std::string delimiters = " \t" + std::string(kDelimiters);
    ReplaceAll(text, "\t", " ");
    ReplaceAll(text, " port ", " ");
    ReplaceAll(text, "://", " ");
    std::string host;
    while (!text.empty() && host.empty())
    {
        std::string token;
        while (!text.empty() && token.empty())
            token = CutToken(text, delimiters);
        // Trailing dots are dropped, so "example.com." is tested as "example.com".
        while (!token.empty() && token.back() == '.')
            token.pop_back();
        if (IsHostName(token) || IsIPv4(token))
            host = token;
    }
    std::size_t blanks = 0;
    while (blanks < text.size() && static_cast<unsigned char>(text[blanks]) <= 32)
        ++blanks;
    text.erase(0, blanks);
    if (text.empty())
        return false;
    std::string copy = text;
    std::string token;
    while (!copy.empty() && token.empty())
        token = CutToken(copy, delimiters);
    std::int32_t port = 0;
    if (!ToInt(token, port) || port == INT_MIN)
        return false;
    text = copy;
    for (char& c : host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // The host is lowercased, and a negative port is shown as its magnitude, so "-80" gives 80.
    proxy = host + ":" + std::to_string(port < 0 ? -port : port);
    return true;
}

} // namespace literal

// Items are numbered from 1.
std::vector<std::string> Lines(const tollmarsh::MTHostList& list)
{
    std::vector<std::string> lines;
    for (int i = 1; i <= list.Count(); ++i)
        lines.push_back(list.GetItem(i)->HostToString());
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tollmarsh;
    const std::string line(reinterpret_cast<const char*>(data), size);

    MTHostList extracted;
    const int result = extracted.ExtractHosts(line, kDelimiters, '.');
    const std::vector<std::string> lines = Lines(extracted);

    MTHostList stepwise;
    std::string rest = line;
    int lastAdd = 0;
    // Each Add must shorten rest, so the loop ends. The last return value must equal what
    // ExtractHosts returns.
    while (!rest.empty())
    {
        const std::size_t before = rest.size();
        lastAdd = stepwise.Add(rest, kDelimiters, '.');
        Check(rest.size() < before);
    }

    // The same line replaced a few bytes at a time, so that chunk edges fall everywhere.
    MTHostList chunked;
    // The chunk size runs from 1 to 16 and comes from the first byte; for example, a byte of 35
    // gives 4.
    MTHostCursor cursor(line, kDelimiters, size > 0 ? 1 + data[0] % 16 : 1);
    while (!cursor.Empty())
        chunked.Add(cursor, kDelimiters, '.');

    MTHostList reordered;
    const int reorderedResult = reordered.ExtractHosts(line, kSameDelimitersReordered, '.');

    Check(result == lastAdd);
    Check(result == reorderedResult);
    Check(Lines(stepwise) == lines);
    Check(Lines(chunked) == lines);
    Check(Lines(reordered) == lines);
    for (int i = 1; i <= extracted.Count(); ++i)
    {
        const MTHostName& item = *extracted.GetItem(i);
        Check(!item.Host.empty() && item.Port >= 0);
        Check(item.IsHostName(item.Host) || item.IsIPv4(item.Host));
        Check(item.HostToString() == item.Host + ":" + std::to_string(item.Port));
    }

    // The reference runs only on lines of up to 2048 bytes.
    if (size <= 2048)
    {
        std::vector<std::string> expected;
        int expectedResult = 0;
        std::string text = line;
        while (!text.empty())
        {
            std::string proxy;
            if (literal::ParseFrom(text, proxy))
            {
                expected.push_back(proxy);
                expectedResult = static_cast<int>(expected.size());
            }
            else
            {
                // A failed parse resets the expected result to 0, so a good proxy followed by text
                // that does not parse gives 0.
                expectedResult = 0;
            }
        }
        Check(lines == expected);
        Check(result == expectedResult);
    }
    return 0;
}
