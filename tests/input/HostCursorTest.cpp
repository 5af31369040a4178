#include "input/HostCursor.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "input/Host.h"

namespace tollmarsh
{
namespace
{

constexpr std::string_view kDelimiters = ": @\t";

// The tokens SkipToToken stops at, each consumed with its delimiter before the next search.
std::vector<std::string> Tokens(std::string_view line, std::string_view delimiters, char separator,
                                std::size_t chunk)
{
    MTHostCursor cursor(line, delimiters, chunk);
    std::vector<std::string> tokens;
    std::size_t end = 0;
    while (!cursor.Empty() && cursor.SkipToToken(separator, end))
    {
        tokens.emplace_back(cursor.Bytes(0, end));
        cursor.Consume(cursor.Has(end) ? end + 1 : end);
    }
    return tokens;
}

// With the usual delimiters and "." the tokens that cannot be a host are passed over in
// bulk; otherwise every non-empty token is a stop. Either way no chunk size shows.
TEST(HostCursor, SkipToTokenStopsWhereAHostMayBegin)
{
    const std::string line = "x 1.2.3.4  foo/bar.baz a.b.\tport :://c-d.e_f@.. 7";
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, MTHostCursor::kDefaultChunk})
    {
        EXPECT_EQ(Tokens(line, kDelimiters, '.', chunk),
                  (std::vector<std::string>{"1.2.3.4", "a.b.", "c-d.e_f"}))
            << "chunk " << chunk;
        // Another separator or delimiter set: token by token. The first parse's replacements
        // are made: " port " and "://" become blanks.
        EXPECT_EQ(Tokens(line, kDelimiters, '-', chunk),
                  (std::vector<std::string>{"x", "1.2.3.4", "foo/bar.baz", "a.b.", "c-d.e_f", "..", "7"}))
            << "chunk " << chunk;
        EXPECT_EQ(Tokens("a,b;;c d", ",;", '.', chunk), (std::vector<std::string>{"a", "b", "c", "d"}))
            << "chunk " << chunk;
    }
}

// "://" is replaced after " port ", so a " port " it forms survives the call that formed
// it and is replaced only by the next call on the rest of the line. The cursor gets the same
// texts whether it replaces the line at once or a few bytes at a time just ahead of the
// tokens.
TEST(HostCursor, ReplacementsMatterAgainOnTheNextCall)
{
    for (std::size_t chunk : {1u, 2u, 3u, 4u, 5u, 8u, 13u, 64u})
    {
        MTHostCursor cursor("1.2.3.4:1 5.6.7.8 port://81", kDelimiters, chunk);
        const MTHostName one(cursor, '.', kDelimiters);
        const MTHostName two(cursor, '.', kDelimiters);
        EXPECT_EQ(one.HostToString(), "1.2.3.4:1") << "chunk " << chunk;
        EXPECT_EQ(two.HostToString(), "5.6.7.8:81") << "chunk " << chunk;
        EXPECT_TRUE(cursor.Empty());
    }
    MTHostCursor whole("1.2.3.4:1 5.6.7.8 port://81", kDelimiters);
    const MTHostName first(whole, '.', kDelimiters);
    EXPECT_EQ(whole.RestText(), "5.6.7.8 port 81");
}

} // namespace
} // namespace tollmarsh
