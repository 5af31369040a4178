/*
 * Drives tollmarsh-cli end to end: each CliRunTest case writes source files into a private
 * TempDir, scripts a FakeCheckingService (answers per candidate, delays, configuration), starts
 * the program through ChildProcess with TOLLMARSH_MIRRORS pointing at the service, then checks the
 * exit code, both outputs, the destination, the requests the service recorded and that no ~prx
 * file is left. Signal cases poll the service's check count before sending SIGINT, so the
 * interrupt lands while checks are in flight. A few in-process cases cover progress formatting,
 * MTCliFrontEnd's error lines and MTCallQueue's cross-thread calls.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "cli/CliRun.h"
#include "run/MainThrd.h"
#include "support/FakeCheckingService.h"
#include "support/LoopbackProxy.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::MarkerCase;
namespace flags = test::fakeflags;

using Environment = std::map<std::string, std::optional<std::string>>;

// The exact standard error of a run whose checks against the service keep failing; it is compared
// byte for byte, including the space before the first newline.
constexpr const char* kServiceFailure =
    "Program didn't tested all proxies in proxylist because (sometimes) can't connect to our web server: \n"
    "possible web server too much load - too many users now tests proxies.\n"
    "Please try to test proxies again later.\n";

// Runs tollmarsh-cli as a child process in a private folder, against a fake checking service
// that is also its only configuration mirror.
class CliRunTest : public ::testing::Test
{
protected:
    // emplace never overwrites an existing key, so a caller that sets TOLLMARSH_MIRRORS itself, as
    // ChecksTravelThroughTheSystemProxy does, keeps its own value.
    Environment Env(Environment extra = {}) const
    {
        extra.emplace("TOLLMARSH_MIRRORS", Service.MirrorUrl());
        return extra;
    }

    // A child still running after 30 seconds is killed by Wait and its outcome marked TimedOut.
    test::ChildOutcome Run(const std::vector<std::string>& args, const Environment& extra = {})
    {
        test::ChildProcess child(test::CliProgram(), args, Env(extra), Dir.Path());
        return child.Wait(30s);
    }

    // The configuration naming the service for every type but `missing`.
    std::string ConfigurationFileWithout(const std::string& missing) const
    {
        // One '<type>-0' entry per proxy type, each pointing at that type's checker URL, with
        // `missing` left out so the program finds no URL for it.
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const std::string& type : test::ProxyTypeNames())
            if (type != missing)
                pairs.emplace_back(type + "-0", Service.CheckerUrl(type));
        return test::ConfigurationFile(pairs);
    }

    // Files in the folder apart from those the test wrote: no temporary file may be left.
    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Dir.Path())) {
            const std::string name = entry.path().filename().string();
            // rfind starting at position 0 can only match at the start, which makes this a prefix
            // test.
            if (name.rfind("~prx", 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    test::TempDir Dir;
    test::FakeCheckingService Service;
};

TEST_F(CliRunTest, FullRunFromTextAndHtmlSourcesWritesTaggedLinesSortedWithoutDuplicates)
{
    Dir.Write("list.txt", "Proxies of the day\r\n"
                          "10.0.0.2:1080 socks\r\n"
                          "PROXY.Example.com:3128\r\n"
                          "10.0.0.9:80 does not work\n"
                          "10.0.0.1:8080");
    Dir.Write("page.htm", "<html><body><table>\r\n"
                          "<tr><td>10.0.0.3</td><td>8000</td></tr>\r\n"
                          "<tr><td>10.0.0.1</td><td>8080</td></tr>\r\n"
                          "</table><p>proxy.example.com:3128</p></body></html>\r\n");
    Service.SetAnswer("10.0.0.1:8080", {flags::Http | flags::Anonymous, true, MarkerCase::Mixed});
    Service.SetAnswer("10.0.0.2:1080", {flags::Socks4 | flags::Socks5, true, MarkerCase::Lower});
    Service.SetAnswer("proxy.example.com:3128", {flags::HighAnonymous | flags::Https, true, MarkerCase::Upper});
    Service.SetAnswer("10.0.0.3:8000", {flags::Http});

    // The type http and the timeout 7 must both reach every check request's target.
    const test::ChildOutcome outcome =
        Run({"-t", "http", "--timeout", "7", "-o", "good.txt", "list.txt", "page.htm"});

    ASSERT_EQ(outcome.ExitCode, 0) << outcome.Err;
    EXPECT_EQ(outcome.Err, "");
    EXPECT_EQ(outcome.Out, "");
    EXPECT_EQ(Dir.Read("good.txt"), "10.0.0.1:8080@AnonHTTP\r\n"
                                    "10.0.0.2:1080@SOCKS4\r\n"
                                    "10.0.0.2:1080@SOCKS5\r\n"
                                    "10.0.0.3:8000@HTTP\r\n"
                                    "proxy.example.com:3128@EliteHTTPS\r\n");
    // Every candidate is checked, duplicates too, with the chosen type's URL and time limit.
    EXPECT_EQ(Service.CheckCount(), 7u);
    // Seven checks in all: five distinct candidates plus the two that appear in both files, each
    // checked again.
    EXPECT_EQ(Service.CheckCount("10.0.0.1:8080"), 2u);
    EXPECT_EQ(Service.CheckCount("10.0.0.9:80"), 1u);
    // The configuration download is skipped; every other recorded request is a check.
    for (const test::RecordedRequest& request : Service.Requests()) {
        if (request.Path == "/tollmarsh.cfg")
            continue;
        EXPECT_EQ(request.Target.rfind("/check/http?proxy=", 0), 0u) << request.Target;
        EXPECT_NE(request.Target.find("&timeout=7"), std::string::npos) << request.Target;
        EXPECT_EQ(request.Header("User-Agent"), "Mozilla/4.0 (compatible)");
    }
    // The configuration is fetched once for the whole run.
    EXPECT_EQ(Service.MirrorCount(), 1u);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(CliRunTest, NoSortKeepsTheOrderOfTheChecksAndDuplicates)
{
    Dir.Write("list.txt", "10.0.0.5:1080\r\n10.0.0.1:8080\r\n10.0.0.7:3128\r\n10.0.0.5:1080\r\n10.0.0.1:8080\r\n");
    Service.SetAnswer("10.0.0.5:1080", {flags::Socks5 | flags::Socks4 | flags::Https});
    Service.SetAnswer("10.0.0.1:8080", {flags::Http});

    const test::ChildOutcome outcome = Run({"--no-sort", "--threads", "1", "-o", "good.txt", "list.txt"});

    ASSERT_EQ(outcome.ExitCode, 0) << outcome.Err;
    EXPECT_EQ(Dir.Read("good.txt"), "10.0.0.5:1080@HTTPS\r\n10.0.0.5:1080@SOCKS4\r\n10.0.0.5:1080@SOCKS5\r\n"
                                    "10.0.0.1:8080@HTTP\r\n"
                                    "10.0.0.5:1080@HTTPS\r\n10.0.0.5:1080@SOCKS4\r\n10.0.0.5:1080@SOCKS5\r\n"
                                    "10.0.0.1:8080@HTTP\r\n");
    // The window's defaults: the SOCKS checking URL and 20 seconds.
    const test::RecordedRequest check = Service.Requests().back();
    // The last request is the check of the fifth line, carrying the socks URL and the 20-second
    // default.
    EXPECT_EQ(check.Target, "/check/socks?proxy=10.0.0.1&port=8080&timeout=20");
}

TEST_F(CliRunTest, ThreadCountComesFromTheOptionOrTheConfiguration)
{
    // Each case uses a fresh service, so the concurrency peak is measured per run.
    struct Case
    {
        const char* MaxThreads; // nullptr: no MaxThreads line
        std::optional<std::string> Option;
        std::size_t Expected;
    };
    // Six candidates, so the peak can never exceed six; no option and no MaxThreads expects 3, a
    // negative MaxThreads falls back to the same 3, and --threads beats the configuration.
    const Case cases[] = {
        {nullptr, std::nullopt, 3},
        {"5", std::nullopt, 5},
        {"-2", std::nullopt, 3},
        {"5", "2", 2},
        // Held to 1024 like --threads: every proxy gets a worker of its own at once.
        {"100000", std::nullopt, 6},
    };
    std::string list;
    for (int i = 1; i <= 6; ++i)
        list += "10.0.1." + std::to_string(i) + ":8080\r\n";
    Dir.Write("list.txt", list);
    for (const Case& c : cases) {
        test::FakeCheckingService service;
        // Long enough for every worker's first request to be under way at once, also on a busy
        // machine.
        service.SetDefaultAnswer({flags::Socks5, true, MarkerCase::AsWritten, 500ms});
        // Without a MaxThreads line the service keeps its default configuration.
        if (c.MaxThreads != nullptr)
            service.SetConfiguration(service.DefaultConfiguration({{"MaxThreads", c.MaxThreads}}));
        std::vector<std::string> args = {"-o", "good.txt", "list.txt"};
        if (c.Option)
            args.insert(args.end(), {"--threads", *c.Option});
        test::ChildProcess child(test::CliProgram(), args, {{"TOLLMARSH_MIRRORS", service.MirrorUrl()}},
                                 Dir.Path());
        const test::ChildOutcome outcome = child.Wait(30s);
        ASSERT_EQ(outcome.ExitCode, 0) << outcome.Err;
        // The 500 ms answer delay is what lets every worker's request be in flight together when
        // the peak is taken.
        EXPECT_EQ(service.MaxConcurrentChecks(), c.Expected) << (c.MaxThreads ? c.MaxThreads : "none");
        EXPECT_EQ(service.CheckCount(), 6u);
    }
}

// The progress figures as people and scripts read them.
TEST(CliProgressTest, LineAndJsonShowTestedGoodRateAndTimeLeft)
{
    // Figures in order: elapsed seconds, tested, good, total (-1 unknown, shown as null), rate per
    // second, in flight, busy waits. Worked ETA: (10000 - 1200) / 98.5 = 89.3 s, about 1 min 29 s;
    // 99900 / 10.0 = 9990 s, about 2 h 46 min. A zero rate or unknown total gives a null eta and
    // no time-left clause.
    const struct
    {
        MTProgressFigures Figures;
        const char* Line;
        const char* Json;
    } cases[] = {
        {{2.0, 10, 1, -1, 5.0, 3, 0}, "tested 10, good 1, 5.0/s",
         R"({"elapsed_s":2.0,"tested":10,"good":1,"total":null,"rate":5.0,"eta_s":null,"in_flight":3,"busy_waits":0})"},
        {{60.0, 1200, 57, 10000, 98.5, 512, 4}, "tested 1200 of 10000, good 57, 98.5/s, about 1 min 29 s left",
         R"({"elapsed_s":60.0,"tested":1200,"good":57,"total":10000,"rate":98.5,"eta_s":89.3,"in_flight":512,"busy_waits":4})"},
        {{1.0, 0, 0, 100000, 0.0, 0, 0}, "tested 0 of 100000, good 0, 0.0/s",
         R"({"elapsed_s":1.0,"tested":0,"good":0,"total":100000,"rate":0.0,"eta_s":null,"in_flight":0,"busy_waits":0})"},
        {{9.0, 100, 2, 100000, 10.0, 8, 0}, "tested 100 of 100000, good 2, 10.0/s, about 2 h 46 min left",
         R"({"elapsed_s":9.0,"tested":100,"good":2,"total":100000,"rate":10.0,"eta_s":9990.0,"in_flight":8,"busy_waits":0})"},
        // More tested than counted (a count cut short): nothing left, never a negative time.
        {{3.0, 12, 0, 10, 4.0, 0, 0}, "tested 12 of 10, good 0, 4.0/s, about 0 s left",
         R"({"elapsed_s":3.0,"tested":12,"good":0,"total":10,"rate":4.0,"eta_s":0.0,"in_flight":0,"busy_waits":0})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatProgressLine(c.Figures), c.Line);
        EXPECT_EQ(FormatProgressJson(c.Figures), c.Json);
    }
}

// --json-progress writes one JSON object a second to stderr, also when it is no terminal,
// and its last one counts the whole list.
TEST_F(CliRunTest, JsonProgressForScripts)
{
    // Eight candidates at 400 ms over two workers take about 1.6 s, long enough for at least one
    // once-a-second object.
    std::string list;
    for (int i = 1; i <= 8; ++i)
        list += "10.0.2." + std::to_string(i) + ":1080\r\n";
    Dir.Write("list.txt", list);
    Service.SetDefaultAnswer({flags::Socks5, true, MarkerCase::AsWritten, 400ms});
    const test::ChildOutcome outcome = Run({"--threads", "2", "--json-progress", "-o", "good.txt", "list.txt"});
    ASSERT_EQ(outcome.ExitCode, 0) << outcome.Err;
    std::istringstream lines(outcome.Err);
    std::string line;
    std::string last;
    int objects = 0;
    // Every line on standard error must be a whole JSON object, with no plain text mixed in.
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        last = line;
        ++objects;
    }
    EXPECT_GE(objects, 1);
    // The final object must count all eight list lines as its total.
    EXPECT_NE(last.find("\"total\":8"), std::string::npos) << last;
}

TEST_F(CliRunTest, BadUsageExitsWithTwoBeforeAnythingElse)
{
    Dir.Write("list.txt", "10.0.0.1:8080\r\n");
    // Each list must end with exit 2 and the usage text; the checks after the loop confirm that no
    // destination was created and no mirror was contacted.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"list.txt"},
        {"-o", "good.txt"},
        {"--bogus", "-o", "good.txt", "list.txt"},
        {"-t", "ftp", "-o", "good.txt", "list.txt"},
        {"--timeout", "0", "-o", "good.txt", "list.txt"},
        {"--timeout", "31", "-o", "good.txt", "list.txt"},
        {"--timeout", "ten", "-o", "good.txt", "list.txt"},
        {"--threads", "0", "-o", "good.txt", "list.txt"},
        {"-o", "good.txt", "list.txt", "--timeout"},
    };
    for (const auto& args : cases) {
        const test::ChildOutcome outcome = Run(args);
        EXPECT_EQ(outcome.ExitCode, 2) << outcome.Err;
        EXPECT_NE(outcome.Err.find("usage: tollmarsh-cli"), std::string::npos) << outcome.Err;
        EXPECT_EQ(outcome.Out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(Dir.File("good.txt")));
    EXPECT_EQ(Service.MirrorCount(), 0u);
}

TEST_F(CliRunTest, HelpAndVersionGoToStandardOutput)
{
    // The help text must name the exit codes for the three stopping signals.
    const test::ChildOutcome help = Run({"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_NE(help.Out.find("--extract-only"), std::string::npos);
    EXPECT_NE(help.Out.find("130 / 143 / 129 stopped by SIGINT (Ctrl-C) / SIGTERM / SIGHUP"), std::string::npos);
    EXPECT_EQ(help.Err, "");
    const test::ChildOutcome version = Run({"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    // TOLLMARSH_VERSION_TEXT is a string-literal macro joined to the surrounding literals at
    // compile time.
    EXPECT_EQ(version.Out, "tollmarsh-cli " TOLLMARSH_VERSION_TEXT "\n");
    EXPECT_EQ(Service.MirrorCount(), 0u);
}

TEST_F(CliRunTest, NoConfigurationExitsWithThree)
{
    Dir.Write("list.txt", "10.0.0.1:8080\r\n");
    const std::string expected = NoConfigurationMessage() + "\n";
    ASSERT_NE(expected.find("please update program from web site"), std::string::npos);
    // Three refused configurations: an empty one, one whose first line is 'tollmarsh' in lower
    // case, and one lacking the [end] line.
    for (const std::string& configuration : {std::string(), std::string("tollmarsh\r\n[2.2]\r\nsocks-0 = x\r\n[end]\r\n"),
                                             std::string("Tollmarsh\r\n[2.2]\r\nsocks-0 = x\r\n")}) {
        Service.SetConfiguration(configuration);
        const test::ChildOutcome outcome = Run({"-o", "good.txt", "list.txt"});
        EXPECT_EQ(outcome.ExitCode, 3) << configuration;
        EXPECT_EQ(outcome.Err, expected);
    }
    // Three runs, one mirror fetch each, and none of them reaches a check or creates the
    // destination.
    EXPECT_EQ(Service.MirrorCount(), 3u);
    EXPECT_EQ(Service.CheckCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(Dir.File("good.txt")));
}

TEST_F(CliRunTest, StoredMessageGoesToStandardErrorWithExitCodeOne)
{
    Dir.Write("list.txt", "10.0.0.1:8080\r\n");
    Dir.Write("empty.txt", "no proxy here\r\n");
    const std::string missing = (Dir.Path() / "missing.txt").string();
    struct Case
    {
        std::string Configuration;
        std::vector<std::string> Args;
        std::string Err;
    };
    // The socks type missing from the configuration, a missing source (named by its full path), an
    // empty destination, and a source holding no host:port; each exits 1 with exactly its stored
    // message.
    const std::vector<Case> cases = {
        {ConfigurationFileWithout("socks"),
         {"-o", "good.txt", "list.txt"},
         "Can't test proxies - this proxy type now doesn't supported! Try to update program from web site " +
             std::string(MakerWebSite()) + "\n"},
        {Service.DefaultConfiguration(), {"-o", "good.txt", "missing.txt"}, missing + " : Source file does not exists!\n"},
        {Service.DefaultConfiguration(), {"-o", "", "list.txt"}, "Destination file does not specified!\n"},
        {Service.DefaultConfiguration(),
         {"-o", "good.txt", "empty.txt"},
         "Source file hasn't proxies to check! Please use format host:port\n"},
    };
    for (const Case& c : cases) {
        Service.SetConfiguration(c.Configuration);
        const test::ChildOutcome outcome = Run(c.Args);
        EXPECT_EQ(outcome.ExitCode, 1) << outcome.Err;
        EXPECT_EQ(outcome.Err, c.Err);
    }
    // None of the four cases gets as far as checking a proxy.
    EXPECT_EQ(Service.CheckCount(), 0u);
    // After "hasn't proxies" the destination exists and is empty, as after the window's run.
    EXPECT_EQ(Dir.Read("good.txt"), "");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(CliRunTest, FailingServiceKeepsTheGoodLinesFoundAndShowsItsMessage)
{
    Dir.Write("list.txt", "10.0.0.1:8080\r\n10.0.0.2:8080\r\n10.0.0.3:8080\r\n");
    Service.SetAnswer("10.0.0.1:8080", {flags::Http});
    Service.SetAnswer("10.0.0.2:8080", {flags::Http, false});

    const test::ChildOutcome outcome =
        Run({"--threads", "1", "-o", "good.txt", "list.txt"}, {{"TOLLMARSH_RETRY_WAIT_MS", "10"}});

    // Exit 1 with the service message, yet the line found before the failure is still written.
    EXPECT_EQ(outcome.ExitCode, 1);
    EXPECT_EQ(outcome.Err, kServiceFailure);
    EXPECT_EQ(Dir.Read("good.txt"), "10.0.0.1:8080@HTTP\r\n");
    EXPECT_EQ(Service.CheckCount("10.0.0.2:8080"), 3u);
    // The only worker stopped at the failure.
    EXPECT_EQ(Service.CheckCount("10.0.0.3:8080"), 0u);
}

TEST_F(CliRunTest, CtrlCStopsTheRunAndWritesTheGoodProxiesFoundSoFar)
{
    // The first two candidates answer at once; the rest fall to a 20-second default, so with one
    // worker the third check blocks and the fourth never starts.
    Dir.Write("list.txt", "10.0.0.1:8080\r\n10.0.0.2:1080\r\n10.0.0.3:3128\r\n10.0.0.4:3128\r\n");
    Service.SetAnswer("10.0.0.1:8080", {flags::Http});
    Service.SetAnswer("10.0.0.2:1080", {flags::Socks5});
    Service.SetDefaultAnswer({flags::Socks4, true, MarkerCase::AsWritten, 20s});

    test::ChildProcess child(test::CliProgram(), {"--threads", "1", "-o", "good.txt", "list.txt"}, Env(),
                             Dir.Path());
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Waiting for the third check means the first two have finished and the only worker is blocked
    // when SIGINT is sent.
    while (Service.CheckCount() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Service.CheckCount(), 3u);
    const auto interrupted = std::chrono::steady_clock::now();
    child.Kill(SIGINT);
    const test::ChildOutcome outcome = child.Wait(30s);

    EXPECT_EQ(outcome.ExitCode, 130) << outcome.Err;
    // The interrupt must not wait out the 20-second answer in flight.
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 10s);
    EXPECT_EQ(outcome.Err, "Please wait. Threads terminating...\n");
    EXPECT_EQ(Dir.Read("good.txt"), "10.0.0.1:8080@HTTP\r\n10.0.0.2:1080@SOCKS5\r\n");
    EXPECT_EQ(Service.CheckCount(), 3u);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(CliRunTest, SecondCtrlCEndsAtOnce)
{
    Dir.Write("list.txt", "10.0.0.1:8080\r\n10.0.0.2:8080\r\n");
    Dir.Write("good.txt", "previous\r\n");
    // With the default thread count both 20-second checks are in flight together before the first
    // SIGINT.
    Service.SetDefaultAnswer({flags::Http, true, MarkerCase::AsWritten, 20s});

    test::ChildProcess child(test::CliProgram(), {"-q", "-o", "good.txt", "list.txt"}, Env(), Dir.Path());
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (Service.CheckCount() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Service.CheckCount(), 2u);
    child.Kill(SIGINT);
    // Two signals sent back to back could merge into one.
    ASSERT_TRUE(child.WaitUntilDelivered(SIGINT, 5s));
    child.Kill(SIGINT);
    const test::ChildOutcome outcome = child.Wait(10s);

    // 130 is the exit code for SIGINT, as the help text lists.
    EXPECT_EQ(outcome.ExitCode, 130);
    EXPECT_EQ(outcome.Err, "");
    // Gone before the run's clean-up could write the destination, which keeps its contents.
    EXPECT_EQ(Dir.Read("good.txt"), "previous\r\n");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(CliRunTest, ProgressIsShownOnlyOnATerminalAndNotWhenQuiet)
{
    Dir.Write("list.txt", "10.0.0.1:8080\r\n10.0.0.2:8080\r\n");
    // Two 700 ms checks on one worker last about 1.4 s, long enough for one display before the
    // final refresh.
    Service.SetDefaultAnswer({flags::Http, true, MarkerCase::AsWritten, 700ms});
    for (const bool quiet : {false, true}) {
        std::vector<std::string> args = {"--threads", "1", "-o", "good.txt", "list.txt"};
        if (quiet)
            args.push_back("--quiet");
        // The last argument puts standard error on a pseudo-terminal, the only setup where
        // progress is drawn.
        test::ChildProcess child(test::CliProgram(), args, Env(), Dir.Path(), true);
        const test::ChildOutcome outcome = child.Wait(30s);
        EXPECT_EQ(outcome.ExitCode, 0) << outcome.Err;
        if (quiet) {
            EXPECT_EQ(outcome.Err, "");
        } else {
            // A display during the run, then the final refresh at its end.
            const std::size_t first = outcome.Err.find("\rtested ");
            ASSERT_NE(first, std::string::npos) << outcome.Err;
            // The final refresh, found after the first display, must count both candidates as
            // tested and good.
            EXPECT_NE(outcome.Err.find("\rtested 2 of 2, good 2", first + 1), std::string::npos) << outcome.Err;
        }
    }
}

TEST_F(CliRunTest, ChecksTravelThroughTheSystemProxy)
{
    // Both requests, configuration and check, must arrive with a Via header naming tollmarsh-test,
    // which is how the checks below see they went through this proxy.
    test::LoopbackProxy proxy(test::ProxyKind::Corporate);
    Dir.Write("list.txt", "10.0.0.1:8080\r\n");
    Service.SetAnswer("10.0.0.1:8080", {flags::Socks5});
    // Under a name only the proxy knows, as a service elsewhere would be.
    Service.SetConfiguration(
        test::ConfigurationFile({{"socks-0", test::CorporateOnlyUrl(Service.Port(), "/check/socks")}}));

    // http_proxy points at the loopback proxy, no_proxy is removed from the child's environment,
    // and the mirror is replaced by a name only the proxy resolves.
    const test::ChildOutcome outcome =
        Run({"-o", "good.txt", "list.txt"},
            {{"http_proxy", proxy.Url()},
             {"no_proxy", std::nullopt},
             {"TOLLMARSH_MIRRORS", test::CorporateOnlyUrl(Service.Port(), "/tollmarsh.cfg")}});

    ASSERT_EQ(outcome.ExitCode, 0) << outcome.Err;
    EXPECT_EQ(Dir.Read("good.txt"), "10.0.0.1:8080@SOCKS5\r\n");
    const std::vector<test::RecordedRequest> requests = Service.Requests();
    // Exactly two requests: one configuration fetch and one check.
    ASSERT_EQ(requests.size(), 2u);
    for (const test::RecordedRequest& request : requests)
        EXPECT_NE(request.Header("Via").find("tollmarsh-test"), std::string::npos) << request.Target;
}

TEST(CliFrontEndTest, MessageLinesBreakWhereTheWindowBreaksThem)
{
    std::ostringstream err;
    MTCliFrontEnd frontEnd(err, false);
    EXPECT_FALSE(frontEnd.MessageShown());
    // A bare CR, a CRLF and the end of the text each become one newline.
    frontEnd.ShowError("first\rsecond\r\nthird");
    EXPECT_EQ(err.str(), "first\nsecond\nthird\n");
    EXPECT_TRUE(frontEnd.MessageShown());
}

TEST(CliCallQueueTest, CallsRunOnTheServingThreadOneAfterTheOther)
{
    // A second thread queues three calls while this thread serves them; each must run here, in
    // order, while its Call has not yet returned.
    MTCallQueue queue;
    const std::thread::id serving = std::this_thread::get_id();
    std::vector<int> order;
    std::vector<std::thread::id> ranOn;
    std::atomic<int> returned{0};
    std::thread caller([&] {
        for (int i = 0; i < 3; ++i) {
            queue.Call([&, i] {
                order.push_back(i);
                ranOn.push_back(std::this_thread::get_id());
                // Call has not returned while its function runs.
                EXPECT_EQ(returned.load(), i);
            });
            ++returned;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Serve runs on this thread, each call waiting up to 10 ms for queued work, until all three
    // calls have returned or ten seconds pass.
    while (returned.load() < 3 && std::chrono::steady_clock::now() < deadline)
        queue.Serve(10ms);
    caller.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ranOn, std::vector<std::thread::id>(3, serving));
}

} // namespace
} // namespace tollmarsh
