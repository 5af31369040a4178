#include "input/HostList.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/TextUtils.h"
#include "input/HostCursor.h"
#include "input/InProxyStream.h"
#include "input/ProxyList.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

constexpr std::string_view kDelimiters = ": @\t";

// A word-for-word rendering of the recognition algorithm on plain strings: every call
// replaces in its whole text with searches restarting at the beginning, every cut copies
// the rest. Quadratic, and deliberately independent of the code under test.
namespace literal
{

bool ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement)
{
    bool replaced = false;
    for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern))
    {
        text = text.substr(0, at) + replacement + text.substr(at + pattern.size());
        replaced = true;
    }
    return replaced;
}

std::string CutToken(std::string& text, const std::string& delimiters)
{
    const std::size_t at = text.find_first_of(delimiters);
    if (at == std::string::npos)
    {
        std::string token = text;
        text.clear();
        return token;
    }
    std::string token = text.substr(0, at);
    text = text.substr(at + 1);
    return token;
}

bool IsNumber(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool ToInt(const std::string& text, std::int32_t& value)
{
    std::string digits = text;
    bool hex = false;
    if (!digits.empty() && (digits[0] == '$' || digits[0] == 'x' || digits[0] == 'X'))
    {
        digits.erase(0, 1);
        hex = true;
    }
    else if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    {
        digits.erase(0, 2);
        hex = true;
    }
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    if (hex)
    {
        std::uint32_t bits = 0;
        if (digits.empty() || digits.size() > 8 || digits[0] == '+' || digits[0] == '-')
            return false;
        const auto [end, error] = std::from_chars(first, last, bits, 16);
        if (error != std::errc() || end != last)
            return false;
        value = static_cast<std::int32_t>(bits);
        return true;
    }
    if (!digits.empty() && digits[0] == '+')
    {
        ++first;
        if (first == last || *first == '-')
            return false;
    }
    std::int32_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number, 10);
    if (first == last || error != std::errc() || end != last)
        return false;
    value = number;
    return true;
}

bool InByteRange(const std::string& group)
{
    std::int32_t value = 0;
    return IsNumber(group) && ToInt(group, value) && value >= 0 && value <= 255;
}

bool IsLabel(const std::string& label)
{
    auto letterOrDigit = [](char c) { return IsLetter(c) || IsDigit(c); };
    if (label.empty() || !letterOrDigit(label[0]))
        return false;
    for (std::size_t i = 1; i < label.size(); ++i)
        if (!letterOrDigit(label[i]) && label[i] != '-')
            return false;
    return true;
}

bool IsIPv4(std::string text, char separator)
{
    if (text.empty())
        return false;
    for (int i = 0; i < 3; ++i)
        if (!InByteRange(CutToken(text, std::string(1, separator))))
            return false;
    return InByteRange(text);
}

bool IsHostName(std::string text, char separator)
{
    if (text.empty() || text.back() == separator)
        return false;
    const std::string sep(1, separator);
    std::string label = CutToken(text, sep);
    if (text.empty() || !IsLabel(label))
        return false;
    while (!text.empty())
    {
        label = CutToken(text, sep);
        if (!IsLabel(label))
            return false;
    }
    return !IsNumber(label);
}

struct Candidate
{
    std::string host;
    std::int32_t port = 0;
};

bool ParseFrom(std::string& text, Candidate& found, char separator, const std::string& delimiters)
{
    const std::string tokenDelimiters = " \t" + delimiters;
    ReplaceAll(text, "\t", " ");
    ReplaceAll(text, " port ", " ");
    ReplaceAll(text, "://", " ");
    std::string host;
    while (!text.empty() && host.empty())
    {
        std::string token;
        while (!text.empty() && token.empty())
            token = CutToken(text, tokenDelimiters);
        while (!token.empty() && token.back() == '.')
            token.pop_back();
        if (IsHostName(token, separator) || IsIPv4(token, separator))
            host = token;
    }
    while (!text.empty() && static_cast<unsigned char>(text[0]) <= 32)
        text.erase(0, 1);
    if (text.empty())
        return false;
    std::string copy = text;
    std::string token;
    while (!copy.empty() && token.empty())
        token = CutToken(copy, tokenDelimiters);
    std::int32_t value = 0;
    if (!ToInt(token, value) || value == INT32_MIN)
        return false;
    text = copy;
    found.host = LowerStr(host);
    found.port = value < 0 ? -value : value;
    return true;
}

struct Outcome
{
    std::vector<std::string> lines;
    std::vector<std::string> rests; // the text left after every attempt
    int result = 0;
};

Outcome ExtractHosts(const std::string& line, const std::string& delimiters = std::string(kDelimiters),
                     char separator = '.')
{
    Outcome outcome;
    std::string rest = line;
    while (!rest.empty())
    {
        Candidate found;
        if (ParseFrom(rest, found, separator, delimiters))
        {
            outcome.lines.push_back(found.host + ":" + std::to_string(found.port));
            outcome.result = static_cast<int>(outcome.lines.size());
        }
        else
        {
            outcome.result = 0;
        }
        outcome.rests.push_back(rest);
    }
    return outcome;
}

} // namespace literal

// The same attempts through the cursor that ExtractHosts uses, replacing `chunk` line
// bytes at a time. From attempt `restsFrom` on (1-based; 0: never) the rest is replaced to
// the end of the line and recorded after each attempt; before, replacing stays lazy.
literal::Outcome ThroughCursor(const std::string& line, std::size_t chunk, std::size_t restsFrom,
                               std::string_view delimiters = kDelimiters, char separator = '.')
{
    literal::Outcome outcome;
    MTHostList list;
    MTHostCursor cursor(line, delimiters, chunk);
    for (std::size_t attempt = 1; !cursor.Empty(); ++attempt)
    {
        outcome.result = list.Add(cursor, delimiters, separator);
        if (restsFrom != 0 && attempt >= restsFrom)
            outcome.rests.emplace_back(cursor.RestText());
    }
    for (int i = 1; i <= list.Count(); ++i)
        outcome.lines.push_back(list.GetItem(i)->HostToString());
    return outcome;
}

// The same attempts through the text-shortening Add.
literal::Outcome ThroughText(const std::string& line)
{
    literal::Outcome outcome;
    MTHostList list;
    std::string rest = line;
    while (!rest.empty())
    {
        outcome.result = list.Add(rest, kDelimiters, '.');
        outcome.rests.push_back(rest);
    }
    for (int i = 1; i <= list.Count(); ++i)
        outcome.lines.push_back(list.GetItem(i)->HostToString());
    return outcome;
}

std::vector<std::string> Extracted(std::string_view line, int* result = nullptr)
{
    MTProxyList list;
    const int r = list.ExtractHosts(line, kDelimiters, '.');
    if (result)
        *result = r;
    std::vector<std::string> lines;
    while (list.Count() > 0)
    {
        lines.push_back(list.GetItem(1)->HostToString());
        list.Delete(1);
    }
    return lines;
}

// Lines made of the pieces that steer the algorithm, with now and then a random byte.
std::string RandomLine(std::mt19937& random)
{
    static const char* const kPieces[] = {
        "1.2.3.4", "10.0.0.1", "01.002.3.4", "255.255.255.256", "1.2.3", "a.b", "Gate.Corp.LAN", "e.g.",
        "x-.y_z", "-a.b", "1.2.3.4a", "gateway", "..", ".", " ", " ", "  ", "\t", "\t", ":", ":", "@",
        " port ", "port", " port", "port ", "Port", "://", ":/", "//", "/", " port://", "port:/", "port\t",
        "80", "8080", "0", "-1",
        "+80", "$50", "x1F", "X", "0x", "0X7fffffff", "$80000000", "$FFFFFFFF", "$123456789",
        "-2147483648", "2147483648", "99999999999", ",", ";", "[", "]", "\x01", "\x1F", "\xFF", "\xC0",
    };
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> coin(0, 15);
    std::string line;
    for (int n = length(random); n > 0; --n)
    {
        if (coin(random) == 0)
            line.push_back(static_cast<char>(byte(random)));
        else if (coin(random) == 0)
            line.push_back('\0');
        else
            line += kPieces[piece(random)];
    }
    return line;
}

TEST(HostList, MatchesTheLiteralAlgorithmOnGeneratedLines)
{
    std::mt19937 random(20240611);
    for (int i = 0; i < 4000; ++i)
    {
        // Every tenth line is long, for the paths that only long lines take.
        std::string line = RandomLine(random);
        for (int k = 0; i % 10 == 0 && k < 8; ++k)
            line += " " + RandomLine(random);
        const literal::Outcome expected = literal::ExtractHosts(line);
        const literal::Outcome viaCursor = ThroughCursor(line, MTHostCursor::kDefaultChunk, 1);
        ASSERT_EQ(viaCursor.lines, expected.lines) << "line: " << line;
        ASSERT_EQ(viaCursor.rests, expected.rests) << "line: " << line;
        ASSERT_EQ(viaCursor.result, expected.result) << "line: " << line;
        const literal::Outcome viaText = ThroughText(line);
        ASSERT_EQ(viaText.lines, expected.lines) << "line: " << line;
        ASSERT_EQ(viaText.rests, expected.rests) << "line: " << line;
        int result = -1;
        ASSERT_EQ(Extracted(line, &result), expected.lines) << "line: " << line;
        ASSERT_EQ(result, expected.result) << "line: " << line;
        // Replacing a few bytes at a time puts the chunk edges everywhere, also inside
        // the patterns and between the first and second parse.
        for (std::size_t chunk : {1u, 2u, 3u, 5u, 7u})
        {
            const literal::Outcome lazy = ThroughCursor(line, chunk, 0);
            ASSERT_EQ(lazy.lines, expected.lines) << "chunk " << chunk << ", line: " << line;
            ASSERT_EQ(lazy.result, expected.result) << "chunk " << chunk << ", line: " << line;
        }
        // The rests once the second parse has started its replacement lazily.
        const literal::Outcome fromSecond = ThroughCursor(line, 2, 2);
        ASSERT_EQ(fromSecond.rests.size(), expected.rests.size() > 0 ? expected.rests.size() - 1 : 0);
        ASSERT_TRUE(std::equal(fromSecond.rests.begin(), fromSecond.rests.end(), expected.rests.end() -
                               static_cast<std::ptrdiff_t>(fromSecond.rests.size())))
            << "line: " << line;
    }
}

// Lines of the lists where proxies are rare - server logs, forum posts, release notes - built
// from their typical pieces: addresses and names followed by anything but a port, URLs,
// versions, decimals, near-addresses, long words, and the odd real candidate.
std::string LogOrForumLine(std::mt19937& random)
{
    static const char* const kPieces[] = {
        "203.0.113.9", " - - [17/May/2024:12:34:56 +0000] ", "\"GET /forum/t/12345?page=2 HTTP/1.1\" 200 5123",
        "\"https://www.example.org/search?q=free+proxy&page=3\"", "\"Mozilla/5.0 (X11; rv:109.0) Gecko/20100101\"",
        "http://10.0.0.5:8080/status?id=7", "https://forum.example.net/t/slow-proxies/48213/7", "ftp://a.b:21/",
        "2024-05-17 12:34:56,789 INFO  [pool-3-thread-7]", "com.example.orders.OrderService",
        "org.example.http.RetryHandler: Read timed out after 30000 ms", "sshd[2211]: Failed password for admin from",
        "198.51.100.7 port 52144 ssh2", "Connection closed by 203.0.113.4 [preauth]", "port:", "support", "report ",
        "3.5", "99.9%", "$4.99", "1,234,567", "#12345", "0.93)", "v3.12.4", "4.2.0-rc1", "(build 20240517.1)",
        "17.05.2024", "2024-05-17T12:34:56Z", "300.1.2.3:80", "10.0.0:3128", "1.2.3.4.5 8080", "192.168.0.0/16",
        "[10.1.1.1]:80", "1.2.3.4:80,", "1.2.3.4 (timeout)", "1.2.3.4:80/tcp", "mail admin@example.com for details",
        "commit 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", "token=ck2VonTH/4Kv4qYx+iqPQh4ip9Vij1n0==",
        "internationalization", "counterrevolutionaries", "here.", "again...", "e.g.", "i.e. 3", "Working:",
        "5.6.7.8:3128", "gate.Corp.lan 8080", "proxy7.example.net:8080", "try 9.8.7.6 1080 - worked", "x.y.z.",
        ".", "..", "-", "_", ":", "@", "\t", "\t\t", " ", " ", "  ", "://", ":/", "8080", "0x1F", "$ff", "-80",
    };
    std::uniform_int_distribution<int> length(0, 30);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
    std::uniform_int_distribution<int> coin(0, 31);
    std::string line;
    for (int n = length(random); n > 0; --n)
    {
        const int toss = coin(random);
        if (toss == 0)
            line.push_back(static_cast<char>(coin(random) * 8 + 1)); // a byte of any range, rarely
        else if (toss < 20)
            line += ' ';
        line += kPieces[piece(random)];
    }
    return line;
}

// The recognition passes over the tokens that cannot be a host in bulk, and reads lines
// that only have "://" or tabs to replace by a shorter way: the same proxy lines, results
// and rests as the literal algorithm, however the replacing is cut into chunks.
TEST(HostList, MatchesTheLiteralAlgorithmOnLogAndForumLines)
{
    std::mt19937 random(20261215);
    for (int i = 0; i < 3000; ++i)
    {
        std::string line = LogOrForumLine(random);
        // Some long lines: many chunks of 64 bytes, and long runs without a dot.
        for (int k = 0; i % 100 == 0 && k < 60; ++k)
            line += " " + LogOrForumLine(random);
        const literal::Outcome expected = literal::ExtractHosts(line);
        const bool shortLine = line.size() < 1000; // recording the rests is quadratic
        if (shortLine)
        {
            const literal::Outcome viaCursor = ThroughCursor(line, MTHostCursor::kDefaultChunk, 1);
            ASSERT_EQ(viaCursor.rests, expected.rests) << "line: " << line;
            const literal::Outcome viaText = ThroughText(line);
            ASSERT_EQ(viaText.lines, expected.lines) << "line: " << line;
            ASSERT_EQ(viaText.rests, expected.rests) << "line: " << line;
        }
        int result = -1;
        ASSERT_EQ(Extracted(line, &result), expected.lines) << "line: " << line;
        ASSERT_EQ(result, expected.result) << "line: " << line;
        for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u})
        {
            const literal::Outcome lazy = ThroughCursor(line, chunk, shortLine && chunk == 3 ? 1 : 0);
            ASSERT_EQ(lazy.lines, expected.lines) << "chunk " << chunk << ", line: " << line;
            ASSERT_EQ(lazy.result, expected.result) << "chunk " << chunk << ", line: " << line;
            if (shortLine && chunk == 3)
            {
                ASSERT_EQ(lazy.rests, expected.rests) << "chunk " << chunk << ", line: " << line;
            }
        }
    }
}

TEST(HostList, MatchesTheLiteralAlgorithmWithOtherDelimitersAndSeparators)
{
    struct Setting
    {
        std::string delimiters;
        char separator;
    };
    // Another delimiter set (its own table), a separator that is also a delimiter, a digit
    // as separator (which can stand inside an address group), and a Cyrillic capital as
    // separator (which the host's lower-casing changes).
    const Setting settings[] = {{",;/", '.'}, {": @\t", ':'}, {": @\t", '1'}, {"", '-'}, {": @\t", '\xC0'}};
    std::mt19937 random(99);
    for (const Setting& setting : settings)
        for (int i = 0; i < 1000; ++i)
        {
            const std::string line = RandomLine(random);
            const literal::Outcome expected = literal::ExtractHosts(line, setting.delimiters, setting.separator);
            for (std::size_t chunk : {std::size_t{3}, MTHostCursor::kDefaultChunk})
            {
                const literal::Outcome actual =
                    ThroughCursor(line, chunk, chunk == 3 ? 1 : 0, setting.delimiters, setting.separator);
                ASSERT_EQ(actual.lines, expected.lines) << "delimiters " << setting.delimiters << ", line: " << line;
                if (chunk == 3)
                {
                    ASSERT_EQ(actual.rests, expected.rests) << "delimiters " << setting.delimiters << ", line: " << line;
                }
            }
        }
    // Addresses whose separator has a lower case, which the proxy line must carry.
    for (const char separator : {'X', '\xC0'})
    {
        const std::string line = std::string("1") + separator + "2" + separator + "3" + separator + "4:80";
        const std::vector<std::string> lines = ThroughCursor(line, MTHostCursor::kDefaultChunk, 0, kDelimiters, separator).lines;
        EXPECT_EQ(lines, literal::ExtractHosts(line, std::string(kDelimiters), separator).lines) << line;
        ASSERT_EQ(lines.size(), 1u) << line;
        EXPECT_EQ(lines[0], std::string("1") + LowerChar(separator) + "2" + LowerChar(separator) + "3" +
                                LowerChar(separator) + "4:80");
    }
}

TEST(HostList, MatchesTheLiteralAlgorithmOnLongGarbage)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string line(1 << 20, '\0');
    for (char& c : line)
        c = static_cast<char>(byte(random));
    // The literal version copies the rest at every token: compare it on a slice only.
    const std::string slice = line.substr(0, 1 << 16);
    EXPECT_EQ(Extracted(slice), literal::ExtractHosts(slice).lines);
    EXPECT_EQ(Extracted(line), ThroughText(line).lines);
}

// The proxy input stream parses each line into one reused candidate rather than through its
// list: the proxy lines of a whole file, the long lines included, must still be those of the
// literal algorithm on each line, in order.
TEST(HostList, ProxyInputStreamMatchesTheLiteralAlgorithm)
{
    std::mt19937 random(20261215);
    std::string file;
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i)
    {
        std::string line = i % 3 == 2 ? LogOrForumLine(random) : RandomLine(random);
        for (int k = 0; i % 10 == 0 && k < 8; ++k)
            line += " " + RandomLine(random);
        // CR ends a line of the file and byte 26 its text: neither may stand inside one.
        std::replace(line.begin(), line.end(), '\r', ' ');
        std::replace(line.begin(), line.end(), '\x1a', ' ');
        const std::vector<std::string> lines = literal::ExtractHosts(line).lines;
        expected.insert(expected.end(), lines.begin(), lines.end());
        file += line + "\r\n";
    }
    test::TempDir dir;
    MTInProxyStream in;
    in.SetCapacity(7);
    ASSERT_TRUE(in.Open(dir.Write("candidates.tmp", file).string()));
    std::vector<std::string> got;
    for (std::string proxy = in.GetString(); !proxy.empty(); proxy = in.GetString())
        got.push_back(std::move(proxy));
    in.Close();
    EXPECT_EQ(got, expected);
}

TEST(HostList, ExtractHostsAppendsAndReportsTheLastAttempt)
{
    MTHostList list;
    EXPECT_EQ(list.ExtractHosts("", kDelimiters, '.'), 0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.ExtractHosts("1.2.3.4:80 5.6.7.8:81", kDelimiters, '.'), 2);
    // The last attempt on this line finds nothing, so the result is 0 though items were added.
    EXPECT_EQ(list.ExtractHosts("a.b:1 trailing words", kDelimiters, '.'), 0);
    EXPECT_EQ(list.ExtractHosts("c.d:2", kDelimiters, '.'), 4);
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.GetItem(3)->HostToString(), "a.b:1");
    EXPECT_EQ(list.GetItem(4)->HostToString(), "c.d:2");
}

TEST(HostList, PositionsAreOneBasedAndChecked)
{
    MTHostList list;
    std::string text = "a.b:1 c.d:2 e.f:3 nothing";
    EXPECT_EQ(list.Add(text, kDelimiters, '.'), 1);
    EXPECT_EQ(list.Add(text, kDelimiters, '.'), 2);
    EXPECT_EQ(list.Add(text, kDelimiters, '.'), 3);
    EXPECT_EQ(text, "nothing");
    EXPECT_EQ(list.Add(text, kDelimiters, '.'), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(list.Count(), 3);

    EXPECT_EQ(list.GetItem(0), nullptr);
    EXPECT_EQ(list.GetItem(4), nullptr);
    EXPECT_EQ(list.GetItem(-1), nullptr);
    EXPECT_FALSE(list.Delete(0));
    EXPECT_FALSE(list.Delete(4));
    EXPECT_EQ(list.Count(), 3);

    // SetItem hands back the object it displaced, or the new one when out of range.
    std::string other = "x.y:9";
    auto replacement = std::make_unique<MTHostName>(other, '.', kDelimiters);
    MTHostName* const replacementAddress = replacement.get();
    MTHostName* const second = list.GetItem(2);
    std::unique_ptr<MTHostName> displaced = list.SetItem(2, std::move(replacement));
    EXPECT_EQ(displaced.get(), second);
    EXPECT_EQ(list.GetItem(2), replacementAddress);
    std::unique_ptr<MTHostName> refused = list.SetItem(4, std::move(displaced));
    EXPECT_EQ(refused.get(), second);
    EXPECT_EQ(list.Count(), 3);

    EXPECT_TRUE(list.Delete(2));
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetItem(1)->HostToString(), "a.b:1");
    EXPECT_EQ(list.GetItem(2)->HostToString(), "e.f:3");
}

TEST(ProxyList, IsAHostListReleasedThroughItsBase)
{
    std::unique_ptr<MTHostList> list = std::make_unique<MTProxyList>();
    EXPECT_EQ(list->ExtractHosts("10.0.0.1:80 10.0.0.2:8080", kDelimiters, '.'), 2);
    EXPECT_EQ(list->GetItem(2)->HostToString(), "10.0.0.2:8080");
    list.reset(); // the items still held go with it (checked by the leak sanitizer)
}

} // namespace
} // namespace tollmarsh
