/*
 * Tests MTInternetRoutine downloads against local HTTP, TCP and proxy servers. The fixture
 * installs a message pump that counts its calls, and the routine runs the pump before each attempt
 * of each network step, so the counts show how often the session open, the URL open and each read
 * were tried. The cases cover the default settings, the body size limit with either failing or
 * keeping the start, retries up to Attempts, the Aborted flag, exceptions thrown from the pump,
 * the proxy choice of GetUrl against GetUrlEx, and one routine shared by several threads.
 */
#include "net/InternetRoutine.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Internet.h"
#include "platform/MessagePump.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/LoopbackTcpServer.h"
#include "support/ScopedEnvironment.h"

namespace tollmarsh
{
namespace
{

using test::LoopbackHttpServer;
using test::LoopbackTcpServer;
using test::ScopedSystemProxy;

// Byte i holds i mod 256, so any cut or shift makes the comparison fail; 2500 bytes run through 0
// to 255 nine times and then through 0 to 195.
std::string BytesOfEveryValue(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i % 256);
    return bytes;
}

// Each attempt of the download lets the thread's windows breathe first, so the pump's calls
// on the test thread count the attempts made.
class InternetRoutineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // OnPump gets the running call number, so a test can act on one chosen attempt.
        InstallMessagePump([this] {
            ++PumpCalls;
            if (OnPump)
                OnPump(PumpCalls);
        });
    }
    // Removing the pump keeps later code from calling a lambda that captured this destroyed
    // fixture.
    void TearDown() override { InstallMessagePump({}); }

    ScopedSystemProxy Direct;
    MTInternetRoutine Routine;
    int PumpCalls = 0;
    std::function<void(int)> OnPump;
};

TEST_F(InternetRoutineTest, StartsWithTheDefaults)
{
    EXPECT_EQ(Routine.UserAgent, "Mozilla/4.0 (compatible)");
    EXPECT_EQ(Routine.Attempts, 1);
    EXPECT_FALSE(Routine.Aborted);
    EXPECT_EQ(Routine.MaxBodyBytes, kDefaultBodyLimit);
    EXPECT_EQ(Routine.Overflow, MTBodyOverflow::Fail);
}

TEST_F(InternetRoutineTest, BodyBeyondTheLimitFailsOrIsCutAsAsked)
{
    constexpr std::size_t kLimit = 2500;
    const std::string endless = BytesOfEveryValue(64 * 1024);
    LoopbackHttpServer server;
    // Bodies one byte below, at and above the limit show that a body of exactly the limit is
    // accepted.
    for (const std::size_t length : {kLimit - 1, kLimit, kLimit + 1})
    {
        server.Server().Get("/" + std::to_string(length),
                            [length](const httplib::Request&, httplib::Response& res) {
                                res.set_content(BytesOfEveryValue(length), "application/octet-stream");
                            });
    }
    // Far longer than any limit below (and bounded, so that a download without a limit
    // still ends): only a download that stops reading gives its result soon.
    server.Server().Get("/endless", [&endless](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&endless](std::size_t offset, httplib::DataSink& sink) {
                                             // The same 64 KiB block is sent until 64 of them, 4
                                             // MiB, have gone out.
                                             if (offset >= 64 * endless.size())
                                             {
                                                 sink.done();
                                                 return true;
                                             }
                                             return sink.write(endless.data(), endless.size());
                                         });
    });
    server.Start();

    struct Case
    {
        std::string Path;
        std::size_t Limit;
        MTBodyOverflow Overflow;
        std::string Expected;
    };
    // With Fail, any body past the limit gives an empty result; with KeepStart it is cut to
    // exactly the limit, so a limit of 0 also gives an empty string.
    const Case cases[] = {
        {"/2499", kLimit, MTBodyOverflow::Fail, BytesOfEveryValue(2499)},
        {"/2500", kLimit, MTBodyOverflow::Fail, BytesOfEveryValue(2500)},
        {"/2501", kLimit, MTBodyOverflow::Fail, ""},
        {"/endless", kLimit, MTBodyOverflow::Fail, ""},
        {"/2500", kLimit, MTBodyOverflow::KeepStart, BytesOfEveryValue(2500)},
        {"/2501", kLimit, MTBodyOverflow::KeepStart, BytesOfEveryValue(2500)},
        {"/endless", kLimit, MTBodyOverflow::KeepStart, BytesOfEveryValue(2500)},
        {"/endless", 1000, MTBodyOverflow::KeepStart, BytesOfEveryValue(1000)},
        {"/endless", 0, MTBodyOverflow::KeepStart, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.Path << " limit " << c.Limit << " keep start "
                                        << (c.Overflow == MTBodyOverflow::KeepStart));
        // One routine serves every case, so each case sets both fields.
        Routine.MaxBodyBytes = c.Limit;
        Routine.Overflow = c.Overflow;
        EXPECT_EQ(Routine.GetUrl(server.Url(c.Path)), c.Expected);
    }
}

TEST_F(InternetRoutineTest, BodyIsReturnedWholeAfterOneReadPerThousandBytesAndAnEmptyOne)
{
    struct Case
    {
        std::string Path;
        int Status;
        std::string Body;
        int Reads;
    };
    // Reads is one per started thousand bytes plus the final empty read: 2500 bytes take 1000,
    // 1000, 500 and an empty read, 4 in all, while an empty body takes only the empty read.
    const std::vector<Case> cases = {
        {"/empty", 200, "", 1},
        {"/short", 200, "x", 2},
        {"/999", 200, BytesOfEveryValue(999), 2},
        {"/1000", 200, BytesOfEveryValue(1000), 2},
        {"/1001", 200, BytesOfEveryValue(1001), 3},
        {"/2500", 200, BytesOfEveryValue(2500), 4},
        {"/missing", 404, "<html><body>404 Not Found</body></html>", 2},
        {"/failing", 500, "<html>server error</html>", 2},
    };
    LoopbackHttpServer server;
    for (const Case& c : cases)
    {
        server.Server().Get(c.Path, [c](const httplib::Request&, httplib::Response& res) {
            res.status = c.Status;
            res.set_content(c.Body, "text/html");
        });
    }
    server.Start();

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Path);
        PumpCalls = 0;
        // A 404 or 500 answer is no failure here: its body is returned like any other.
        EXPECT_EQ(Routine.GetUrl(server.Url(c.Path)), c.Body);
        // One attempt to open the session, one to open the URL, one per read.
        EXPECT_EQ(PumpCalls, 2 + c.Reads);
    }
    // Each path was requested exactly once, so no step was repeated against the server.
    EXPECT_EQ(server.RequestCount(), cases.size());
}

TEST_F(InternetRoutineTest, EachNetworkCallIsTriedAttemptsTimes)
{
    struct Case
    {
        std::int32_t Attempts;
        std::size_t Dropped;
        std::string Expected;
        std::size_t Connections;
        int PumpCalls;
    };
    // Attempts of 0 or below skip even the session, so neither the pump nor the server is reached.
    const Case cases[] = {
        {1, 1, "", 1, 2},      // a failing open is not repeated
        {1, 0, "hello", 1, 4}, // session, URL, the body, the empty read
        {3, 2, "hello", 3, 6}, // the third try opens the URL and the download goes on
        {3, 3, "", 3, 4},      // three failed tries abandon the download
        {0, 0, "", 0, 0},      // no attempt at all
        {-2, 0, "", 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "attempts " << c.Attempts << ", dropped " << c.Dropped);
        // The first `Dropped` connections are closed without an answer.
        LoopbackTcpServer service([&c](int socket, std::size_t index) {
            test::ReadRequestHead(socket);
            if (index >= c.Dropped)
                test::SendAll(socket, test::HttpAnswer("200 OK", "hello"));
        });
        Routine.Attempts = c.Attempts;
        PumpCalls = 0;
        EXPECT_EQ(Routine.GetUrl(service.Url("/")), c.Expected);
        EXPECT_EQ(service.ConnectionCount(), c.Connections);
        // Pump calls are 1 for the session, plus the URL tries, plus the reads: three tries with
        // two dropped give 1 + 3 + 2 = 6.
        EXPECT_EQ(PumpCalls, c.PumpCalls);
    }
}

TEST_F(InternetRoutineTest, AbortIsSeenAfterEveryAttempt)
{
    LoopbackHttpServer server;
    server.Server().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(3000, 'a'), "text/plain");
    });
    server.Start();

    // Set before the download: the session is opened once, no URL is opened.
    Routine.Aborted = true;
    EXPECT_EQ(Routine.GetUrl(server.Url()), "");
    // The single call is the session attempt; Aborted is seen right after it, before any URL
    // attempt.
    EXPECT_EQ(PumpCalls, 1);
    EXPECT_EQ(server.RequestCount(), 0u);

    // Set while the body is being read: the download is abandoned, nothing is returned.
    Routine.Aborted = false;
    Routine.Attempts = 3;
    PumpCalls = 0;
    // For 3000 bytes, call 1 opens the session, call 2 the URL, and calls 3 and 4 are the first
    // two reads; aborting on call 4 drops the partial body, and no retry follows although three
    // attempts are allowed.
    OnPump = [this](int call) {
        if (call == 4)
            Routine.Aborted = true;
    };
    EXPECT_EQ(Routine.GetUrl(server.Url()), "");
    EXPECT_EQ(PumpCalls, 4);
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(InternetRoutineTest, ExceptionOutsideTheNetworkCallsReachesTheCaller)
{
    LoopbackHttpServer server;
    server.Server().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    server.Start();
    // Call 3 comes before the first read; the exception is not counted as a failed attempt but
    // leaves GetUrl.
    OnPump = [](int call) {
        if (call == 3)
            throw std::runtime_error("window handler failed");
    };
    EXPECT_THROW(Routine.GetUrl(server.Url()), std::runtime_error);
}

TEST_F(InternetRoutineTest, GetUrlUsesTheSystemProxyAndGetUrlExTheGivenAccessType)
{
    LoopbackHttpServer server;
    server.Server().Get("/cfg", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("cfg", "text/plain");
    });
    server.Start();
    test::LoopbackProxy proxy(test::ProxyKind::Corporate);
    const ScopedSystemProxy corporate(proxy.Url());

    // A name only the proxy knows: the request can only have gone through it.
    EXPECT_EQ(Routine.GetUrl(test::CorporateOnlyUrl(server.Port(), "/cfg")), "cfg");
    const auto throughProxy = server.LastRequest();
    EXPECT_NE(throughProxy.Header("Via").find("tollmarsh-test"), std::string::npos);
    EXPECT_EQ(throughProxy.Header("User-Agent"), "Mozilla/4.0 (compatible)");
    EXPECT_EQ(throughProxy.Header("Pragma"), "no-cache");

    Routine.UserAgent = "Other/2";
    // A direct access type bypasses the system proxy, so no Via header appears, and the changed
    // UserAgent is used.
    EXPECT_EQ(Routine.GetUrlEx(server.Url("/cfg"), INTERNET_OPEN_TYPE_DIRECT), "cfg");
    EXPECT_FALSE(server.LastRequest().HasHeader("Via"));
    EXPECT_EQ(server.LastRequest().Header("User-Agent"), "Other/2");

    // With access type 42 nothing reaches the server: the result is empty and the count stays at
    // the two earlier requests.
    EXPECT_EQ(Routine.GetUrlEx(server.Url("/cfg"), 42), "");
    EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(InternetRoutineTest, SeveralThreadsMayDownloadWithOneRoutine)
{
    LoopbackHttpServer server;
    server.Server().Get(R"(/page/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // The body is 1500 copies of the id's first digit followed by the id; ids run 10 to 14 for
        // thread 0 and 40 to 44 for thread 3, so a body meant for another thread or download
        // cannot match.
        res.set_content(std::string(1500, req.matches[1].str()[0]) + req.matches[1].str(), "text/plain");
    });
    server.Start();

    constexpr int kThreads = 4;
    constexpr int kDownloads = 5;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDownloads; ++i)
            {
                const std::string id = std::to_string(t * 10 + i + 10);
                if (Routine.GetUrl(server.Url("/page/" + id)) != std::string(1500, id[0]) + id)
                    ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    // Pumps belong to their threads: the workers' downloads never ran the test thread's.
    EXPECT_EQ(PumpCalls, 0);
}

} // namespace
} // namespace tollmarsh
