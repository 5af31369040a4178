/*
 * Tests MTNameValueArray, which AddText fills with name/value pairs read one per line from
 * INI-like text. The cases pin down the line rules. A ';' starts a comment anywhere, and the first
 * '=' splits the name from the value. Bytes 0x00 to 0x20 are trimmed at both ends, while 0x7F and
 * 0xA0 are kept. Names are upper-cased, including single-byte Cyrillic letters, and lines with an
 * empty name are dropped. GetValue and FindValue compare names without regard to letter case and
 * return the first match, and ToText renders pairs in a form that AddText reads back unchanged.
 */
#include "net/INIUtils.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tollmarsh
{
namespace
{

using namespace std::string_literals;

// One input text and the exact pairs it must yield; What labels the case in failure output.
struct StoreCase
{
    const char* What;
    std::string Text;
    INIArray Expected;
};

// Windows-1251: "ключ" in small letters and in capitals.
const std::string kKeySmall = "\xEA\xEB\xFE\xF7";
const std::string kKeyCapital = "\xCA\xCB\xDE\xD7";

TEST(INIUtilsTest, AddTextParsesEachLineAsTheStoreSyntaxSays)
{
    // Only names are upper-cased and values keep their case, so k and K both become K while their
    // values stay as written; since ';' starts a comment anywhere, a value such as an HTML entity
    // loses everything from its ';' on.
    const std::vector<StoreCase> cases = {
        {"comment dropped", "MaxThreads = 10 ; from the server", {{"MAXTHREADS", "10"}}},
        {"value keeps further '='", "Key=a=b", {{"KEY", "a=b"}}},
        {"blanks trimmed", "  key  =  spaced value  ", {{"KEY", "spaced value"}}},
        {"tabs and control bytes trimmed", "\tkey\x01=\t v\x1F\x7F\x1F ", {{"KEY", "v\x1F\x7F"}}},
        {"NUL trimmed at the ends, kept inside", "\0k\0=\0a\0b\0"s, {{"K", "a\0b"s}}},
        {"byte 0xA0 is not trimmed", "\xA0k=v\xA0", {{"\xA0K", "v\xA0"}}},
        {"whole-line comment", ";whole line comment", {}},
        {"empty name", "=x", {}},
        {"blank line", " \t  ", {}},
        {"empty text", "", {}},
        {"name only", "flag", {{"FLAG", ""}}},
        {"comment before '='", "a ; b = c", {{"A", ""}}},
        {"entity cut at ';'", "News = x&nbsp;y", {{"NEWS", "x&nbsp"}}},
        {"name of only '=' after comment", "  ;=", {}},
        {"mixed line ends, empty lines", "A=1\r\nB=2\n\nA=3", {{"A", "1"}, {"B", "2"}, {"A", "3"}}},
        {"CR alone, leading and trailing breaks", "\r\rx=1\r\r\ny = 2\n\r", {{"X", "1"}, {"Y", "2"}}},
        {"duplicates kept in order", "k=1\nK=2\nk = 1", {{"K", "1"}, {"K", "2"}, {"K", "1"}}},
        {"Russian letters upper-cased", kKeySmall + " = " + kKeySmall, {{kKeyCapital, kKeySmall}}},
        {"yo and bytes without a partner", "\xB8\xB3 = 1", {{"\xA8\xB3", "1"}}},
    };
    for (const StoreCase& c : cases)
    {
        MTNameValueArray store;
        // Each case uses a fresh store, because AddText appends behind the pairs already held.
        store.AddText(c.Text);
        EXPECT_EQ(store.Pairs(), c.Expected) << c.What;
    }
}

TEST(INIUtilsTest, ParseLineGivesAnEmptyNameWhenTheLineHoldsNoPair)
{
    std::string name = "stale";
    std::string value = "stale";
    // ParseLine overwrites both outputs; the value stops at ';' but keeps the second '='.
    MTNameValueArray::ParseLine("  key = a=b ; note", name, value);
    EXPECT_EQ(name, "KEY");
    EXPECT_EQ(value, "a=b");
    // A line holding no pair clears both outputs instead of leaving the stale ones.
    MTNameValueArray::ParseLine("; nothing", name, value);
    EXPECT_EQ(name, "");
    EXPECT_EQ(value, "");
}

TEST(INIUtilsTest, GetValueFindsTheFirstPairIgnoringLetterCase)
{
    MTNameValueArray store;
    // "B=" stores an empty value, which still counts as found, unlike a missing name.
    store.AddText("A=1\r\nB=\nA=3\n" + kKeyCapital + "=ru");

    struct Lookup
    {
        std::string Name;
        bool Found;
        std::string Value;
    };
    // Wanted names are upper-cased but not trimmed, so " a" misses; "" misses because no empty
    // name is ever stored; "a" gives 1 from the first of the two A pairs.
    const std::vector<Lookup> lookups = {
        {"a", true, "1"},        {"A", true, "1"}, {"b", true, ""},   {"missing", false, ""},
        {kKeySmall, true, "ru"}, {"", false, ""},  {" a", false, ""},
    };
    for (const Lookup& l : lookups)
    {
        std::string value = "stale";
        EXPECT_EQ(store.GetValue(l.Name, value), l.Found) << l.Name;
        EXPECT_EQ(value, l.Value) << l.Name;
    }
}

TEST(INIUtilsTest, FindValueUpperCasesBothSidesOfAHandBuiltList)
{
    // These names are stored as written, without AddText's upper-casing, so FindValue has to
    // upper-case the stored names as well as the wanted one.
    const INIArray list = {{"first", "1"}, {"Second", "2"}};
    std::string value;
    EXPECT_TRUE(MTNameValueArray::FindValue(list, "FIRST", value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(MTNameValueArray::FindValue(list, "second", value));
    EXPECT_EQ(value, "2");
}

TEST(INIUtilsTest, ToTextRendersPairsThatAddTextReadsBackUnchanged)
{
    MTNameValueArray store;
    EXPECT_EQ(store.ToText(), "");
    store.AddText("A=1\nb=");
    // Each pair is written as "NAME = value" followed by CR LF, and an empty store gives an empty
    // string.
    EXPECT_EQ(store.ToText(), "A = 1\r\nB = \r\n");

    MTNameValueArray source;
    // Five pairs result: X, FLAG, the Cyrillic key, K with an embedded NUL in its value, and X
    // again, all of which the round trip must keep.
    source.AddText(" x = a = b ; c\r\nflag\r\r" + kKeySmall + "=\xB8\n k\0 = v\0w \nx=2"s);
    MTNameValueArray copy;
    copy.AddText(source.ToText());
    EXPECT_EQ(copy.Pairs(), source.Pairs());
    EXPECT_EQ(copy.Pairs().size(), 5u);

    // Appending moves the same pairs behind the existing ones.
    MTNameValueArray rendered;
    rendered.AddText("first=1");
    // The copy is taken before appending, so moved holds only the FIRST pair.
    MTNameValueArray moved = rendered;
    rendered.AddText(source.ToText());
    MTNameValueArray donor = source;
    // Append takes the donor's pairs by move and leaves the donor empty.
    moved.Append(std::move(donor));
    EXPECT_EQ(moved.Pairs(), rendered.Pairs());
    EXPECT_TRUE(donor.Pairs().empty());
}

TEST(INIUtilsTest, ClearEmptiesTheStoreAndAddTextAppendsBehindExistingPairs)
{
    MTNameValueArray store;
    store.AddText("a=1");
    store.AddText("");
    store.AddText("a=2\nb=3");
    EXPECT_EQ(store.Pairs(), (INIArray{{"A", "1"}, {"A", "2"}, {"B", "3"}}));
    store.Clear();
    EXPECT_TRUE(store.Pairs().empty());
    std::string value;
    EXPECT_FALSE(store.GetValue("a", value));
}

} // namespace
} // namespace tollmarsh
