#include "platform/Collation.h"

#include <string>

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.h"

namespace tollmarsh
{
namespace
{

struct CompareCase
{
    const char* Name;
    std::string Left;
    std::string Right;
    int Expected;
};

// Windows-1251: а 0xE0, б 0xE1, в 0xE2, е 0xE5, я 0xFF, А 0xC0, Б 0xC1, В 0xC2, Я 0xDF,
// ё 0xB8, Ё 0xA8, і 0xB3, І 0xB2.
const CompareCase kCases[] = {
    {"case ignored", "abc", "ABC", 0},
    {"case ignored inside", "10.0.0.1:80@AnonHTTP", "10.0.0.1:80@anonhttp", 0},
    {"letters before case", "apple", "Banana", -1},
    {"capital does not sort first", "B", "a", 1},
    {"prefix first", "ab", "abc", -1},
    {"empty first", "", "a", -1},
    {"cyrillic case ignored", "\xE0\xE1\xE2", "\xC0\xC1\xC2", 0},
    {"cyrillic order across case", "\xE1", "\xC2", -1},
    {"cyrillic last letter", "\xFF", "\xC0", 1},
    {"yo in both cases", "\xB8", "\xA8", 0},
    {"ye and yo differ", "\xE5", "\xB8", -1},
    {"letters beyond the Russian alphabet", "\xB3", "\xB2", 0},
    {"digits", "10.0.0.2:80", "10.0.0.10:80", 1},
    // The locale ignores a control character; the tie-break still tells the texts apart.
    {"ignorable control character still counts",
     "a\x01"
     "b",
     "ab", -1},
    {"blank counts", "a b", "ab", -1},
};

TEST(CollationTest, OrdersIgnoringLetterCaseOnly)
{
    for (const char* locale : {"ru_RU.UTF-8", "en_US", "C"})
    {
        const MTCollation collation(locale);
        for (const CompareCase& c : kCases)
        {
            const int forward = collation.Compare(c.Left, c.Right);
            const int backward = collation.Compare(c.Right, c.Left);
            EXPECT_EQ(forward, -backward) << locale << ": " << c.Name;
            EXPECT_EQ(forward, c.Expected) << locale << ": " << c.Name;
            EXPECT_EQ(forward < 0, collation.SortKey(c.Left) < collation.SortKey(c.Right)) << c.Name;
            EXPECT_EQ(forward == 0, collation.SortKey(c.Left) == collation.SortKey(c.Right)) << c.Name;
        }
    }
}

TEST(CollationTest, DefaultLocaleComesFromTheEnvironment)
{
    test::ScopedEnvironment environment;
    environment.Unset("LC_ALL").Set("LC_COLLATE", "ru_RU.UTF-8").Set("LANG", "en_US.UTF-8");
    EXPECT_EQ(MTCollation::UserCollationLocale(), "ru_RU.UTF-8");
    environment.Set("LC_ALL", "de_DE");
    EXPECT_EQ(MTCollation::UserCollationLocale(), "de_DE");
    environment.Unset("LC_ALL").Unset("LC_COLLATE").Unset("LANG");
    EXPECT_EQ(MTCollation::UserCollationLocale(), "C");
    const MTCollation collation;
    EXPECT_EQ(collation.Compare("Zeta", "alpha"), 1);
}

} // namespace
} // namespace tollmarsh
