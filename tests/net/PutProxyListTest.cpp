/*
 * Tests how MTProxyListPut fetches and reads its configuration, and how it picks URLs from it.
 * ParseConfiguration is checked for which bodies it accepts, what pairs it appends, and its speed
 * on large or hostile input. StrToInt32 and the mirror list, including its environment override,
 * are checked on their own. Mirror wraps a loopback server that either sends a fixed body or runs
 * a handler, with a Stopping flag that lets held-back handlers return before the server waits for
 * them. ReferenceGenerator draws independently of the code under test, so the expected URL picks
 * and the seed left after a pick can be checked against the object's results.
 */
#include "net/PutProxyList.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net/Mirrors.h"
#include "support/LoopbackHttpServer.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using namespace std::string_literals;
using namespace std::chrono_literals;

// Used only as values inside configuration files; nothing is served at them.
const std::string kU1 = "http://127.0.0.1/u1";
const std::string kU2 = "http://127.0.0.1/u2";
const std::string kU3 = "http://127.0.0.1/u3";

// Read as raw bytes, so CR, a byte-order mark and NUL bytes in the fixtures arrive at the parser
// unchanged.
std::string Fixture(const std::string& name)
{
    return test::ReadFileBytes(test::TestDataPath("net/" + name));
}

// The generator of the URL choice written out again from its description, so that expected
// choices do not come from the code under test.
struct ReferenceGenerator
{
    std::uint32_t Seed;

    // Advances the seed as Seed times 134775813 plus 1, modulo 2^32, then scales it to the range 0
    // to range minus 1 by keeping the top 32 bits of Seed times range. For example, an updated
    // seed of 2^31 with range 7 gives 3.
    std::uint32_t Draw(std::uint32_t range)
    {
        Seed = Seed * 134775813u + 1u;
        return static_cast<std::uint32_t>((std::uint64_t{Seed} * range) >> 32);
    }
};

// Seeds with the time of day, draws twice in the range 0 to 9999 with each draw becoming the next
// seed, then draws the index from count.
std::uint32_t ExpectedIndex(std::uint32_t timeOfDay, std::uint32_t count)
{
    ReferenceGenerator generator{timeOfDay};
    generator.Seed = generator.Draw(10000);
    generator.Seed = generator.Draw(10000);
    return generator.Draw(count);
}

// A mirror on 127.0.0.1: serves its body with its status by default, or runs a handler of
// its own, which is told when the test is over.
class Mirror
{
public:
    using Handler = std::function<void(httplib::Response&, const std::atomic<bool>& stopping)>;

    // Delegates to the handler constructor with a lambda holding its own copies of the body and
    // the status.
    explicit Mirror(std::string body, int status = 200)
        : Mirror([body, status](httplib::Response& response, const std::atomic<bool>&) {
              response.status = status;
              response.set_content(body, "text/plain");
          })
    {}

    explicit Mirror(Handler handler) : Serve(std::move(handler))
    {
        // Every path is served, so the file name in Url does not matter to the handler.
        Loopback.Server().Get("/.*", [this](const httplib::Request&, httplib::Response& response) {
            Serve(response, Stopping);
        });
        Loopback.Start();
    }

    // Lets a handler that holds its answer back return before the server, destroyed next,
    // waits for its threads.
    ~Mirror() { Stopping = true; }

    // Not copyable, since the route lambda captures this.
    Mirror(const Mirror&) = delete;
    Mirror& operator=(const Mirror&) = delete;

    std::string Url() const { return Loopback.Url("/tollmarsh.cfg"); }
    std::size_t Requests() const { return Loopback.RequestCount(); }
    test::RecordedRequest LastRequest() const { return Loopback.LastRequest(); }

private:
    // Loopback is declared last, so it is destroyed first, while Serve and Stopping, which its
    // handler reads, still exist.
    Handler Serve;
    std::atomic<bool> Stopping = false;
    test::LoopbackHttpServer Loopback;
};

// Accepts the request and never answers (until the test ends).
std::unique_ptr<Mirror> SilentMirror()
{
    // Polls the stop flag every 10 ms for at most about 10 s, so the handler ends even if the
    // mirror is never destroyed.
    return std::make_unique<Mirror>([](httplib::Response&, const std::atomic<bool>& stopping) {
        for (int i = 0; i < 1000 && !stopping; ++i)
            std::this_thread::sleep_for(10ms);
    });
}

// Sends a valid beginning one byte at a time and never ends it.
std::unique_ptr<Mirror> TricklingMirror()
{
    return std::make_unique<Mirror>([](httplib::Response& response, const std::atomic<bool>& stopping) {
        response.set_chunked_content_provider(
            "text/plain", [&stopping](std::size_t offset, httplib::DataSink& sink) {
                // A valid start with no end line, followed by nothing but line breaks at one byte
                // per 20 ms, so the body never completes.
                static const std::string text = "Tollmarsh\r\n[2.2]\r\nhttp-0 = http://127.0.0.1/trickle\r\n";
                // Returning false ends the stream once the mirror is being destroyed.
                if (stopping)
                    return false;
                std::this_thread::sleep_for(20ms);
                const char byte = offset < text.size() ? text[offset] : '\n';
                return sink.write(&byte, 1);
            });
    });
}

// An address on which nothing listens: a port that was bound a moment ago.
std::string ClosedUrl()
{
    // The mirror, and with it the listener, is destroyed when the function returns.
    Mirror gone("");
    return gone.Url();
}

// Puts end after every line including the last, so {"a", "b"} gives "a\r\nb\r\n".
std::string Lines(const std::vector<std::string>& lines, const std::string& end = "\r\n")
{
    std::string text;
    for (const std::string& line : lines)
        text += line + end;
    return text;
}

// The [2.1] section is skipped up to its end line, and only [2.2] up to [END] is read.
const std::vector<std::string> kExampleLines = {
    "Tollmarsh",       "[2.1]",          "http-0 = " + kU1,
    "[end]",           "[2.2]",          "http-0 = " + kU2 + " ; main",
    "http-1 = " + kU3, "MaxThreads = 5", "[END]"};
// Names are stored upper-cased, and values are trimmed and cut at ';', as the main comment on the
// second line shows.
const INIArray kExamplePairs = {{"HTTP-0", kU2}, {"HTTP-1", kU3}, {"MAXTHREADS", "5"}};

struct FormatCase
{
    const char* What;
    std::string Body;
    bool Accepted;
    INIArray Pairs;
};

TEST(ParseConfigurationTest, AcceptsOnlyTheTitledSectionUpToItsEndLine)
{
    // The cases fix the format. Empty lines may come before the title, but the title must be
    // exactly Tollmarsh. [2.2] must match exactly and be followed by a line break. The end line
    // matches in any letter case, but only with nothing before or after it on the line. Lines that
    // fail that match become pairs with an empty value.
    const std::vector<FormatCase> cases = {
        {"example, CR LF", Lines(kExampleLines), true, kExamplePairs},
        {"example, LF", Lines(kExampleLines, "\n"), true, kExamplePairs},
        {"example, CR", Lines(kExampleLines, "\r"), true, kExamplePairs},
        {"example, empty lines everywhere", "\n\r\n" + Lines(kExampleLines, "\r\n\n\r\r"), true,
         kExamplePairs},
        {"fixture file", Fixture("config-example.cfg"), true, kExamplePairs},
        {"end line without final break", "Tollmarsh\n[2.2]\na=1\n[End]", true, {{"A", "1"}}},
        {"nothing after the end line is read", "Tollmarsh\n[2.2]\n[end]\na=1\n", true, {}},
        {"blank before [end] makes it a pair line",
         "Tollmarsh\n[2.2]\na=1\n [end]\n[2.2]\n[eNd]\n",
         true,
         {{"A", "1"}, {"[END]", ""}, {"[2.2]", ""}}},
        {"comment on the end line makes it a pair line",
         "Tollmarsh\n[2.2]\n[end] ; x\n[end]",
         true,
         {{"[END]", ""}}},
        {"title with a trailing blank", Lines({"Tollmarsh ", "[2.2]", "a=1", "[end]"}), false, {}},
        {"title with a leading blank", Lines({" Tollmarsh", "[2.2]", "a=1", "[end]"}), false, {}},
        {"title in small letters", Lines({"tollmarsh", "[2.2]", "a=1", "[end]"}), false, {}},
        {"byte-order mark", Fixture("config-broken-bom.cfg"), false, {}},
        {"NUL after the title", "Tollmarsh\0\n[2.2]\na=1\n[end]\n"s, false, {}},
        {"no section start", Lines({"Tollmarsh", "[2.1]", "a=1", "[end]"}), false, {}},
        {"section start with a blank", Lines({"Tollmarsh", "[2.2] ", "a=1", "[end]"}), false, {}},
        {"no end line", Fixture("config-broken-no-end.cfg"), false, {}},
        {"section start is the last line", "Tollmarsh\r\n[2.2]\r\n", false, {}},
        {"section start without a break", "Tollmarsh\n[2.2]", false, {}},
        {"title only", "Tollmarsh\r\n", false, {}},
        {"title only, no break", "Tollmarsh", false, {}},
        {"empty", "", false, {}},
        {"line breaks only", "\r\n\r\n\n", false, {}},
        {"HTML error page", Fixture("config-error-page.html"), false, {}},
        {"empty section", "Tollmarsh\n[2.2]\n[end]", true, {}},
    };
    for (const FormatCase& c : cases)
    {
        // The store starts with one pair, so each case shows that an accepted body appends to it
        // and a rejected one leaves it as it was.
        MTNameValueArray store;
        store.AddText("Kept = 1");
        EXPECT_EQ(ParseConfiguration(c.Body, store), c.Accepted) << c.What;
        INIArray expected = {{"KEPT", "1"}};
        expected.insert(expected.end(), c.Pairs.begin(), c.Pairs.end());
        EXPECT_EQ(store.Pairs(), expected) << c.What;
    }
}

TEST(ParseConfigurationTest, HostileBodiesAreParsedOrRejectedQuickly)
{
    // A fixed seed gives the same random bytes on each run.
    std::mt19937 random(20240601);
    std::string randomBytes(1 << 20, '\0');
    for (char& c : randomBytes)
        c = static_cast<char>(random() & 0xFF);

    std::string manyLines = "Tollmarsh\r\n[2.2]\r\n";
    std::size_t pairCount = 0;
    // Appends numbered pairs until the body reaches 20 MB; pairCount is the number of pairs
    // expected back.
    while (manyLines.size() < (20u << 20))
    {
        manyLines += "http-" + std::to_string(pairCount) + " = http://127.0.0.1/c" +
                     std::to_string(pairCount) + "\r\n";
        ++pairCount;
    }
    manyLines += "[end]\r\n";

    const std::string longValue(5u << 20, 'v');
    // A name and a value that contain NUL bytes still count as one pair.
    const std::string nulLine = "k\0\0=\0x\0"s;

    struct BadCase
    {
        const char* What;
        std::string Body;
        bool Accepted;
        std::size_t Pairs;
    };
    const std::vector<BadCase> cases = {
        {"1 MB of random bytes", randomBytes, false, 0},
        {"random bytes after a valid start", "Tollmarsh\n[2.2]\n" + randomBytes, false, 0},
        {"20 MB section", manyLines, true, pairCount},
        {"one line of 5 MB in the section", "Tollmarsh\n[2.2]\nk=" + longValue + "\n[end]", true, 1},
        {"one line of 5 MB as the whole body", longValue, false, 0},
        {"NUL bytes in names and values", "Tollmarsh\n[2.2]\n" + nulLine + "\n[end]", true, 1},
    };
    for (const BadCase& c : cases)
    {
        const auto start = std::chrono::steady_clock::now();
        MTNameValueArray store;
        EXPECT_EQ(ParseConfiguration(c.Body, store), c.Accepted) << c.What;
        EXPECT_EQ(store.Pairs().size(), c.Pairs) << c.What;
        // Generous enough for a sanitizer build; a quadratic parse of 20 MB takes hours.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.What;
    }
}

TEST(StrToInt32Test, ConvertsSignedDecimalsAndNothingElse)
{
    struct Conversion
    {
        std::string Text;
        bool Ok;
        std::int32_t Value;
    };
    // Only an optional single sign and decimal digits inside the int32 range are accepted. Leading
    // zeros pass, while blanks, hex prefixes, fractions and trailing text fail.
    const std::vector<Conversion> conversions = {
        {"5", true, 5},
        {"-3", true, -3},
        {"+7", true, 7},
        {"007", true, 7},
        {"-0", true, 0},
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"abc", false, 0},
        {"1 2", false, 0},
        {"12abc", false, 0},
        {" 1", false, 0},
        {"$1A", false, 0},
        {"0x1A", false, 0},
        {"1.5", false, 0},
    };
    for (const Conversion& c : conversions)
    {
        // value starts at 42, so the cases show it is set to 0 on failure.
        std::int32_t value = 42;
        EXPECT_EQ(StrToInt32(c.Text, value), c.Ok) << c.Text;
        EXPECT_EQ(value, c.Value) << c.Text;
    }
}

TEST(MirrorsTest, SplitsAtBlanksAndKeepsTheFirstFive)
{
    // ignored starts at 99, so a 0 afterwards shows the call writes it.
    std::size_t ignored = 99;
    EXPECT_EQ(SplitMirrorList("  http://a/x\thttp://b/x \n", ignored),
              (std::vector<std::string>{"http://a/x", "http://b/x"}));
    EXPECT_EQ(ignored, 0u);
    EXPECT_TRUE(SplitMirrorList(" \t ", ignored).empty());
    // Seven items: the first five are kept and two are counted as ignored.
    EXPECT_EQ(SplitMirrorList("1 2 3 4 5 6 7", ignored), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(ignored, 2u);
}

TEST(MirrorsTest, EnvironmentOverridesTheBuiltInListUnlessBlank)
{
    std::size_t ignored = 0;
    const std::vector<std::string> builtIn = SplitMirrorList(BuiltInMirrorList(), ignored);
    {
        test::ScopedEnvironment environment;
        environment.Set("TOLLMARSH_MIRRORS", "http://127.0.0.1:1/a http://127.0.0.1:2/b");
        EXPECT_EQ(ConfiguredMirrors(),
                  (std::vector<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"}));
        // A newly built MTProxyListPut starts with the same list ConfiguredMirrors gives.
        EXPECT_EQ(MTProxyListPut().Mirrors, ConfiguredMirrors());
        environment.Set("TOLLMARSH_MIRRORS", "a b c d e f");
        EXPECT_EQ(ConfiguredMirrors(ignored).size(), 5u);
        EXPECT_EQ(ignored, 1u);
        // A value of blanks only counts as unset, so the built-in list is used.
        environment.Set("TOLLMARSH_MIRRORS", "  ");
        EXPECT_EQ(ConfiguredMirrors(), builtIn);
        environment.Unset("TOLLMARSH_MIRRORS");
        EXPECT_EQ(ConfiguredMirrors(), builtIn);
    }
}

class ConfigurationTest : public ::testing::Test
{
protected:
    // The 2 s bound on each download keeps a failing mirror from stalling a test; the tests with
    // hanging mirrors lower it further.
    ConfigurationTest() { Put.DownloadTimeoutMs = 2000; }

    // Loads a fresh configuration from one mirror serving `body`.
    std::unique_ptr<MTProxyListPut> Loaded(const std::string& body)
    {
        // The mirror is destroyed on return, after the load; only the parsed pairs remain in put.
        Mirror mirror(body);
        auto put = std::make_unique<MTProxyListPut>();
        put->Mirrors = {mirror.Url()};
        EXPECT_TRUE(put->LoadConfiguration()) << body;
        return put;
    }

    test::ScopedSystemProxy Direct;
    MTProxyListPut Put;
};

TEST_F(ConfigurationTest, StartsEmptyWithTheSystemDefaults)
{
    EXPECT_EQ(Put.UserAgent, "Mozilla/4.0 (compatible)");
    EXPECT_EQ(Put.Attempts, 1);
    EXPECT_FALSE(Put.Aborted);
    EXPECT_FALSE(Put.HasHttp() || Put.HasSocks() || Put.HasSocks4() || Put.HasSocks5() || Put.HasHttps() ||
                 Put.HasEmailSocks4() || Put.HasEmailSocks5() || Put.HasEmailHttps());
    EXPECT_EQ(Put.GetHttpUrl() + Put.GetSocksUrl() + Put.GetEmailHttpsUrl(), "");
    EXPECT_EQ(Put.GetMaxThreads(), 0);
    EXPECT_EQ(Put.GetNews(), "");
    // The global instance also starts with an empty store.
    EXPECT_TRUE(gProxyListPut.Store().Pairs().empty());
}

TEST_F(ConfigurationTest, ExampleFileIsLoadedAndOnlyItsSectionIsUsed)
{
    Mirror mirror(Fixture("config-example.cfg"));
    Put.Mirrors = {mirror.Url()};
    ASSERT_TRUE(Put.LoadConfiguration());
    EXPECT_EQ(Put.Store().Pairs(), kExamplePairs);
    EXPECT_TRUE(Put.HasHttp());
    EXPECT_FALSE(Put.HasSocks());
    EXPECT_EQ(Put.GetMaxThreads(), 5);

    const test::RecordedRequest request = mirror.LastRequest();
    EXPECT_EQ(request.Path, "/tollmarsh.cfg");
    EXPECT_EQ(request.Header("User-Agent"), "Mozilla/4.0 (compatible)");

    // Two hundred clock values spaced 431 ms apart pick both http URLs of the section and nothing
    // else.
    std::set<std::string> picked;
    for (std::uint32_t t = 0; t < 200; ++t)
    {
        Put.Clock = [t] { return t * 431u; };
        picked.insert(Put.GetHttpUrl());
    }
    EXPECT_EQ(picked, (std::set<std::string>{kU2, kU3}));
}

TEST_F(ConfigurationTest, EveryTypeHasItsOwnKeys)
{
    const auto put = Loaded(Fixture("config-all-types.cfg"));
    struct TypeCase
    {
        bool Has;
        std::string Url;
        std::string Expected;
    };
    const std::vector<TypeCase> types = {
        {put->HasHttp(), put->GetHttpUrl(), "http0"},
        {put->HasSocks(), put->GetSocksUrl(), "socks0"},
        {put->HasSocks4(), put->GetSocks4Url(), "socks4-0"},
        {put->HasSocks5(), put->GetSocks5Url(), "socks5-0"},
        {put->HasHttps(), put->GetHttpsUrl(), "https0"},
        {put->HasEmailSocks4(), put->GetEmailSocks4Url(), "emailsocks4-0"},
        {put->HasEmailSocks5(), put->GetEmailSocks5Url(), "emailsocks5-0"},
        {put->HasEmailHttps(), put->GetEmailHttpsUrl(), "emailhttps0"},
    };
    for (const TypeCase& t : types)
    {
        EXPECT_TRUE(t.Has) << t.Expected;
        EXPECT_EQ(t.Url, "http://127.0.0.1/" + t.Expected);
    }
    EXPECT_EQ(put->GetMaxThreads(), 12);
    EXPECT_EQ(put->GetNews(), "about:<b>Hello</b>");
}

TEST_F(ConfigurationTest, LookupsFollowTheKeysAsWritten)
{
    const auto put =
        Loaded(Lines({"Tollmarsh", "[2.2]", "socks-0 =", "socks-1 = " + kU1, "http-0 = " + kU1,
                      "http-2 = " + kU2, "News = <b>Hello</b>; world", "MaxThreads = -3", "[end]"}));
    // socks-0 is present but empty, so the socks lookup stops at index 0 although socks-1 has a
    // value.
    EXPECT_FALSE(put->HasSocks());
    EXPECT_EQ(put->GetSocksUrl(), "");
    EXPECT_EQ(put->GetUrls("socks"), std::vector<std::string>{});
    EXPECT_TRUE(put->HasHttp());
    // Only http-0 counts, because the missing http-1 ends the sequence before http-2.
    EXPECT_EQ(put->GetUrls("HTTP"), std::vector<std::string>{kU1});
    // With one URL, every clock value sampled across the day picks that URL.
    for (std::uint32_t t = 0; t < 86400000; t += 999983)
    {
        put->Clock = [t] { return t; };
        EXPECT_EQ(put->GetHttpUrl(), kU1) << t;
    }
    // The News value is cut at ';' and trimmed.
    EXPECT_EQ(put->GetNews(), "<b>Hello</b>");
    // A negative MaxThreads is returned as written.
    EXPECT_EQ(put->GetMaxThreads(), -3);

    // A value StrToInt32 rejects, an empty value or a missing key gives 0; the name matches in any
    // letter case and comments are stripped.
    const std::vector<std::pair<std::string, std::int32_t>> maxThreads = {{"MaxThreads = abc", 0},
                                                                          {"MaxThreads =", 0},
                                                                          {"Other = 4", 0},
                                                                          {"maxthreads = 7 ; seven", 7},
                                                                          {"MaxThreads = $1A", 0}};
    for (const auto& [line, expected] : maxThreads)
        EXPECT_EQ(Loaded(Lines({"Tollmarsh", "[2.2]", line, "[end]"}))->GetMaxThreads(), expected) << line;
}

TEST_F(ConfigurationTest, PickUrlDrawsWithTheSeededGenerator)
{
    std::vector<std::string> lines = {"Tollmarsh", "[2.2]"};
    for (int i = 0; i < 7; ++i)
        lines.push_back("socks5-" + std::to_string(i) + " = http://127.0.0.1/s" + std::to_string(i));
    lines.push_back("[end]");
    const auto put = Loaded(Lines(lines));

    std::set<std::uint32_t> indexes;
    // Times from the first to the last millisecond of a day.
    for (const std::uint32_t t : {0u, 1u, 999u, 12345678u, 43200000u, 86399999u})
    {
        put->Clock = [t] { return t; };
        const std::uint32_t index = ExpectedIndex(t, 7);
        indexes.insert(index);
        EXPECT_EQ(put->GetSocks5Url(), "http://127.0.0.1/s" + std::to_string(index)) << t;
        // Two calls within one millisecond make the same choice.
        EXPECT_EQ(put->PickUrl("SOCKS5"), "http://127.0.0.1/s" + std::to_string(index)) << t;
    }
    // At least three different indexes across six times, so the clock really drives the pick.
    EXPECT_GT(indexes.size(), 2u);

    // Replays the three draws of a pick made at 12345678 to find the seed the pick leaves behind.
    ReferenceGenerator after{12345678u};
    after.Seed = after.Draw(10000);
    after.Seed = after.Draw(10000);
    after.Draw(7);
    put->Clock = [] { return 12345678u; };
    put->PickUrl("socks5");
    // PickUrl leaves the shared generator at the seed from its last draw.
    EXPECT_EQ(RandomSeed(), after.Seed);
}

TEST_F(ConfigurationTest, PickUrlWithThousandsOfKeysMatchesTheLookupByLookupCount)
{
    // Gaps, duplicates and other spellings of the numbers must count exactly as the lookups do.
    std::vector<std::string> lines = {"Tollmarsh", "[2.2]", "http-03 = http://127.0.0.1/padded",
                                      "http-+1 = http://127.0.0.1/signed"};
    const int keys = 3000;
    for (int i = keys - 1; i >= 0; --i)
        lines.push_back("HTTP-" + std::to_string(i) + " = http://127.0.0.1/h" + std::to_string(i));
    lines.push_back("http-7 = http://127.0.0.1/second-seven");
    lines.push_back("http-" + std::to_string(keys + 1) + " = http://127.0.0.1/beyond-gap");
    lines.push_back("[end]");
    const auto put = Loaded(Lines(lines));

    std::uint32_t count = 0;
    std::string value;
    // Counts keys the way the lookups do, from http-0 upward until one is missing or empty. The
    // padded and signed spellings and the key beyond the gap are therefore not counted.
    while (put->Store().GetValue("http-" + std::to_string(count), value) && !value.empty())
        ++count;
    ASSERT_EQ(count, static_cast<std::uint32_t>(keys));
    const std::vector<std::string> urls = put->GetUrls("http");
    ASSERT_EQ(urls.size(), count);
    // The first http-7 pair wins over the later duplicate.
    EXPECT_EQ(urls[7], "http://127.0.0.1/h7");
    EXPECT_EQ(urls.back(), "http://127.0.0.1/h" + std::to_string(keys - 1));

    for (const std::uint32_t t : {5u, 777777u, 86000000u})
    {
        put->Clock = [t] { return t; };
        // The expected URL is whatever the store holds for the reference index.
        put->Store().GetValue("http-" + std::to_string(ExpectedIndex(t, count)), value);
        EXPECT_EQ(put->GetHttpUrl(), value) << t;
    }
}

TEST_F(ConfigurationTest, RejectedFilesAreSkippedAndTheirPairsDiscarded)
{
    Mirror trailingBlank(Lines({"Tollmarsh ", "[2.2]", "http-0 = " + kU1, "[end]"}));
    Mirror smallLetters(Lines({"tollmarsh", "[2.2]", "http-0 = " + kU1, "[end]"}));
    Mirror byteOrderMark(Fixture("config-broken-bom.cfg"));
    Mirror noEndLine(Fixture("config-broken-no-end.cfg"));
    Mirror valid(Lines({"Tollmarsh", "[2.2]", "http-0 = " + kU2, "[end]"}));
    Put.Mirrors = {trailingBlank.Url(), smallLetters.Url(), byteOrderMark.Url(), noEndLine.Url(),
                   valid.Url()};

    ASSERT_TRUE(Put.LoadConfiguration());
    // Every rejected mirror was asked exactly once before the valid one.
    for (const Mirror* m : {&trailingBlank, &smallLetters, &byteOrderMark, &noEndLine, &valid})
        EXPECT_EQ(m->Requests(), 1u);
    EXPECT_EQ(Put.Store().Pairs(), (INIArray{{"HTTP-0", kU2}}));
    EXPECT_EQ(Put.GetHttpUrl(), kU2);
    // None of the rejected files' pairs reached the store.
    EXPECT_EQ(Put.GetMaxThreads(), 0);
}

TEST_F(ConfigurationTest, AnswerLongerThanTheLimitIsRejected)
{
    EXPECT_EQ(MTProxyListPut().MaxBodyBytes, kConfigurationLimit);
    // Complete files both: what follows the end line is ignored, but it still counts.
    const std::string file = Lines({"Tollmarsh", "[2.2]", "http-0 = " + kU1, "[end]"});
    // The limit is the file plus 100 bytes. 101 trailing line breaks go one byte past it, and 100
    // after a URL of the same length land exactly on it.
    Put.MaxBodyBytes = file.size() + 100;
    Mirror tooLong(file + std::string(101, '\n'));
    Mirror atTheLimit(Lines({"Tollmarsh", "[2.2]", "http-0 = " + kU2, "[end]"}) + std::string(100, '\n'));
    Put.Mirrors = {tooLong.Url(), atTheLimit.Url()};

    ASSERT_TRUE(Put.LoadConfiguration());
    // The mirror over the limit was asked only once before the load moved on.
    EXPECT_EQ(tooLong.Requests(), 1u);
    EXPECT_EQ(Put.Store().Pairs(), (INIArray{{"HTTP-0", kU2}}));
}

TEST_F(ConfigurationTest, FirstAcceptedMirrorEndsTheSearch)
{
    // A 404 with an error page is rejected and the search goes on.
    Mirror errorPage(Fixture("config-error-page.html"), 404);
    Mirror second(Lines({"Tollmarsh", "[2.2]", "http-0 = " + kU2, "[end]"}));
    Mirror third(Lines({"Tollmarsh", "[2.2]", "http-0 = " + kU3, "[end]"}));
    Mirror fourth(Fixture("config-example.cfg"));
    Mirror fifth(Fixture("config-all-types.cfg"));
    Put.Mirrors = {errorPage.Url(), second.Url(), third.Url(), fourth.Url(), fifth.Url()};

    ASSERT_TRUE(Put.LoadConfiguration());
    EXPECT_EQ(Put.GetHttpUrl(), kU2);
    EXPECT_EQ(errorPage.Requests(), 1u);
    EXPECT_EQ(second.Requests(), 1u);
    EXPECT_EQ(third.Requests() + fourth.Requests() + fifth.Requests(), 0u);
}

TEST_F(ConfigurationTest, MirrorsThatHangOrTrickleDoNotHoldTheLoad)
{
    Put.DownloadTimeoutMs = 300;
    const auto silent = SilentMirror();
    const auto trickling = TricklingMirror();
    Mirror valid(Fixture("config-example.cfg"));
    // A closed port, a silent mirror and a trickling one must each fail within the 300 ms download
    // timeout before the valid mirror is reached.
    Put.Mirrors = {ClosedUrl(), silent->Url(), trickling->Url(), valid.Url()};

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Put.LoadConfiguration());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(silent->Requests(), 1u);
    EXPECT_EQ(trickling->Requests(), 1u);
    EXPECT_EQ(Put.Store().Pairs(), kExamplePairs);
}

TEST_F(ConfigurationTest, AllMirrorsFailingLeaveTheStoreAsItWas)
{
    Put.DownloadTimeoutMs = 300;
    // Loaded builds its own object, so before holds the example pairs from a first, successful
    // load.
    const auto before = Loaded(Fixture("config-example.cfg"));
    Mirror emptyBody("");
    Mirror serverError("Tollmarsh\r\n", 500);
    Mirror noEnd(Fixture("config-broken-no-end.cfg"));
    const auto silent = SilentMirror();
    Mirror sixth(Fixture("config-all-types.cfg"));
    before->DownloadTimeoutMs = 300;
    before->Mirrors = {emptyBody.Url(), serverError.Url(), ClosedUrl(),
                       noEnd.Url(),     silent->Url(),     sixth.Url()};

    EXPECT_FALSE(before->LoadConfiguration());
    EXPECT_EQ(before->Store().Pairs(), kExamplePairs);
    // Each of the four served failures was asked once: an empty body, a 500, a file without an end
    // line and a silent mirror.
    EXPECT_EQ(emptyBody.Requests() + serverError.Requests() + noEnd.Requests() + silent->Requests(), 4u);
    // The sixth mirror is never asked: only the first five are tried.
    EXPECT_EQ(sixth.Requests(), 0u);
}

TEST_F(ConfigurationTest, ASecondLoadAppendsAndTheFirstValuesStillAnswer)
{
    Mirror first(Lines({"Tollmarsh", "[2.2]", "http-0 = " + kU1, "News = first", "[end]"}));
    Mirror second(
        Lines({"Tollmarsh", "[2.2]", "http-0 = " + kU2, "MaxThreads = 4", "News = second", "[end]"}));
    Put.Mirrors = {first.Url()};
    ASSERT_TRUE(Put.LoadConfiguration());
    Put.Mirrors = {second.Url()};
    ASSERT_TRUE(Put.LoadConfiguration());
    // Both loads appended: two pairs from the first and three from the second.
    EXPECT_EQ(Put.Store().Pairs().size(), 5u);
    // Lookups return the first matching pair, so the first load's URL and News still answer, and
    // MaxThreads, present only in the second, comes from there.
    EXPECT_EQ(Put.GetHttpUrl(), kU1);
    EXPECT_EQ(Put.GetNews(), "first");
    EXPECT_EQ(Put.GetMaxThreads(), 4);
}

} // namespace
} // namespace tollmarsh
