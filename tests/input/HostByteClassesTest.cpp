#include "input/HostByteClasses.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tollmarsh::hostbytes
{
namespace
{

struct ByteCase
{
    char c;
    std::uint8_t classes;
    std::uint8_t quick;
};

// The edges of every range the kernels test, on either side, and the bytes with a meaning.
TEST(HostByteClasses, ClassesOfTheBytesAtTheEdges)
{
    const ByteCase cases[] = {
        {'0', kDigit | kHex, 0},   {'9', kDigit | kHex, 0},   {'/', 0, kQuickBad},
        {':', 0, kQuickDelimiter}, {'A', kLetter | kHex, 0},  {'F', kLetter | kHex, 0},
        {'G', kLetter, 0},         {'Z', kLetter, 0},         {'a', kLetter | kHex, 0},
        {'f', kLetter | kHex, 0},  {'g', kLetter, 0},         {'z', kLetter, 0},
        {'@', 0, kQuickDelimiter}, {'[', 0, kQuickBad},       {'`', 0, kQuickBad},
        {'{', 0, kQuickBad},       {'_', kLetter, 0},         {'-', kHyphen, 0},
        {'.', 0, kQuickDot},       {' ', 0, kQuickDelimiter}, {'\t', 0, kQuickDelimiter},
        {'\0', 0, kQuickBad},      {',', 0, kQuickBad},       {'\x7F', 0, kQuickBad},
        {'\xC0', 0, kQuickBad},    {'\xE0', 0, kQuickBad},    {'\xFF', 0, kQuickBad},
        {'\x80', 0, kQuickBad},
    };
    for (const ByteCase& c : cases)
    {
        const auto byte = static_cast<unsigned char>(c.c);
        EXPECT_EQ(kClasses[byte], c.classes) << "byte " << unsigned{byte};
        EXPECT_EQ(kQuickClasses[byte], c.quick) << "byte " << unsigned{byte};
        EXPECT_EQ(kStandardTable[byte], c.quick == kQuickDelimiter) << "byte " << unsigned{byte};
    }
    EXPECT_EQ(HexValue('0'), 0u);
    EXPECT_EQ(HexValue('9'), 9u);
    EXPECT_EQ(HexValue('a'), 10u);
    EXPECT_EQ(HexValue('F'), 15u);
    EXPECT_TRUE(AllDigits(""));
    EXPECT_TRUE(AllDigits("0123456789"));
    EXPECT_FALSE(AllDigits("12a"));
}

TEST(HostByteClasses, DelimiterTableHoldsBlankTabAndTheGivenBytes)
{
    EXPECT_EQ(DelimiterTable(kStandardDelimiters), kStandardTable);
    EXPECT_EQ(DelimiterTable("@\t :"), kStandardTable);
    const std::array<bool, 256> own = DelimiterTable(",\xFF");
    for (unsigned byte = 0; byte < 256; ++byte)
        EXPECT_EQ(own[byte], byte == ' ' || byte == '\t' || byte == ',' || byte == 0xFF) << "byte " << byte;
}

// The block classification (sixteen bytes in a register where the machine has them) must
// agree with the table a byte at a time, for every byte value at every place of a block and
// for every length of a rest's tail.
TEST(HostByteClasses, BlockMasksAgreeWithTheTable)
{
    std::string bytes;
    for (unsigned byte = 0; byte < 256; ++byte)
        bytes.push_back(static_cast<char>(byte));
    // Every byte value lands on every one of the sixteen places of some block.
    std::string text;
    for (int shift = 0; shift < 17; ++shift)
        text +=
            bytes.substr(static_cast<std::size_t>(shift)) + bytes.substr(0, static_cast<std::size_t>(shift));

    for (std::size_t avail : {std::size_t{1}, std::size_t{5}, std::size_t{15}, std::size_t{16},
                              std::size_t{17}, std::size_t{40}, text.size()})
        for (std::size_t pos = 0; pos < avail; ++pos)
        {
            std::size_t n = 0;
            const MTQuickMasks actual = QuickMasks(text.data(), avail, pos, n);
            const std::size_t expectedN = std::min<std::size_t>(16, avail - pos);
            ASSERT_EQ(n, expectedN) << "avail " << avail << ", pos " << pos;
            const MTQuickMasks expected = QuickClassify(text.data() + pos, expectedN);
            ASSERT_EQ(actual.Dot, expected.Dot) << "avail " << avail << ", pos " << pos;
            ASSERT_EQ(actual.Delimiter, expected.Delimiter) << "avail " << avail << ", pos " << pos;
            ASSERT_EQ(actual.Bad, expected.Bad) << "avail " << avail << ", pos " << pos;
        }

    // Every byte is exactly one of dot, delimiter, bad, or a host byte.
    const MTQuickMasks all = QuickClassify(".: a@\t\x01"
                                           "Z_-9/\xFF"
                                           "0b",
                                           15);
    EXPECT_EQ(all.Dot, 0x0001u);
    EXPECT_EQ(all.Delimiter, 0x0036u);
    EXPECT_EQ(all.Bad, 0x1840u);
}

TEST(HostByteClasses, BitHelpers)
{
    EXPECT_EQ(Below(0xFFFFu, 0), 0u);
    EXPECT_EQ(Below(0xFFFFu, 4), 0xFu);
    EXPECT_EQ(Below(0x8001u, 16), 0x8001u);
    EXPECT_EQ(HighestBit(1u), 0u);
    EXPECT_EQ(HighestBit(0x8001u), 15u);
}

} // namespace
} // namespace tollmarsh::hostbytes
