/*
 * Tests the general text helpers: case conversion including some high bytes, character classes,
 * range copying, delimiter search, token cutting, substring search, in-place replacement and the
 * not-valid error. As the expectations show, CopyRange, FindDelimiter, ExtractToken and FindStr
 * take and return 1-based positions, with 0 meaning not found or nothing. ReplaceAll is checked
 * against hand examples, against a naive reference that restarts from the beginning after every
 * replacement, and on long inputs that only finish quickly when the work stays linear in the text
 * length.
 */
#include "foundation/TextUtils.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/NotValid.h"

namespace tollmarsh
{
namespace
{

TEST(CaseConversion, RussianAndLatinLettersOnly)
{
    EXPECT_EQ(UpperStr("abc xyz 09!"), "ABC XYZ 09!");
    // Case conversion also maps certain high bytes, each to a partner in the other case, in both
    // directions.
    EXPECT_EQ(UpperStr("\xB8\xE0\xFF"), "\xA8\xC0\xDF");
    EXPECT_EQ(LowerStr("\xA8\xC0\xDF" "ABC"), "\xB8\xE0\xFF" "abc");
    // Other Cyrillic letters of the code page have no partner here.
    for (char c : std::string("\xB2\xB3\xAA\xBA\xAF\xBF\xA1\xA2\xA5\xB4"))
    {
        EXPECT_EQ(UpperChar(c), c);
        EXPECT_EQ(LowerChar(c), c);
    }
    EXPECT_EQ(UpperStr(""), "");
    EXPECT_EQ(UpperStr(std::string("a\0b", 3)), std::string("A\0B", 3));
    for (int b = 0; b < 256; ++b)
    {
        const char c = static_cast<char>(b);
        // Lower case here means a to z, every byte from 0xE0 up, and 0xB8; each must survive a
        // round trip through UpperChar and LowerChar, and every other byte must be left as it is
        // by UpperChar.
        const bool isLower = (b >= 'a' && b <= 'z') || b >= 0xE0 || b == 0xB8;
        if (isLower)
            EXPECT_EQ(LowerChar(UpperChar(c)), c) << b;
        else
            EXPECT_EQ(UpperChar(c), c) << b;
    }
}

TEST(CharacterClasses, LettersDigitsNumbers)
{
    // The underscore counts as a letter, while high bytes that case conversion does change are not
    // letters here.
    EXPECT_TRUE(IsLetter('_'));
    EXPECT_TRUE(IsLetter('z'));
    EXPECT_FALSE(IsLetter('5'));
    EXPECT_FALSE(IsLetter('\xC0'));
    EXPECT_FALSE(IsLetter('\xE0'));
    EXPECT_TRUE(IsDigit('0'));
    EXPECT_FALSE(IsDigit('a'));
    struct Case
    {
        const char* text;
        bool number;
    };
    // IsNumber accepts only a non-empty run of decimal digits: leading zeros are fine, but no
    // sign, blank or decimal point anywhere.
    for (const Case& c : {Case{"", false}, Case{"007", true}, Case{"-1", false}, Case{"+1", false},
                          Case{" 1", false}, Case{"1.5", false}, Case{"1 ", false}})
        EXPECT_EQ(IsNumber(c.text), c.number) << c.text;
}

TEST(CopyRange, Bounds)
{
    struct Case
    {
        const char* text;
        std::size_t from, to;
        const char* expected;
    };
    // Positions are 1-based and inclusive, so 2..2 of "abc" is "b"; an end past the text is cut
    // back to its length, and a start past the end or after the end position gives an empty
    // result.
    for (const Case& c : {Case{"abcdef", 3, 10, "cdef"}, Case{"abc", 4, 5, ""}, Case{"abc", 3, 2, ""},
                          Case{"", 1, 1, ""}, Case{"abc", 2, 2, "b"}, Case{"abc", 1, 3, "abc"}})
        EXPECT_EQ(CopyRange(c.text, c.from, c.to), c.expected) << c.text << " " << c.from << ".." << c.to;
}

TEST(Tokens, FindDelimiterIsASetSearch)
{
    // Returns the 1-based position of the first byte from the set at or after the start, or 0 if
    // none; in "a:b:c" from 3 the next ':' is byte 4. An empty set or a start past the end also
    // gives 0.
    EXPECT_EQ(FindDelimiter(" \t", "a b", 1), 2u);
    EXPECT_EQ(FindDelimiter(" \t", "a\tb c", 1), 2u);
    EXPECT_EQ(FindDelimiter(":", "abc", 1), 0u);
    EXPECT_EQ(FindDelimiter(":", "a:b", 4), 0u);
    EXPECT_EQ(FindDelimiter("", "a:b", 1), 0u);
    EXPECT_EQ(FindDelimiter("\r\n", "ab\ncd", 1), 3u);
    EXPECT_EQ(FindDelimiter("x:", "a:b:c", 3), 4u);
}

TEST(Tokens, CutToken)
{
    struct Case
    {
        const char* text;
        const char* token;
        const char* rest;
    };
    // The delimiter goes with the token unless asked to keep it; with no delimiter the whole text
    // is the token and the rest empties. The string and view forms must agree case by case.
    for (const Case& c : {Case{"host:8080", "host", "8080"}, Case{"abc", "abc", ""}, Case{":80", "", "80"},
                          Case{"a:", "a", ""}, Case{"", "", ""}, Case{"a:b:c", "a", "b:c"}})
    {
        std::string text = c.text;
        EXPECT_EQ(CutToken(text, ":", false), c.token) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
        std::string_view view = c.text;
        EXPECT_EQ(CutTokenView(view, ":"), c.token) << c.text;
        EXPECT_EQ(view, c.rest) << c.text;
    }

    // The set holds CR and LF as separate delimiters, so CR LF yields an empty token between them
    // rather than one line break.
    std::string lines = "a\r\nb";
    EXPECT_EQ(CutToken(lines, "\r\n", false), "a");
    EXPECT_EQ(CutToken(lines, "\r\n", false), "");
    EXPECT_EQ(lines, "b");
    EXPECT_EQ(CutToken(lines, "\r\n", false), "b");
    EXPECT_EQ(lines, "");

    std::string kept = "a:b";
    // With true the delimiter stays at the front of the rest.
    EXPECT_EQ(CutToken(kept, ":", true), "a");
    EXPECT_EQ(kept, ":b");
}

TEST(Tokens, ExtractTokenPositions)
{
    // Start 0 and a start past the end return empty without moving. Otherwise pos ends past the
    // delimiter: "ab:cd" from 1 gives "ab" and pos 4, then "cd" and pos 6. Keeping the delimiter
    // leaves pos on it at 3, so the next call finds an empty token there at once.
    std::size_t pos = 0;
    EXPECT_EQ(ExtractToken("abc", pos, ":", false), "");
    EXPECT_EQ(pos, 0u);
    pos = 4;
    EXPECT_EQ(ExtractToken("abc", pos, ":", false), "");
    EXPECT_EQ(pos, 4u);
    pos = 1;
    EXPECT_EQ(ExtractToken("ab:cd", pos, ":", false), "ab");
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(ExtractToken("ab:cd", pos, ":", false), "cd");
    EXPECT_EQ(pos, 6u);
    pos = 1;
    EXPECT_EQ(ExtractToken("ab:cd", pos, ":", true), "ab");
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(ExtractToken("ab:cd", pos, ":", true), "");
    EXPECT_EQ(pos, 3u);
}

TEST(Search, FindStr)
{
    EXPECT_EQ(FindStr("abcabc", "ca"), 3u);
    EXPECT_EQ(FindStr("abc", ""), 0u);
    EXPECT_EQ(FindStr("abc", "x"), 0u);
    // Explicit lengths keep the embedded NUL bytes, so the search must not stop at them.
    EXPECT_EQ(FindStr(std::string("a\0b", 3), std::string("\0b", 2)), 2u);
}

// The replacement exactly as documented: replace the first occurrence, search again from the
// beginning of the changed text.
bool ReplaceAllReference(std::string& text, const std::string& pattern, const std::string& replacement)
{
    bool result = false;
    if (pattern.empty())
        return false;
    // Every pass rescans from the start, so text made by a replacement can match again: "aab" with
    // "ab" to "b" becomes "ab", then "b". An empty pattern would match at position 0 without end,
    // hence the early return above.
    for (std::size_t p = text.find(pattern); p != std::string::npos; p = text.find(pattern))
    {
        text = text.substr(0, p) + replacement + text.substr(p + pattern.size());
        result = true;
    }
    return result;
}

TEST(ReplaceAll, Examples)
{
    std::string text = "a\tb\tc";
    EXPECT_TRUE(ReplaceAll(text, "\t", " "));
    EXPECT_EQ(text, "a b c");

    text = "abc";
    EXPECT_FALSE(ReplaceAll(text, "x", " "));
    EXPECT_EQ(text, "abc");
    EXPECT_FALSE(ReplaceAll(text, "", " "));
    EXPECT_EQ(text, "abc");

    text = "aab";
    // The result of one replacement forms a new match, which must be replaced as well.
    EXPECT_TRUE(ReplaceAll(text, "ab", "b"));
    EXPECT_EQ(text, "b");

    text = "1.2.3.4 port  port 80";
    EXPECT_TRUE(ReplaceAll(text, " port ", " "));
    EXPECT_EQ(text, "1.2.3.4  80");
}

TEST(ReplaceAll, SameResultAsRestartingFromTheBeginning)
{
    // The fixed seed makes each run test the same 20000 texts of 0 to 23 bytes drawn from a
    // five-byte alphabet.
    std::mt19937 random(20261215);
    const std::string alphabet = "ab:/ ";
    struct Rule
    {
        std::string pattern, replacement;
    };
    // Patterns that overlap themselves and replacements that rebuild a pattern's start are where a
    // single left-to-right pass can differ from the restarting reference.
    const Rule rules[] = {{"ab", "b"}, {"aa", "a"}, {"://", " "}, {" port ", " "}, {"aba", "b"},
                          {"ab", ""},  {"a", "b"},  {"abab", "ba"}, {"bab", "ab"}};
    for (int round = 0; round < 20000; ++round)
    {
        std::string text(random() % 24, ' ');
        for (char& c : text)
            c = alphabet[random() % alphabet.size()];
        const Rule& rule = rules[random() % std::size(rules)];
        std::string expected = text;
        const bool expectedResult = ReplaceAllReference(expected, rule.pattern, rule.replacement);
        std::string actual = text;
        ASSERT_EQ(ReplaceAll(actual, rule.pattern, rule.replacement), expectedResult) << text;
        ASSERT_EQ(actual, expected) << "text '" << text << "' pattern '" << rule.pattern << "'";
    }
}

TEST(ReplaceAll, LongInputsStayLinear)
{
    // Written literally, each of these would rescan or copy the whole text per replacement
    // (about 10^13 byte operations); linear they take a fraction of a second.
    std::string tabs(10'000'000, '\t');
    EXPECT_TRUE(ReplaceAll(tabs, "\t", " "));
    EXPECT_EQ(tabs, std::string(10'000'000, ' '));

    std::string collapsing(4'000'000, 'a');
    collapsing += 'b';
    // Each replacement of "ab" by "b" creates a new "ab" one byte earlier, four million times
    // over, until only "b" is left.
    EXPECT_TRUE(ReplaceAll(collapsing, "ab", "b"));
    EXPECT_EQ(collapsing, "b");

    std::string ports;
    std::string expected;
    for (int i = 0; i < 500'000; ++i)
    {
        ports += "10.0.0.1 port 80 ";
        expected += "10.0.0.1 80 ";
    }
    EXPECT_TRUE(ReplaceAll(ports, " port ", " "));
    EXPECT_EQ(ports, expected);
}

TEST(RaiseNotValid, CarriesTheMessage)
{
    try
    {
        // Without an argument the message is the fixed default text.
        RaiseNotValid();
        FAIL();
    }
    catch (const ENotValid& e)
    {
        EXPECT_STREQ(e.what(), "Value is not valid!");
    }
    EXPECT_THROW(RaiseNotValid("other"), ENotValid);
}

} // namespace
} // namespace tollmarsh
