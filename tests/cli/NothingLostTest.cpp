// Whatever ends tollmarsh-cli, the destination keeps its previous contents until the new ones
// are complete, no temporary file stays behind, and the exit code tells how it ended.

#include <chrono>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "platform/Collation.h"
#include "support/FakeCheckingService.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::MarkerCase;
namespace flags = test::fakeflags;
namespace fs = std::filesystem;

using Environment = std::map<std::string, std::optional<std::string>>;

constexpr const char* kPrevious = "previous list\r\n";
constexpr const char* kFoundFirst = "10.0.0.1:8080@HTTP\r\n10.0.0.2:1080@SOCKS5\r\n";

class NothingLostTest : public ::testing::Test
{
protected:
    NothingLostTest()
    {
        Dir.Write("good.txt", kPrevious);
        // The first two proxies answer at once; every other one keeps its worker busy.
        Service.SetAnswer("10.0.0.1:8080", {flags::Http});
        Service.SetAnswer("10.0.0.2:1080", {flags::Socks5});
        Service.SetDefaultAnswer({flags::Socks4, true, MarkerCase::AsWritten, 20s});
    }

    Environment Env(Environment extra = {}) const
    {
        extra.emplace("TOLLMARSH_MIRRORS", Service.MirrorUrl());
        return extra;
    }

    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Dir.Path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("~prx", 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Signals sent back to back could merge into one: each is taken before the next goes.
    static void SendAll(test::ChildProcess& child, const std::vector<int>& signals)
    {
        for (const int signal : signals) {
            child.Kill(signal);
            ASSERT_TRUE(child.WaitUntilDelivered(signal, 5s));
        }
    }

    test::TempDir Dir;
    test::FakeCheckingService Service;
};

// Signals at the two moments a run can be in: checking, or still preparing its input (the
// source is a pipe that nobody writes yet, so the conversion waits).
TEST_F(NothingLostTest, StopSignalsWriteWhatWasFoundOrKeepThePreviousList)
{
    enum class Moment
    {
        Checking,
        Preparing,
    };
    struct Row
    {
        const char* Name;
        bool ExtractOnly;
        Moment When;
        std::vector<int> Signals;
        int ExitCode;
        const char* Destination;
    };
    const Row rows[] = {
        {"Ctrl-C while checking", false, Moment::Checking, {SIGINT}, 130, kFoundFirst},
        {"SIGTERM while checking", false, Moment::Checking, {SIGTERM}, 143, kFoundFirst},
        {"SIGHUP while checking", false, Moment::Checking, {SIGHUP}, 129, kFoundFirst},
        {"second Ctrl-C while checking", false, Moment::Checking, {SIGINT, SIGINT}, 130, kPrevious},
        {"SIGTERM after SIGHUP while checking", false, Moment::Checking, {SIGHUP, SIGTERM}, 143, kPrevious},
        {"SIGTERM while preparing", false, Moment::Preparing, {SIGTERM}, 143, kPrevious},
        {"second Ctrl-C while preparing", false, Moment::Preparing, {SIGINT, SIGINT}, 130, kPrevious},
        {"Ctrl-C while extracting", true, Moment::Preparing, {SIGINT}, 130, kPrevious},
        {"SIGTERM while extracting", true, Moment::Preparing, {SIGTERM}, 143, kPrevious},
    };
    Dir.Write("list.txt", "10.0.0.1:8080\r\n10.0.0.2:1080\r\n10.0.0.3:3128\r\n");
    const fs::path pipe = Dir.File("pipe.txt");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::size_t checksBefore = Service.CheckCount();
        std::vector<std::string> args = {"--threads", "1", "-o", "good.txt"};
        if (row.ExtractOnly)
            args.insert(args.begin(), "--extract-only");
        args.push_back(row.When == Moment::Checking ? "list.txt" : "pipe.txt");
        test::ChildProcess child(test::CliProgram(), args, Env(), Dir.Path());
        if (row.When == Moment::Checking) {
            ASSERT_TRUE(WaitUntil([&] { return Service.CheckCount() == checksBefore + 3; }, 15s));
        } else {
            // The temporary file is reserved before the sources are read.
            ASSERT_TRUE(WaitUntil([&] { return !Leftovers().empty(); }, 15s));
        }
        EXPECT_EQ(Dir.Read("good.txt"), kPrevious) << "untouched while the run lasts";
        SendAll(child, row.Signals);
        if (row.When == Moment::Preparing && row.Signals.size() == 1 && !row.ExtractOnly) {
            // The conversion goes on to its end, then the stopped run ends without a check.
            // Not blocking: a program that is gone would leave the test waiting for a reader.
            int fd = -1;
            ASSERT_TRUE(WaitUntil(
                [&] { return (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 15s));
            const std::string text = "10.0.0.1:8080\r\n";
            EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(fd);
        }
        const test::ChildOutcome outcome = child.Wait(30s);
        EXPECT_EQ(outcome.ExitCode, row.ExitCode) << outcome.Err;
        EXPECT_EQ(Dir.Read("good.txt"), row.Destination);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        Dir.Write("good.txt", kPrevious);
    }
}

// Failures at the end of the work: nothing of the new list replaces the previous one.
TEST_F(NothingLostTest, FailuresKeepThePreviousListAndLeaveNothing)
{
    // The candidate file takes more than one read: the first gives the two proxies, the
    // next one fails.
    Dir.Write("broken.txt",
              "10.0.0.1:8080\r\n10.0.0.2:1080\r\n" + std::string(300 * 1024, 'w') + "\r\n10.0.0.3:3128\r\n");
    Dir.Write("two.txt", "10.0.0.1:8080\r\n10.0.0.2:1080\r\n");
    const char* asan = std::getenv("ASAN_OPTIONS");
    const Environment failingReads = {
        {"LD_PRELOAD", TOLLMARSH_FAILING_READS_PATH},
        {"TOLLMARSH_TEST_FAILING_READS", "~prx"},
        // The stand-in comes before the sanitizer's runtime in an instrumented build.
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
    };
    struct Row
    {
        const char* Name;
        std::string Program;
        std::vector<std::string> Args;
        Environment Extra;
        int ExitCode;
        std::string Err;
        std::string Destination;
    };
    const std::vector<Row> rows = {
        {"extraction meets a read failure of its candidates",
         test::CliProgram(),
         {"--extract-only", "-o", "good.txt", "broken.txt"},
         failingReads,
         1,
         "Can't close source file!\n",
         kPrevious},
        // The proxies read before the failure are checked and written, unsorted, with the message.
        {"run meets a read failure of its candidates",
         test::CliProgram(),
         {"--threads", "1", "-o", "good.txt", "broken.txt"},
         failingReads,
         1,
         "Can't close source file!\n",
         kFoundFirst},
        // The candidates (28 bytes) fit under the file size limit, the good lines (42) do not.
        {"disk full when the good lines are written",
         "/usr/bin/prlimit",
         {"--fsize=40", test::CliProgram(), "-o", "good.txt", "two.txt"},
         {},
         1,
         "Can't close destination file!\n",
         kPrevious},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        test::ChildProcess child(row.Program, row.Args, Env(row.Extra), Dir.Path());
        const test::ChildOutcome outcome = child.Wait(60s);
        EXPECT_EQ(outcome.ExitCode, row.ExitCode) << outcome.Err;
        EXPECT_EQ(outcome.Err, row.Err);
        EXPECT_EQ(Dir.Read("good.txt"), row.Destination);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        Dir.Write("good.txt", kPrevious);
    }
}

TEST_F(NothingLostTest, KilledOutrightTheRunLeavesThePreviousList)
{
    Dir.Write("list.txt", "10.0.0.1:8080\r\n10.0.0.2:1080\r\n10.0.0.3:3128\r\n");
    test::ChildProcess child(test::CliProgram(), {"--threads", "1", "-o", "good.txt", "list.txt"}, Env(),
                             Dir.Path());
    ASSERT_TRUE(WaitUntil([&] { return Service.CheckCount() == 3; }, 15s));
    child.Kill(SIGKILL);
    const test::ChildOutcome outcome = child.Wait(10s);
    EXPECT_EQ(outcome.Signal, SIGKILL);
    // Only its temporary file can stay: nothing runs after SIGKILL.
    EXPECT_EQ(Dir.Read("good.txt"), kPrevious);
}

TEST_F(NothingLostTest, TheDestinationMayNotBeASourceByAnotherName)
{
    Dir.Write("list.txt", "10.0.0.1:8080\r\n");
    fs::create_symlink("list.txt", Dir.File("link.txt"));
    fs::create_hard_link(Dir.File("list.txt"), Dir.File("hard.txt"));
    const std::string list = (Dir.Path() / "list.txt").string();
    const std::string expected = list + " : Source and destination files should be different!\n";
    for (const bool extractOnly : {false, true}) {
        const std::vector<std::string> destinations = {"link.txt", "hard.txt", "./list.txt",
                                                       "../" + Dir.Path().filename().string() + "/list.txt"};
        for (const std::string& destination : destinations) {
            SCOPED_TRACE(destination);
            std::vector<std::string> args = {"-o", destination, "list.txt"};
            if (extractOnly)
                args.insert(args.begin(), "--extract-only");
            test::ChildProcess child(test::CliProgram(), args, Env(), Dir.Path());
            const test::ChildOutcome outcome = child.Wait(30s);
            EXPECT_EQ(outcome.ExitCode, 1);
            EXPECT_EQ(outcome.Err, expected);
            EXPECT_EQ(Dir.Read("list.txt"), "10.0.0.1:8080\r\n");
        }
    }
    EXPECT_TRUE(fs::is_symlink(Dir.File("link.txt")));
    EXPECT_EQ(Service.CheckCount(), 0u);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// SIGTERM, once or twice, at moments drawn at random over the whole life of the program: the
// destination holds the previous list or a complete, sorted list of good lines, never a part
// of one, and nothing is left behind.
TEST_F(NothingLostTest, SignalsAtRandomMomentsNeverCutTheDestination)
{
    std::string list;
    std::set<std::string> good;
    for (int i = 1; i <= 30; ++i) {
        const std::string proxy = "10.0.2." + std::to_string(i) + ":8080";
        list += proxy + "\r\n";
        good.insert(proxy + "@HTTP");
    }
    Dir.Write("list.txt", list);
    Service.SetDefaultAnswer({flags::Http, true, MarkerCase::AsWritten, 10ms});
    std::mt19937 random(20261215);
    const MTCollation collation;
    for (int round = 0; round < 12; ++round) {
        const bool twice = round % 2 == 1;
        const auto delay = std::chrono::milliseconds(random() % 600);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(delay.count()) + " ms");
        test::ChildProcess child(test::CliProgram(), {"-q", "--threads", "3", "-o", "good.txt", "list.txt"},
                                 Env(), Dir.Path());
        std::this_thread::sleep_for(delay);
        child.Kill(SIGTERM);
        // A program that has ended keeps the signal pending: no long wait for it.
        if (twice && child.WaitUntilDelivered(SIGTERM, 1s)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
            child.Kill(SIGTERM);
        }
        const test::ChildOutcome outcome = child.Wait(30s);
        // Before main the default action still ends it; after its end the signal comes too late.
        EXPECT_TRUE(outcome.ExitCode == 143 || outcome.ExitCode == 0 || outcome.Signal == SIGTERM)
            << outcome.ExitCode << " " << outcome.Err;
        const std::string text = Dir.Read("good.txt");
        if (text != kPrevious) {
            std::string previousLine;
            for (std::size_t start = 0; start < text.size();) {
                const std::size_t end = text.find("\r\n", start);
                ASSERT_NE(end, std::string::npos) << "a cut line: " << text.substr(start);
                const std::string line = text.substr(start, end - start);
                EXPECT_EQ(good.count(line), 1u) << line;
                EXPECT_TRUE(previousLine.empty() || collation.Compare(previousLine, line) < 0)
                    << "sorted, each line once: " << previousLine << " / " << line;
                previousLine = line;
                start = end + 2;
            }
        }
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        Dir.Write("good.txt", kPrevious);
    }
}

} // namespace
} // namespace tollmarsh
