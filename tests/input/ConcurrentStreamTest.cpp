/*
 * Stress-tests the multi-threaded string streams with eight threads at once: consumers drain an
 * MTInProxyStream opened on a generated candidate file, and producers fill an MTOutStringStream.
 * During each run a CountWatcher thread polls the stream's Count and state without any lock and
 * flags any decrease, any value past the expected total, or a state beyond ssAlreadyOpen. A latch
 * releases all workers together so they contend from their first call. Afterwards the tests check
 * that no line was lost or duplicated and that each thread met its lines in order.
 */
#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "input/InProxyStream.h"
#include "input/OutStringStream.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using test::TempDir;

constexpr int kThreads = 8;

// Watches a stream's lock-free values while other threads use the stream: Count never goes
// back and never passes `limit`.
class CountWatcher
{
public:
    CountWatcher(const MTStringStream& stream, std::int32_t limit)
        : Thread([this, &stream, limit] {
              std::int32_t last = 0;
              while (!Stop.load())
              {
                  const std::int32_t now = stream.Count;
                  const MTStreamState state = stream.GetState();
                  // Once set, Bad stays set until Finish reads it.
                  if (now < last || now > limit || state > ssAlreadyOpen)
                      Bad.store(true);
                  last = now;
                  std::this_thread::yield();
              }
          })
    {}
    // Joining here as well keeps an assertion that leaves the scope early from destroying a
    // joinable std::thread, which would terminate the process.
    ~CountWatcher() { Finish(); }
    CountWatcher(const CountWatcher&) = delete;
    CountWatcher& operator=(const CountWatcher&) = delete;

    // A second call only rereads Bad, since the thread is no longer joinable after the first.
    bool Finish()
    {
        Stop.store(true);
        if (Thread.joinable())
            Thread.join();
        return !Bad.load();
    }

private:
    std::atomic<bool> Stop{false};
    std::atomic<bool> Bad{false};
    std::thread Thread;
};

struct CandidateFile
{
    std::string Text;
    std::vector<std::string> Proxies; // in file order
};

CandidateFile MakeCandidates(int lines)
{
    CandidateFile file;
    for (int i = 0; i < lines; ++i)
    {
        for (int k = 0; k < i % 4; ++k)
        {
            std::string proxy = "10." + std::to_string(k) + "." + std::to_string(i / 256 % 256) + "." +
                                std::to_string(i % 256) + ":" + std::to_string(i + 1);
            file.Text += "found " + proxy + " ";
            file.Proxies.push_back(std::move(proxy));
        }
        file.Text += "\r\n";
    }
    return file;
}

class InProxyStreamConsumers : public ::testing::TestWithParam<std::int32_t>
{
};

TEST_P(InProxyStreamConsumers, EveryProxyLineGoesToExactlyOneConsumer)
{
    TempDir dir;
    const CandidateFile file = MakeCandidates(12000);
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < file.Proxies.size(); ++i)
        position.emplace(file.Proxies[i], i);
    // A duplicate proxy would collapse in the map and make the position checks ambiguous.
    ASSERT_EQ(position.size(), file.Proxies.size());

    MTInProxyStream in;
    // The capacity is set before Open and the first FillBuffer, with the sizes listed at the
    // instantiation below.
    in.SetCapacity(GetParam());
    ASSERT_TRUE(in.Open(dir.Write("cand.tmp", file.Text).string()));
    ASSERT_TRUE(in.FillBuffer());

    const auto total = static_cast<std::int32_t>(file.Proxies.size());
    std::vector<std::vector<std::string>> taken(kThreads);
    {
        CountWatcher watcher(in, total);
        std::latch start(kThreads);
        std::vector<std::thread> consumers;
        for (int t = 0; t < kThreads; ++t)
            consumers.emplace_back([&, t] {
                start.arrive_and_wait();
                // An empty line ends a consumer, so GetString may return empty only once the
                // stream has nothing left.
                for (std::string line = in.GetString(); !line.empty(); line = in.GetString())
                    taken[static_cast<std::size_t>(t)].push_back(std::move(line));
            });
        for (auto& c : consumers)
            c.join();
        EXPECT_TRUE(watcher.Finish());
    }

    std::vector<bool> seen(file.Proxies.size(), false);
    for (const auto& mine : taken)
    {
        // The queue hands lines out in file order, so each consumer sees them in that order.
        std::size_t previous = 0;
        bool first = true;
        for (const auto& line : mine)
        {
            const auto it = position.find(line);
            ASSERT_NE(it, position.end()) << line;
            EXPECT_FALSE(seen[it->second]) << "handed out twice: " << line;
            seen[it->second] = true;
            // Positions must strictly increase within one consumer; with seen this catches both
            // duplicates and reordering.
            EXPECT_TRUE(first || it->second > previous) << line;
            previous = it->second;
            first = false;
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
    // After draining, Count equals the number of proxies, and a further GetString still returns
    // empty.
    EXPECT_EQ(in.Count(), total);
    EXPECT_EQ(in.GetString(), "");
    in.Close();
    // Close leaves the state at ssOk.
    EXPECT_EQ(in.GetState(), ssOk);
}

INSTANTIATE_TEST_SUITE_P(Capacities, InProxyStreamConsumers, ::testing::Values(1, 7, 250));

TEST(OutStringStreamProducers, EightProducersLoseNothing)
{
    TempDir dir;
    const std::string path = dir.File("good.txt").string();
    // 8 × 5000 = 40000 lines, each the thread number, a dot and its sequence number, such as
    // "3.17".
    constexpr int kPerThread = 5000;
    MTOutStringStream out;
    ASSERT_TRUE(out.Open(path));
    {
        CountWatcher watcher(out, kThreads * kPerThread);
        std::latch start(kThreads);
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t)
            producers.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < kPerThread; ++i)
                    EXPECT_TRUE(out.PutString(std::to_string(t) + "." + std::to_string(i)));
            });
        for (auto& p : producers)
            p.join();
        EXPECT_TRUE(watcher.Finish());
    }
    EXPECT_EQ(out.Count(), kThreads * kPerThread);
    out.Close();
    ASSERT_EQ(out.GetState(), ssOk);

    // Every line once, each ended by CR LF, each producer's lines in the order it put them.
    const std::string bytes = test::ReadFileBytes(path);
    std::vector<int> next(kThreads, 0);
    std::size_t pos = 0;
    int lines = 0;
    // A trailing fragment without CR LF fails the npos check below.
    while (pos < bytes.size())
    {
        const std::size_t end = bytes.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = bytes.substr(pos, end - pos);
        const std::size_t dot = line.find('.');
        ASSERT_NE(dot, std::string::npos) << line;
        const int t = std::stoi(line.substr(0, dot));
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Each thread's numbers must appear 0, 1, 2 and so on in file order, showing PutString
        // keeps one producer's order among the others.
        EXPECT_EQ(std::stoi(line.substr(dot + 1)), next[static_cast<std::size_t>(t)]) << line;
        ++next[static_cast<std::size_t>(t)];
        ++lines;
        pos = end + 2;
    }
    EXPECT_EQ(lines, kThreads * kPerThread);
    for (int n : next)
        EXPECT_EQ(n, kPerThread);
}

} // namespace
} // namespace tollmarsh
