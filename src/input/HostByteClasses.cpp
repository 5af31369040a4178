#include "input/HostByteClasses.h"

namespace tollmarsh::hostbytes
{

namespace
{

// Character classes as one table: these tests run on every byte of every token, and the
// shared helpers (same classes) are out of line.
constexpr std::array<std::uint8_t, 256> MakeClasses()
{
    std::array<std::uint8_t, 256> classes{};
    for (int c = '0'; c <= '9'; ++c)
        classes[static_cast<std::size_t>(c)] = kDigit | kHex;
    for (int c = 'A'; c <= 'Z'; ++c)
        classes[static_cast<std::size_t>(c)] = kLetter;
    for (int c = 'a'; c <= 'z'; ++c)
        classes[static_cast<std::size_t>(c)] = kLetter;
    for (int c = 'A'; c <= 'F'; ++c)
        classes[static_cast<std::size_t>(c)] |= kHex;
    for (int c = 'a'; c <= 'f'; ++c)
        classes[static_cast<std::size_t>(c)] |= kHex;
    classes['_'] = kLetter;
    classes['-'] = kHyphen;
    return classes;
}

constexpr std::array<bool, 256> MakeDelimiterTable(std::string_view delimiters)
{
    std::array<bool, 256> table{};
    table[' '] = true;
    table['\t'] = true;
    for (char c : delimiters)
        table[static_cast<Byte>(c)] = true;
    return table;
}

} // namespace

constexpr std::array<std::uint8_t, 256> kClasses = MakeClasses();

// Every line of a run uses the same delimiters: one constant table for them rather than 256
// entries filled per line.
constexpr std::array<bool, 256> kStandardTable = MakeDelimiterTable(kStandardDelimiters);

namespace
{

constexpr std::array<std::uint8_t, 256> MakeQuickClasses()
{
    std::array<std::uint8_t, 256> classes{};
    for (std::size_t c = 0; c < 256; ++c)
    {
        if (kStandardTable[c])
            classes[c] = kQuickDelimiter;
        else if (c == '.')
            classes[c] = kQuickDot;
        else if ((kClasses[c] & (kDigit | kLetter | kHyphen)) == 0)
            classes[c] = kQuickBad;
    }
    return classes;
}

} // namespace

constexpr std::array<std::uint8_t, 256> kQuickClasses = MakeQuickClasses();

unsigned HexValue(char c)
{
    if (Is(c, kDigit))
        return DigitsValue(c);
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

std::array<bool, 256> DelimiterTable(std::string_view delimiters)
{
    return MakeDelimiterTable(delimiters);
}

} // namespace tollmarsh::hostbytes
