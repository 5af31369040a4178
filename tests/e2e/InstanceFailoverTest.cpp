/*
 * Runs whole end-to-end failover checks: three service instances start on loopback addresses of
 * their own, each named as peer by the other two, and a CLI run gets all three as mirrors over a
 * list padded with a never-answering listener. Four SOCKS5 proxies and the silent listener are
 * made once for the suite; each test builds its own Instances. InstanceInUse polls each instance's
 * metrics through ChecksTaken to find the one the run picked. One test kills that instance mid-run
 * and expects a clean finish through the others; the other kills all three and expects the
 * service-failure message with partial results kept.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/LoopbackListener.h"
#include "support/LoopbackProxy.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;

// Three instances of the service, each on an address of its own and each naming the other two,
// so that every instance serves a configuration listing all three; the proxies sit on a fourth
// address, so each instance's judge sees them, not itself, as the party that reached it.
constexpr std::array<const char*, 3> kInstances = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
constexpr const char* kProxies = "127.0.0.5";

// The second test matches this as an exact prefix of the CLI's error output, so a single changed
// character fails it.
constexpr const char* kServiceFailure =
    "Program didn't tested all proxies in proxylist because (sometimes) can't connect to our web server: ";

std::string BaseUrl(const char* address, int port)
{
    return "http://" + std::string(address) + ":" + std::to_string(port);
}

// Checks an instance has taken so far: answered ones and those in flight, read from its
// metrics; -1 when it does not answer.
long ChecksTaken(const char* address, int port)
{
    // The short connect and read limits keep a killed instance from stalling the polling loop; it
    // reads as -1 within about three seconds.
    httplib::Client client(address, port);
    client.set_connection_timeout(1s);
    client.set_read_timeout(2s);
    const auto answer = client.Get("/metrics");
    if (!answer || answer->status != 200)
        return -1;
    long taken = 0;
    std::istringstream lines(answer->body);
    for (std::string line; std::getline(lines, line);)
    {
        // Adds each labelled checks_total series and the in-flight gauge, taking the text after
        // the last space as the value; for example "tollmarsh_checks_in_flight 3" adds 3.
        if (line.rfind("tollmarsh_checks_total{", 0) == 0 ||
            line.rfind("tollmarsh_checks_in_flight ", 0) == 0)
            taken += std::stol(line.substr(line.rfind(' ') + 1));
    }
    return taken;
}

// The three instances, started together (each must know the others' ports).
class Instances
{
public:
    Instances()
    {
        // On the first pass Processes are still empty, so AllRunning is false and the loop runs;
        // if any instance has died, all three get new ports and processes, at most three times.
        for (int attempt = 0; attempt < 3 && !AllRunning(); ++attempt)
        {
            for (std::size_t i = 0; i < kInstances.size(); ++i)
            {
                Processes[i] = std::make_unique<test::DaemonProcess>();
                Ports[i] = test::FreeLoopbackPort(kInstances[i]);
            }
            // A separate loop because Url(peer) reads Ports[peer]: every port must be chosen
            // before any instance's arguments are built.
            for (std::size_t i = 0; i < kInstances.size(); ++i)
            {
                const std::string listen = std::string(kInstances[i]) + ":" + std::to_string(Ports[i]);
                std::vector<std::string> args = {TOLLMARSH_SERVICE_PATH,
                                                 "--listen",
                                                 listen,
                                                 "--public-url",
                                                 Url(i),
                                                 "--egress",
                                                 kInstances[i],
                                                 "--allow-private",
                                                 "--max-per-target",
                                                 "64"};
                // Each instance is given the two others, e.g. instance 0 gets Url(1) and Url(2).
                for (std::size_t peer = 0; peer < kInstances.size(); ++peer)
                {
                    if (peer != i)
                        args.insert(args.end(), {"--peer-url", Url(peer)});
                }
                Processes[i]->Start(args, Folder.File("service" + std::to_string(i) + ".log"), kInstances[i],
                                    Ports[i]);
            }
        }
        if (!AllRunning())
            throw std::runtime_error("the three instances did not start");
        // Readiness is awaited only once all three run; WaitUntilReady throws after 10 s with that
        // instance's log.
        for (std::size_t i = 0; i < kInstances.size(); ++i)
            WaitUntilReady(i);
    }

    std::string Url(std::size_t i) const { return BaseUrl(kInstances[i], Ports[i]); }
    std::string Mirrors() const
    {
        // Space-separated, in instance order, for TOLLMARSH_MIRRORS.
        return Url(0) + "/tollmarsh.cfg " + Url(1) + "/tollmarsh.cfg " + Url(2) + "/tollmarsh.cfg";
    }
    long ChecksTaken(std::size_t i) const { return tollmarsh::ChecksTaken(kInstances[i], Ports[i]); }
    void Kill(std::size_t i)
    {
        // SIGKILL gives the instance no chance to drain or answer checks in flight, which is what
        // the failover tests rely on.
        Processes[i]->Signal(SIGKILL);
        Processes[i]->WaitForExit(5s);
    }
    std::string Log(std::size_t i) const
    {
        try
        {
            // Empty on a read failure, so the log can be added to an error message without
            // throwing again.
            return Folder.Read("service" + std::to_string(i) + ".log");
        }
        catch (const std::exception&)
        {
            return {};
        }
    }

private:
    bool AllRunning() const
    {
        return std::all_of(Processes.begin(), Processes.end(),
                           [](const auto& p) { return p && p->Running(); });
    }

    void WaitUntilReady(std::size_t i) const
    {
        httplib::Client client(kInstances[i], Ports[i]);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until)
        {
            if (const auto answer = client.Get("/readyz"); answer && answer->status == 200)
                return;
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("instance " + Url(i) + " did not become ready:\n" + Log(i));
    }

    test::TempDir Folder;
    std::array<int, 3> Ports{};
    std::array<std::unique_ptr<test::DaemonProcess>, 3> Processes;
};

// The destination's lines without their line ends.
std::vector<std::string> Lines(const std::string& text)
{
    // A trailing CR is dropped so CRLF output compares with AllGood; order is kept, so the first
    // test's equality needs the destination sorted.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

class InstanceFailoverTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Built once and shared by both tests; TearDownTestSuite frees the silent listener first.
        const test::ProxyPlacement placement{kProxies, kProxies, true};
        for (auto& proxy : Good)
            proxy = std::make_unique<test::LoopbackProxy>(test::ProxyKind::Socks5, placement);
        Silent = std::make_unique<test::LoopbackListener>(test::ListenerKind::Silent, kProxies);
    }
    static void TearDownTestSuite()
    {
        Silent.reset();
        for (auto& proxy : Good)
            proxy.reset();
    }

    // The good proxies spread over a list that a dead proxy holding every check for its whole
    // time limit makes last several seconds with four workers.
    static std::string Source()
    {
        // Each good proxy is followed by eight silent lines: 36 lines, 32 of which hold a check
        // for the whole one-second timeout, about 8 s of held checks over four workers.
        std::string source;
        for (const auto& proxy : Good)
        {
            source += proxy->Address() + "\r\n";
            for (int i = 0; i < 8; ++i)
                source += Silent->Address() + "\r\n";
        }
        return source;
    }

    static std::vector<std::string> AllGood()
    {
        std::vector<std::string> lines;
        for (const auto& proxy : Good)
            lines.push_back(proxy->Address() + "@SOCKS5");
        // Sorted to compare with the destination read through Lines.
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Waits until one instance has taken checks of the run; its index, or -1.
    static int InstanceInUse(const Instances& instances, std::chrono::milliseconds limit)
    {
        // Counts include checks in flight, so an instance holding a silent check is found before
        // it has answered anything.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until)
        {
            for (std::size_t i = 0; i < kInstances.size(); ++i)
            {
                if (instances.ChecksTaken(i) > 0)
                    return static_cast<int>(i);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    static inline std::array<std::unique_ptr<test::LoopbackProxy>, 4> Good;
    static inline std::unique_ptr<test::LoopbackListener> Silent;
};

TEST_F(InstanceFailoverTest, RunCompletesThroughTheOthersWhenItsInstanceIsKilled)
{
    Instances instances;
    test::TempDir dir;
    dir.Write("proxies.txt", Source());
    test::ChildProcess cli(test::CliProgram(),
                           {"-q", "-t", "socks5", "--timeout", "1", "--threads", "4", "-o",
                            dir.File("good.txt").string(), dir.File("proxies.txt").string()},
                           {{"TOLLMARSH_MIRRORS", instances.Mirrors()}, {"TOLLMARSH_RETRY_WAIT_MS", "200"}},
                           dir.Path());

    const int lost = InstanceInUse(instances, 10s);
    ASSERT_GE(lost, 0) << "no instance took a check";
    // Mid-run: some checks answered, the rest of the list still to come, some in flight.
    std::this_thread::sleep_for(1500ms);
    // Any other instance must still read 0 here; one that does not answer reads -1 and fails this
    // as well.
    for (std::size_t i = 0; i < kInstances.size(); ++i)
    {
        if (static_cast<int>(i) != lost)
        {
            EXPECT_EQ(instances.ChecksTaken(i), 0) << "the run used two instances before any was lost";
        }
    }
    // Killed while checks of the silent lines are still held and more of the list is queued.
    instances.Kill(static_cast<std::size_t>(lost));

    const test::ChildOutcome outcome = cli.Wait(120s);
    EXPECT_EQ(outcome.ExitCode, 0) << outcome.Err;
    // With -q, failing over to another instance must print nothing.
    EXPECT_EQ(outcome.Err, "");
    EXPECT_EQ(Lines(dir.Read("good.txt")), AllGood());
    long others = 0;
    for (std::size_t i = 0; i < kInstances.size(); ++i)
    {
        if (static_cast<int>(i) != lost)
            others += std::max(instances.ChecksTaken(i), 0L);
    }
    // A positive sum shows the remaining checks were taken by the surviving instances.
    EXPECT_GT(others, 0) << "the run never moved";
}

TEST_F(InstanceFailoverTest, RunGivesUpWithTheMessageOnlyWhenEveryInstanceIsLost)
{
    Instances instances;
    test::TempDir dir;
    dir.Write("proxies.txt", Source());
    test::ChildProcess cli(test::CliProgram(),
                           {"-q", "-t", "socks5", "--timeout", "1", "--threads", "4", "-o",
                            dir.File("good.txt").string(), dir.File("proxies.txt").string()},
                           {{"TOLLMARSH_MIRRORS", instances.Mirrors()}, {"TOLLMARSH_RETRY_WAIT_MS", "200"}},
                           dir.Path());

    ASSERT_GE(InstanceInUse(instances, 10s), 0) << "no instance took a check";
    // Shorter than the first test's wait, so the loss lands while most of the list remains.
    std::this_thread::sleep_for(500ms);
    for (std::size_t i = 0; i < kInstances.size(); ++i)
        instances.Kill(i);

    const test::ChildOutcome outcome = cli.Wait(120s);
    EXPECT_EQ(outcome.ExitCode, 1) << outcome.Err;
    // A result of 0 means Err begins with the message.
    EXPECT_EQ(outcome.Err.rfind(kServiceFailure, 0), 0u) << outcome.Err;
    // What was found before the loss is kept.
    const std::vector<std::string> all = AllGood();
    // Every line kept must be a good proxy; an empty destination also passes.
    for (const std::string& line : Lines(dir.Read("good.txt")))
        EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line;
}

} // namespace
} // namespace tollmarsh
