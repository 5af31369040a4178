/*
 * Tests MTProxyCheckThread, a worker that repeatedly takes a proxy line through OnGetProxy and has
 * an MTProxyTest check it against a fake service. For each class found, it passes the address plus
 * the tag from ProxyClassTags to OnPutProxy. Feed supplies both callbacks under a lock, and
 * CheckWorkerTest fixes the service's answer for each address. A worker ends on an empty line from
 * the source, on a refused last line, or on a service failure, which it records in gMainThread
 * when one exists. MTProxyCheckThreadList pools workers over shared streams, used as
 * SetThreadCount, CreateThreads, StartAll, WaitForAll; StopAll terminates workers, even during
 * creation.
 */
#include "run/ChkThrd.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "RunFixture.h"
#include "input/InProxyStream.h"
#include "input/OutStringStream.h"
#include "run/ChkThrdList.h"
#include "run/MainThrd.h"
#include "support/FakeCheckingService.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using test::FakeAnswer;
using test::FakeCheckingService;
namespace ff = test::fakeflags;

TEST(ProxyClassTagsTest, FollowsTheTagTable)
{
    struct Case
    {
        MTProxyFlags Flags;
        std::vector<std::string> Tags;
    };
    // One tag covers the HTTP group: Elite when pfHighAnonymous is set, else Anon when pfAnonymous
    // is, and HTTPS when pfHttps is set. pfAnonymous alone gives @AnonHTTP. SOCKS4 and SOCKS5 each
    // add a tag of their own, so pfHttp | pfSocks4 gives @HTTP then @SOCKS4; the last case's two
    // bits alone give no tag.
    const Case cases[] = {
        {0, {}},
        {pfHttp, {"@HTTP"}},
        {pfHttp | pfHttps, {"@HTTPS"}},
        {pfAnonymous, {"@AnonHTTP"}},
        {pfAnonymous | pfHighAnonymous, {"@EliteHTTP"}},
        {pfAnonymous | pfHttps | pfHttp, {"@AnonHTTPS"}},
        {pfHighAnonymous | pfHttps, {"@EliteHTTPS"}},
        {pfHttp | pfSocks4, {"@HTTP", "@SOCKS4"}},
        {pfSocks5, {"@SOCKS5"}},
        {0xFF, {"@EliteHTTPS", "@SOCKS4", "@SOCKS5"}},
        {pfHttp | pfAnonymous | pfHighAnonymous | pfHttps | pfSocks4 | pfSocks5,
         {"@EliteHTTPS", "@SOCKS4", "@SOCKS5"}},
        {0x10 | 0x20, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProxyClassTags(c.Flags), c.Tags) << "flags " << int(c.Flags);
}

// A proxy source and a good-proxy sink for one worker, safe to use from its thread.
struct Feed
{
    std::mutex Lock;
    std::deque<std::string> Proxies;
    std::vector<std::string> Lines;
    // Which calls of the sink answer false (1-based); empty: every line is accepted.
    std::set<int> Refuse;
    int Calls = 0;

    // Hands out proxies front to back and then an empty line, after which a worker ends.
    void Get(std::string& line)
    {
        std::lock_guard guard(Lock);
        line.clear();
        if (!Proxies.empty())
        {
            line = Proxies.front();
            Proxies.pop_front();
        }
    }
    bool Put(const std::string& line)
    {
        std::lock_guard guard(Lock);
        Lines.push_back(line);
        // Calls counts every sink call, so Refuse {2} refuses exactly the second line passed in,
        // which is still recorded in Lines.
        return Refuse.count(++Calls) == 0;
    }
    // With withSink false, OnPutProxy stays unset, so the worker checks proxies without writing
    // any line.
    void Connect(MTProxyCheckThread& worker, bool withSink = true)
    {
        worker.OnGetProxy = [this](std::string& line) { Get(line); };
        if (withSink)
            worker.OnPutProxy = [this](const std::string& line) { return Put(line); };
    }
    std::size_t Left()
    {
        std::lock_guard guard(Lock);
        return Proxies.size();
    }
};

class CheckWorkerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Service.SetAnswer("10.0.0.1:80", {ff::Http | ff::Https});
        Service.SetAnswer("10.0.0.2:80", {ff::Anonymous | ff::HighAnonymous});
        Service.SetAnswer("10.0.0.3:80", {0xCF});
        Service.SetAnswer("10.0.0.4:80", {0});
        Service.SetAnswer("10.0.0.5:1080", {ff::Socks5});
        Service.SetAnswer("10.0.0.6:80", {ff::Http | ff::Socks4});
        Service.SetAnswer("10.0.0.7:80", {ff::Socks4 | ff::Socks5});
        Service.SetAnswer("10.9.9.9:80", {ff::Http, /*Genuine=*/false});
        test::FillProxySettings(Service.CheckerUrl("socks"));
        // A 1 ms retry wait keeps the three tries before a service failure quick.
        SharedTest.RetryWaitMs = 1;
    }

    test::ScopedSystemProxy Direct{""};
    FakeCheckingService Service;
    MTProxyTest SharedTest;
};

TEST_F(CheckWorkerTest, WritesOneTaggedLinePerClassWithASharedOrAPrivateTest)
{
    // The same run is made with the fixture's shared MTProxyTest and with none, in which case the
    // worker uses one of its own.
    for (MTProxyTest* test : {&SharedTest, static_cast<MTProxyTest*>(nullptr)})
    {
        Feed feed;
        feed.Proxies = {"10.0.0.1:80", "10.0.0.2:80",   "10.0.0.3:80",
                        "10.0.0.4:80", "10.0.0.5:1080", "10.0.0.6:80"};
        const std::size_t before = Service.CheckCount();
        MTProxyCheckThread worker(test);
        feed.Connect(worker);
        EXPECT_FALSE(worker.Finished());
        worker.Resume();
        worker.WaitFor();
        EXPECT_TRUE(worker.Finished());
        EXPECT_EQ(feed.Lines, (std::vector<std::string>{"10.0.0.1:80@HTTPS", "10.0.0.2:80@EliteHTTP",
                                                        "10.0.0.3:80@EliteHTTPS", "10.0.0.3:80@SOCKS4",
                                                        "10.0.0.3:80@SOCKS5", "10.0.0.5:1080@SOCKS5",
                                                        "10.0.0.6:80@HTTP", "10.0.0.6:80@SOCKS4"}));
        EXPECT_EQ(Service.CheckCount() - before, 6u)
            << "each proxy is tested once, the one without class too";
    }
}

TEST_F(CheckWorkerTest, WithoutSinkTestsEverythingAndWithoutSourceTakesNothing)
{
    Feed feed;
    feed.Proxies = {"10.0.0.1:80", "10.0.0.3:80", "10.0.0.5:1080"};
    MTProxyCheckThread tester(&SharedTest);
    feed.Connect(tester, /*withSink=*/false);
    tester.Resume();
    tester.WaitFor();
    // All three proxies are checked, although nothing is written.
    EXPECT_EQ(Service.CheckCount(), 3u);
    EXPECT_TRUE(feed.Lines.empty());

    // Without OnGetProxy the worker finishes at once and checks nothing.
    MTProxyCheckThread idle(&SharedTest);
    idle.Resume();
    idle.WaitFor();
    EXPECT_TRUE(idle.Finished());
    EXPECT_EQ(Service.CheckCount(), 3u);
}

TEST_F(CheckWorkerTest, OnlyARefusedLastLineOfAProxyStopsTheWorker)
{
    struct Case
    {
        const char* Name;
        std::set<int> Refuse;
        std::size_t LinesWritten;
        std::size_t ProxiesLeft;
    };
    // 10.0.0.7:80 gives two lines (SOCKS4, SOCKS5), 10.0.0.5:1080 one.
    const Case cases[] = {
        {"last line refused", {2}, 2, 1},
        {"first line refused, last accepted", {1}, 3, 0},
        {"every line accepted", {}, 3, 0},
    };
    for (const Case& c : cases)
    {
        Feed feed;
        feed.Proxies = {"10.0.0.7:80", "10.0.0.5:1080"};
        feed.Refuse = c.Refuse;
        MTProxyCheckThread worker(&SharedTest);
        feed.Connect(worker);
        worker.Resume();
        worker.WaitFor();
        EXPECT_EQ(feed.Lines.size(), c.LinesWritten) << c.Name;
        EXPECT_EQ(feed.Left(), c.ProxiesLeft) << c.Name;
        // A stop caused by refusal shows as Terminated; a run ended by an empty source does not.
        EXPECT_EQ(worker.Terminated(), c.ProxiesLeft != 0) << c.Name;
        EXPECT_TRUE(worker.Finished()) << c.Name;
    }
}

TEST_F(CheckWorkerTest, ServiceFailureStoresTheMessageInTheControllerAndStopsThisWorker)
{
    // With a controller present the failure message lands in gMainThread; it is reset afterwards
    // so later code runs without one.
    gMainThread.reset(new MTMainThread());
    Feed feed;
    feed.Proxies = {"10.9.9.9:80", "10.0.0.5:1080"};
    MTProxyCheckThread worker(&SharedTest);
    feed.Connect(worker);
    worker.Resume();
    worker.WaitFor();
    EXPECT_EQ(Service.CheckCount("10.9.9.9:80"), 3u) << "three tries before the service counts as failed";
    EXPECT_TRUE(feed.Lines.empty()) << "no line for the failed proxy, though its page carried a class marker";
    EXPECT_EQ(feed.Left(), 1u) << "the worker stops after the failure";
    EXPECT_TRUE(gMainThread->HasError());
    EXPECT_EQ(gMainThread->ErrorText(), kServiceFailureMessage);
    EXPECT_EQ(std::string(kServiceFailureMessage).find('\n'), std::string::npos);
    gMainThread.reset();

    // Without a controller the failure still stops the worker.
    MTProxyCheckThread alone(&SharedTest);
    // The feed is reused: only its queue is refilled, while Lines and the call count carry over
    // from the first run.
    feed.Proxies = {"10.9.9.9:80", "10.0.0.5:1080"};
    feed.Connect(alone);
    alone.Resume();
    alone.WaitFor();
    EXPECT_EQ(feed.Left(), 1u);
}

TEST_F(CheckWorkerTest, TerminatedBeforeItsFirstCycleStillTestsOneProxy)
{
    Feed feed;
    feed.Proxies = {"10.0.0.5:1080", "10.0.0.1:80", "10.0.0.2:80"};
    MTProxyCheckThread worker(&SharedTest);
    feed.Connect(worker);
    // Terminate before Resume still lets the first cycle take and test one proxy, after which the
    // worker stops.
    worker.Terminate();
    worker.Resume();
    worker.WaitFor();
    EXPECT_EQ(feed.Lines, std::vector<std::string>{"10.0.0.5:1080@SOCKS5"});
    EXPECT_EQ(feed.Left(), 2u);
}

void RunWorkerWhoseSourceThrows()
{
    // No MTProxyTest is given, since the source throws before any check could happen.
    MTProxyCheckThread worker(nullptr);
    worker.OnGetProxy = [](std::string&) { throw std::runtime_error("disk on fire"); };
    worker.Resume();
    worker.WaitFor();
    std::fputs("the program went on\n", stderr);
}

TEST(CheckWorkerDeathTest, AnUnexpectedFailureEndsTheProgramWithTheErrorReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The runtime_error from OnGetProxy surfaces as an EAssertionFailed report that carries the
    // original type and message and the place it was raised.
    EXPECT_EXIT(RunWorkerWhoseSourceThrows(), testing::ExitedWithCode(1),
                "Application Error: Exception EAssertionFailed in module run_tests at .*\n"
                "Please send me this information:\nstd::runtime_error: disk on fire\nError at\n"
                " \\(ChkThrd, line 138\\)");
}

TEST(CheckPoolTest, WithoutStreamsOrWorkers)
{
    // Without an input stream GetProxy clears the line, and without an output stream PutGoodProxy
    // returns false.
    MTProxyCheckThreadList pool(nullptr);
    std::string line = "left over";
    pool.GetProxy(line);
    EXPECT_EQ(line, "");
    EXPECT_FALSE(pool.PutGoodProxy("10.0.0.1:80@HTTP"));
    EXPECT_EQ(pool.GetCheckedCount(), 0);

    pool.CreateThreads();
    EXPECT_EQ(pool.WorkerCount(), 0u) << "ThreadCount starts at 0";
    EXPECT_TRUE(pool.AllFinished());

    pool.SetThreadCount(3);
    pool.CreateThreads();
    ASSERT_EQ(pool.WorkerCount(), 3u);
    pool.SetThreadCount(5);
    EXPECT_EQ(pool.GetThreadCount(), 3) << "no effect once workers exist";
    // Workers that were created but not started do not count as finished.
    EXPECT_FALSE(pool.AllFinished());
    pool.StartAll();
    pool.WaitForAll();
    EXPECT_TRUE(pool.AllFinished()) << "each worker found no proxy and ended";
}

class CheckPoolStreamTest : public CheckWorkerTest
{
protected:
    // A candidate file of `n` proxies 10.1.<i/200>.<i%200>:8080 and open streams over it.
    void OpenStreams(int n)
    {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ":8080\r";
        Folder.Write("candidates.tmp", text);
        Input.SetCapacity(7);
        ASSERT_TRUE(Input.Open(Folder.File("candidates.tmp").string()));
        ASSERT_TRUE(Output.Open(Folder.File("good.txt").string()));
    }

    test::TempDir Folder;
    MTInProxyStream Input;
    MTOutStringStream Output;
};

TEST_F(CheckPoolStreamTest, EveryProxyIsTakenOnceAndEveryGoodLineWritten)
{
    // Every 10.1.x.y address falls back to the default answer, which gives one SOCKS5 line each.
    Service.SetDefaultAnswer({ff::Socks5});
    OpenStreams(60);
    MTProxyCheckThreadList pool(&SharedTest);
    pool.SetThreadCount(4);
    pool.InputStream = &Input;
    pool.OutputStream = &Output;
    pool.CreateThreads();
    pool.StartAll();
    pool.WaitForAll();
    EXPECT_TRUE(pool.AllFinished());
    EXPECT_EQ(pool.GetCheckedCount(), 60);
    EXPECT_EQ(Output.Count(), 60);
    EXPECT_EQ(Service.CheckCount(), 60u);
    pool.InputStream = nullptr;
    pool.OutputStream = nullptr;
    // Output is closed so everything written reaches good.txt before the file is read back.
    Output.Close();
    const std::vector<std::string> lines = test::CrLfLines(Folder.Read("good.txt"));
    const std::set<std::string> unique(lines.begin(), lines.end());
    EXPECT_EQ(lines.size(), 60u);
    // Sixty distinct lines show that no proxy was handed to two workers.
    EXPECT_EQ(unique.size(), 60u);
    EXPECT_TRUE(unique.count("10.1.0.59:8080@SOCKS5"));
}

TEST_F(CheckPoolStreamTest, StopAllDuringCreateThreadsTerminatesTheWorkersMadeSoFar)
{
    OpenStreams(400);
    constexpr std::int32_t kWanted = 64;
    // The stop has to land while workers are being made; try a few times until it does.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        MTProxyCheckThreadList pool(&SharedTest);
        pool.SetThreadCount(kWanted);
        std::atomic<bool> created{false};
        std::atomic<bool> stoppedWhileCreating{false};
        std::thread stopper([&] {
            // The stopper waits until CreateThreads is under way or over; only a stop issued while
            // creation is still going counts as an attempt.
            while (!pool.Creating() && !created)
                std::this_thread::yield();
            if (pool.Creating())
            {
                pool.StopAll();
                stoppedWhileCreating = true;
            }
        });
        pool.CreateThreads();
        created = true;
        stopper.join();
        if (!stoppedWhileCreating)
            continue;
        // A stop that arrives during creation is carried out once creation ends, so Stopping is
        // false afterwards and every worker made so far is terminated.
        EXPECT_FALSE(pool.Stopping()) << "the recorded stop was carried out";
        EXPECT_FALSE(pool.Creating());
        const std::size_t made = pool.WorkerCount();
        EXPECT_LE(made, static_cast<std::size_t>(kWanted));
        for (std::size_t i = 0; i < made; ++i)
            EXPECT_TRUE(pool.Worker(i).Terminated()) << "worker " << i;

        // Once resumed, each of them takes and tests at most one proxy.
        const std::int32_t checkedBefore = Input.Count();
        pool.InputStream = &Input;
        pool.OutputStream = &Output;
        pool.StartAll();
        pool.WaitForAll();
        EXPECT_TRUE(pool.AllFinished());
        // Input.Count rises by exactly the number of workers, since each terminated worker still
        // takes one proxy.
        EXPECT_EQ(static_cast<std::size_t>(Input.Count() - checkedBefore), made);
        pool.InputStream = nullptr;
        pool.OutputStream = nullptr;
        return;
    }
    GTEST_SKIP() << "the stop never landed while workers were being made";
}

TEST_F(CheckPoolStreamTest, StopAllWhileRunningEndsEveryWorkerAfterItsProxy)
{
    // A 20 ms answer delay keeps the workers busy long enough for StopAll to land mid-run.
    Service.SetDefaultAnswer({ff::Http, true, test::MarkerCase::AsWritten, std::chrono::milliseconds(20)});
    OpenStreams(400);
    MTProxyCheckThreadList pool(&SharedTest);
    pool.SetThreadCount(3);
    pool.InputStream = &Input;
    pool.OutputStream = &Output;
    pool.CreateThreads();
    pool.StartAll();
    // Waiting for three written lines makes the stop land while checking is under way.
    while (Output.Count() < 3)
        std::this_thread::yield();
    pool.StopAll();
    EXPECT_FALSE(pool.Stopping());
    pool.WaitForAll();
    EXPECT_TRUE(pool.AllFinished());
    EXPECT_LT(Input.Count(), 400);
    // Each worker finishes the proxy it holds before stopping, so every proxy taken gives a line.
    EXPECT_EQ(Output.Count(), Input.Count()) << "every proxy taken was finished and written";
    pool.InputStream = nullptr;
    pool.OutputStream = nullptr;
}

} // namespace
} // namespace tollmarsh
