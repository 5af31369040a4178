#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "cli/CliRun.h"
#include "net/ProxyTest.h"
#include "net/PutProxyList.h"
#include "support/FakeCheckingService.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;
namespace flags = test::fakeflags;

// Far more than any limit of the program, so that a program that kept a whole body would
// stand out by hundreds of megabytes; the streams stop there so that no loop is endless.
constexpr std::size_t kStreamBytes = 256u * 1024 * 1024;
// How far above a normal run a run against the hostile server may peak: the limits allow a
// megabyte per download plus the buffers of the layer, and sanitizer builds keep freed memory
// for a while.
constexpr long kPeakMarginKb = 48 * 1024;

std::string Filler(std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i)
        text += "name" + std::to_string(i % 1000) + " = a value that goes on and on\r\n";
    text.resize(length);
    return text;
}

// Sends `head`, then a block of filler again and again, with `tail` once `tailAt` bytes have
// gone out (never when tailAt is 0), until kStreamBytes or until the client hangs up.
void Stream(httplib::Response& response, std::string head, std::string tail = {}, std::size_t tailAt = 0)
{
    response.set_chunked_content_provider(
        "text/plain", [head = std::move(head), tail = std::move(tail), tailAt,
                       block = Filler(64 * 1024)](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= kStreamBytes)
            {
                sink.done();
                return true;
            }
            const std::string& part = offset == 0 ? head : (tailAt != 0 && offset == tailAt) ? tail : block;
            // Offsets are what was written so far, so the tail goes out exactly at tailAt.
            const std::size_t room = tailAt > offset ? tailAt - offset : part.size();
            return sink.write(part.data(), std::min(part.size(), room));
        });
}

// A run of tollmarsh-cli with its peak resident size in kilobytes (-1 when unknown).
struct MeasuredRun
{
    test::ChildOutcome Outcome;
    long PeakKb = -1;
};

// A hostile server on loopback: mirrors and a checking service that stream bodies far beyond
// any limit, and their well-behaved counterparts.
class CliBoundedMemoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string checker = Server.Url("/check");
        const std::string valid = test::ConfigurationFile({{"socks-0", checker}});
        auto& http = Server.Server();
        http.Get("/valid.cfg", [valid](const httplib::Request&, httplib::Response& res) {
            res.set_content(valid, "text/plain");
        });
        // A real start, then name/value lines without end and no end line.
        http.Get("/huge.cfg", [valid](const httplib::Request&, httplib::Response& res) {
            Stream(res, valid.substr(0, valid.find("[end]")));
        });
        // A whole, valid file announced longer than it is: the connection closes after it.
        http.Get("/cut.cfg", [valid](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(valid.size() * 2, "text/plain",
                                     [valid](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset != 0)
                                             return false;
                                         sink.write(valid.data(), valid.size());
                                         return true;
                                     });
        });
        http.Get("/check", [this](const httplib::Request&, httplib::Response& res) {
            const std::string socks5 = test::FakeAnswerPage({flags::Socks5});
            switch (Answers.load())
            {
            case Answer::Normal:
                res.set_content(socks5, "text/html");
                break;
            case Answer::HugeMarkersFirst:
                Stream(res, socks5);
                break;
            case Answer::HugeMarkersPastLimit:
                // The page itself is genuine; only the class marker lies beyond what is read.
                Stream(res, test::FakeAnswerPage({0}), socks5, 2 * kCheckingAnswerLimit);
                break;
            }
        });
        Server.Start();
        Dir.Write("list.txt", "10.0.0.1:1080\r\n10.0.0.2:1080\r\n10.0.0.3:1080\r\n10.0.0.4:1080\r\n");
    }

    // Runs tollmarsh-cli over the four candidates with four workers and the mirrors `mirrors`
    // (paths on the server); the peak is cut off the end of its error output.
    MeasuredRun Run(const std::vector<std::string>& mirrors)
    {
        std::string mirrorList;
        for (const std::string& path : mirrors)
            mirrorList += (mirrorList.empty() ? "" : " ") + Server.Url(path);
        // GNU time reports the largest resident size of the processes it waited for; timeout
        // ends a program that keeps reading, which would otherwise outlive the test.
        std::vector<std::string> args = {"-q", "-f", "\npeak %M", "timeout", "-s", "KILL", "45"};
        args.insert(args.end(), {test::CliProgram(), "--threads", "4", "-o", "good.txt", "list.txt"});
        test::ChildProcess child("/usr/bin/time", args, {{"TOLLMARSH_MIRRORS", mirrorList}}, Dir.Path());
        MeasuredRun run{child.Wait(60s)};
        const std::size_t mark = run.Outcome.Err.rfind("\npeak ");
        if (mark != std::string::npos)
        {
            run.PeakKb = std::stol(run.Outcome.Err.substr(mark + 6));
            run.Outcome.Err.erase(mark);
        }
        return run;
    }

    enum class Answer
    {
        Normal,
        HugeMarkersFirst,
        HugeMarkersPastLimit,
    };

    test::TempDir Dir;
    // Set between runs, read by the server's threads.
    std::atomic<Answer> Answers = Answer::Normal;
    test::LoopbackHttpServer Server;
};

TEST_F(CliBoundedMemoryTest, WhatTheServerStreamsIsNeverKept)
{
    const std::string allGood = "10.0.0.1:1080@SOCKS5\r\n10.0.0.2:1080@SOCKS5\r\n"
                                "10.0.0.3:1080@SOCKS5\r\n10.0.0.4:1080@SOCKS5\r\n";
    const MeasuredRun normal = Run({"/valid.cfg"});
    ASSERT_EQ(normal.Outcome.ExitCode, 0) << normal.Outcome.Err;
    ASSERT_EQ(Dir.Read("good.txt"), allGood);
    ASSERT_GT(normal.PeakKb, 0) << normal.Outcome.Err;

    struct Case
    {
        const char* Name;
        std::vector<std::string> Mirrors;
        Answer Answers;
        int ExitCode;
        std::string Err;
        std::string Destination;
    };
    const Case cases[] = {
        {"huge configuration, then a valid one", {"/huge.cfg", "/valid.cfg"}, Answer::Normal, 0, "", allGood},
        {"huge configuration alone", {"/huge.cfg"}, Answer::Normal, 3, NoConfigurationMessage() + "\n", ""},
        {"cut configuration, then a valid one", {"/cut.cfg", "/valid.cfg"}, Answer::Normal, 0, "", allGood},
        {"cut configuration alone", {"/cut.cfg"}, Answer::Normal, 3, NoConfigurationMessage() + "\n", ""},
        {"huge answers, markers first", {"/valid.cfg"}, Answer::HugeMarkersFirst, 0, "", allGood},
        {"huge answers, markers past the limit", {"/valid.cfg"}, Answer::HugeMarkersPastLimit, 0, "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Dir.Write("good.txt", "");
        Answers = c.Answers;
        const MeasuredRun run = Run(c.Mirrors);
        EXPECT_EQ(run.Outcome.ExitCode, c.ExitCode) << run.Outcome.Err;
        EXPECT_EQ(run.Outcome.Err, c.Err);
        if (c.ExitCode == 0)
        {
            EXPECT_EQ(Dir.Read("good.txt"), c.Destination);
        }
        ASSERT_GT(run.PeakKb, 0);
        EXPECT_LE(run.PeakKb, normal.PeakKb + kPeakMarginKb)
            << "a normal run peaked at " << normal.PeakKb << " kB";
    }
}

} // namespace
} // namespace tollmarsh
