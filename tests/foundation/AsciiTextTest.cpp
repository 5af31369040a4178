/*
 * Checks the ASCII helpers against rules the tests spell out themselves: hex digit values and both
 * digit tables, byte and string case folding, blank and control trimming, and JSON escaping. The
 * first two tests walk all 256 byte values, so a helper that mistakes a high byte (negative where
 * char is signed) for a letter or digit fails there.
 */
#include "foundation/AsciiText.h"

#include <gtest/gtest.h>

namespace tollmarsh
{
namespace
{

TEST(AsciiTextTest, HexDigitValueTakesBothCasesAndNothingElse)
{
    for (int c = 0; c < 256; ++c)
    {
        const char ch = static_cast<char>(c);
        int expected = -1;
        if (c >= '0' && c <= '9')
            expected = c - '0';
        else if (c >= 'a' && c <= 'f')
            expected = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            expected = c - 'A' + 10;
        EXPECT_EQ(HexDigitValue(ch), expected) << c;
        if (expected >= 0)
        {
            // For a letter digit, clearing bit 0x20 gives the upper form and setting it the lower
            // one, so 'b' (value 11) must equal kHexDigitsUpper[11] as 'B'; digits 0 to 9 are the
            // same in both tables.
            EXPECT_EQ(kHexDigitsUpper[expected], expected < 10 ? ch : static_cast<char>(ch & ~0x20)) << c;
            EXPECT_EQ(kHexDigitsLower[expected], expected < 10 ? ch : static_cast<char>(ch | 0x20)) << c;
        }
    }
}

TEST(AsciiTextTest, CaseFoldingLeavesEveryByteButAsciiLettersAlone)
{
    for (int c = 0; c < 256; ++c)
    {
        const char ch = static_cast<char>(c);
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        // Only A to Z move by 32 in either direction; every other byte, high bytes included, comes
        // back unchanged.
        EXPECT_EQ(AsciiLower(ch), upper ? static_cast<char>(c + 32) : ch) << c;
        EXPECT_EQ(AsciiUpper(ch), lower ? static_cast<char>(c - 32) : ch) << c;
    }
    // "[" and "{" differ from "{" and "[" by the case bit, yet are no letters.
    EXPECT_FALSE(EqualsNoCase("a[", "A{"));
    EXPECT_TRUE(EqualsNoCase("Proxy-Authenticate", "proxy-AUTHENTICATE"));
    EXPECT_FALSE(EqualsNoCase("abc", "ab"));
    // Bytes 0xC0 and 0xE0 also differ only in bit 0x20 but lie outside ASCII, so the comparison
    // must not fold them.
    EXPECT_FALSE(EqualsNoCase("\xC0", "\xE0"));
    EXPECT_EQ(AsciiLowerStr("MiXeD \xC0\xDF"), "mixed \xC0\xDF");
}

TEST(AsciiTextTest, TrimsOnlyItsOwnBytes)
{
    EXPECT_EQ(TrimBlanks(" \t\r\n a b \n\r\t "), "a b");
    // Only space, tab, CR and LF are blanks here; vertical tab and form feed survive at both ends.
    EXPECT_EQ(TrimBlanks(" \v\f x\v "), "\v\f x\v");
    EXPECT_EQ(TrimBlanks("   "), "");
    // The explicit length keeps the leading NUL; bytes up to and including space are trimmed at
    // both ends while 0x7F stays.
    EXPECT_EQ(TrimControls(std::string_view("\0\x01 \x1f x y\x7f\x20\x05", 11)), "x y\x7f");
    EXPECT_EQ(TrimControls("\xA0x\xA0"), "\xA0x\xA0");
    EXPECT_EQ(TrimControls(""), "");
}

TEST(AsciiTextTest, JsonEscapesQuotesBackslashesAndControlsOnly)
{
    EXPECT_EQ(JsonEscape(std::string_view("a\"b\\c\n\x1f\x7f\xC3\xA4\0", 11)),
              "a\\\"b\\\\c\\u000a\\u001f\x7f\xC3\xA4\\u0000");
    std::string out = "x";
    AppendJsonEscaped(out, '\t');
    EXPECT_EQ(out, "x\\u0009");
}

} // namespace
} // namespace tollmarsh
