/*
 * Tests the run controller and two file helpers: MakeTempFileName, which reserves a scratch name
 * beside the destination, and SortFile, which orders and de-duplicates lines. MTMainThread is
 * driven through whole runs against a fake checking service. Each RunTest writes its sources into
 * a temporary folder, sets the global options and the fake's answers, and starts a fresh
 * controller through Start before calling Resume. A recording front end captures the status, error
 * and reset calls, so each run's outcome is one list of strings. TearDown checks that no temporary
 * file outlived the controller.
 */
#include "run/MainThrd.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "RunFixture.h"
#include "foundation/NotValid.h"
#include "net/ProxyTest.h"
#include "platform/Collation.h"
#include "run/ChkThrd.h"
#include "run/ChkThrdList.h"
#include "run/RunFrontEnd.h"
#include "support/FakeCheckingService.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeAnswer;
namespace ff = test::fakeflags;

// ---------------------------------------------------------------------------------------------
// MakeTempFileName and SortFile

TEST(MakeTempFileNameTest, ReservesTheFirstFreeNameBesideTheDestination)
{
    test::TempDir folder;
    const std::string dest = folder.File("good.txt").string();
    const std::string prefix = folder.Path().string() + "/";

    // A file, a folder and a dangling link take the first three names, so the first free name is
    // number 3.
    folder.Write("~prx0.tmp", "someone else's");
    fs::create_directory(folder.File("~prx1.tmp"));
    fs::create_symlink(folder.File("elsewhere"), folder.File("~prx2.tmp"));
    const std::string name = MakeTempFileName(dest);
    EXPECT_EQ(name, prefix + "~prx3.tmp") << "files, folders and links all take a name";
    struct stat info
    {
    };
    ASSERT_EQ(::lstat(name.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 0);
    // The reserved file is an empty regular file that only its owner can read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(folder.File("elsewhere"))) << "nothing is created through a link";
    EXPECT_EQ(folder.Read("~prx0.tmp"), "someone else's");
    // Number 3 now exists, so the next call moves on to 4.
    EXPECT_EQ(MakeTempFileName(dest), prefix + "~prx4.tmp");

    // Without a folder part the name is in the current folder.
    const fs::path previous = fs::current_path();
    fs::current_path(folder.Path());
    const std::string bare = MakeTempFileName("good.txt");
    fs::current_path(previous);
    // Names 0 to 4 now exist in this folder, so the bare name gets 5.
    EXPECT_EQ(bare, "~prx5.tmp");
}

TEST(MakeTempFileNameTest, FailsWhenAllNamesAreTakenOrTheFolderIsMissing)
{
    test::TempDir folder;
    for (int n = 0; n <= 9998; ++n)
        test::WriteFileBytes(folder.File("~prx" + std::to_string(n) + ".tmp"), "");
    try
    {
        MakeTempFileName(folder.File("good.txt").string());
        ADD_FAILURE() << "no name was free";
    }
    catch (const ENotValid& e)
    {
        EXPECT_STREQ(e.what(), "Can't create temporary file!");
    }
    EXPECT_FALSE(fs::exists(folder.File("~prx9999.tmp")));
    EXPECT_THROW(MakeTempFileName(folder.File("missing/good.txt").string()), ENotValid);
}

TEST(SortFileTest, SortsIgnoringCaseAndKeepsTheFirstOfEqualLines)
{
    struct Case
    {
        const char* Name;
        std::string In;
        bool Sorted;
        bool RemoveDuplicates;
        std::string Out;
    };
    const Case cases[] = {
        {"case ignored, first kept", "b\r\nA\r\na\r\nC", true, true, "A\r\nb\r\nC\r\n"},
        {"first kept in the other case", "c\r\nab\r\nAB\r\nAb\r\n", true, true, "ab\r\nc\r\n"},
        {"cyrillic", "\xC1\r\n\xE0\r\n\xC0\r\n\xE2\r\n", true, true, "\xE0\r\n\xC1\r\n\xE2\r\n"},
        {"yo after ye", "\xA8\r\n\xE5\r\n\xB8\r\n", true, true, "\xE5\r\n\xA8\r\n"},
        {"line ends CR LF, CR and LF", "z\ny\rx\r\nw", true, true, "w\r\nx\r\ny\r\nz\r\n"},
        {"an empty line is a line", "b\r\n\r\na\r\n\r\n", true, true, "\r\na\r\nb\r\n"},
        {"a blank is not case", "a b\r\nab\r\nA B\r\n", true, true, "a b\r\nab\r\n"},
        {"equal lines kept, later ones first", "B\r\na\r\nb\r\nb", true, false, "a\r\nb\r\nb\r\nB\r\n"},
        {"unsorted keeps order and duplicates", "b\na\nb", false, false, "b\r\na\r\nb\r\n"},
        {"empty file", "", true, true, ""},
        {"proxy lines", "10.0.0.2:80@HTTP\r\n10.0.0.10:80@HTTP\r\n10.0.0.1:80@HTTP\r\n", true, true,
         "10.0.0.1:80@HTTP\r\n10.0.0.10:80@HTTP\r\n10.0.0.2:80@HTTP\r\n"},
    };
    test::TempDir folder;
    for (const Case& c : cases)
    {
        const std::string file = folder.Write("list.txt", c.In).string();
        // Passing the same path as source and destination sorts the file in place.
        EXPECT_TRUE(SortFile(file, file, c.Sorted, c.RemoveDuplicates)) << c.Name;
        EXPECT_EQ(folder.Read("list.txt"), c.Out) << c.Name;
    }
    // A missing source fails without creating the destination.
    EXPECT_FALSE(SortFile(folder.File("missing.txt").string(), folder.File("out.txt").string(), true, true));
    EXPECT_FALSE(fs::exists(folder.File("out.txt")));
    const std::string file = folder.Write("list.txt", "b\r\na\r\n").string();
    EXPECT_FALSE(SortFile(file, folder.Path().string(), true, true)) << "the destination cannot be created";
}

// ---------------------------------------------------------------------------------------------
// The controller

// Records what the controller hands to the front end, in order.
class RecordingFrontEnd : public MTRunFrontEnd
{
public:
    // Reads the counters from the controller before taking the lock. GoodAtEnd keeps the last good
    // count shown, so tests can compare it with the number of lines written.
    void ShowStatusChecking() override
    {
        const std::string counters = std::to_string(gMainThread->GetCheckedCount()) + "/" +
                                     std::to_string(gMainThread->GetGoodCount());
        std::lock_guard guard(Lock);
        Events.push_back("status " + counters);
        GoodAtEnd = gMainThread->GetGoodCount();
    }
    void ShowError(const std::string& text) override
    {
        std::lock_guard guard(Lock);
        Events.push_back("error " + text);
    }
    void ResetAfterRun() override
    {
        std::lock_guard guard(Lock);
        Events.push_back("reset");
    }
    // Returns the events recorded so far and empties the list, so each run's events stay separate.
    std::vector<std::string> Take()
    {
        std::lock_guard guard(Lock);
        return std::exchange(Events, {});
    }
    std::int32_t GoodAtEnd = -1;

private:
    // Guards Events, because the controller calls the front end from its own thread while the test
    // thread calls Take.
    std::mutex Lock;
    std::vector<std::string> Events;
};

// Many slow proxies: a run that is still going when the test stops it.
std::string ManyProxies(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":3128 ";
    return text;
}

class RunTest : public testing::Test
{
protected:
    void SetUp() override
    {
        test::FillProxySettings(Service.CheckerUrl("socks"));
        gRunningOptions = MTRunningOptions();
        Service.SetAnswer("10.0.0.2:8080", {ff::Anonymous});
        Service.SetAnswer("gate.corp.lan:3128", {ff::Http | ff::Socks4});
        Service.SetAnswer("10.0.0.1:80", {ff::Socks5});
        Service.SetAnswer("10.0.0.10:80", {ff::HighAnonymous | ff::Https});
        Service.SetAnswer("10.0.0.3:1080", {0});
        Service.SetAnswer("10.0.0.4:3128", {ff::Http});
        Text = Folder
                   .Write("list.txt", "Proxies of the day:\r\n"
                                      "10.0.0.2:8080 fast\r\n"
                                      "Gate.Corp.Lan 3128\r\n"
                                      "10.0.0.1:80\n"
                                      "10.0.0.10:80\t10.0.0.3:1080\r\n"
                                      "10.0.0.2:8080\r\n")
                   .string();
        Html = Folder
                   .Write("page.HTML", "<html><body><table>"
                                       "<tr><td>10.0.0.4</td><td>3128</td></tr>\n"
                                       "<tr><td>10.0.0.1<b>:</b>80</td></tr>"
                                       "</table></body></html>")
                   .string();
        Dest = Folder.File("good.txt").string();
    }

    void TearDown() override
    {
        // The controller is destroyed first, so its own clean-up has run before the folder is
        // searched for temporary files.
        gMainThread.reset();
        EXPECT_TRUE(test::TempFilesIn(Folder.Path()).empty()) << "a temporary file was left";
        gProxySettings = MTProxySettings();
        gRunningOptions = MTRunningOptions();
    }

    MTMainThread& Start(std::vector<std::string> sources, const std::string& dest, bool sort,
                        std::int32_t threads)
    {
        // As the window does: the previous run's controller goes (and clears the options) first.
        gMainThread.reset();
        gRunningOptions.SourceFiles = std::move(sources);
        gRunningOptions.DestFile = dest;
        gRunningOptions.SortRemoveDupes = sort;
        gRunningOptions.NumThreads = threads;
        gMainThread.reset(new MTMainThread(&FrontEnd));
        // A 2 ms poll and a 5 ms retry wait keep each run short.
        gMainThread->SetPollInterval(2ms);
        gMainThread->GetTest()->RetryWaitMs = 5;
        return *gMainThread.get();
    }

    std::vector<std::string> Run(std::vector<std::string> sources, const std::string& dest, bool sort,
                                 std::int32_t threads)
    {
        // Blocks until the controller has finished and returns only that run's events.
        MTMainThread& controller = Start(std::move(sources), dest, sort, threads);
        controller.Resume();
        controller.WaitFor();
        return FrontEnd.Take();
    }

    test::ScopedSystemProxy Direct{""};
    test::FakeCheckingService Service;
    test::TempDir Folder;
    RecordingFrontEnd FrontEnd;
    std::string Text;
    std::string Html;
    std::string Dest;
};

TEST_F(RunTest, SortedRunWritesEachGoodLineOnceInCaseInsensitiveOrder)
{
    MTMainThread& controller = Start({Text, Html}, Dest, true, 3);
    // Nothing has been checked before Resume.
    EXPECT_EQ(controller.GetCheckedCount(), 0);
    EXPECT_EQ(controller.GetGoodCount(), 0);
    controller.Resume();
    controller.WaitFor();

    // Eight candidates, two of them listed twice; eight good-proxy lines before duplicates go.
    EXPECT_EQ(FrontEnd.Take(), (std::vector<std::string>{"status 8/8", "reset"}));
    EXPECT_EQ(Folder.Read("good.txt"), "10.0.0.1:80@SOCKS5\r\n"
                                       "10.0.0.10:80@EliteHTTPS\r\n"
                                       "10.0.0.2:8080@AnonHTTP\r\n"
                                       "10.0.0.4:3128@HTTP\r\n"
                                       "gate.corp.lan:3128@HTTP\r\n"
                                       "gate.corp.lan:3128@SOCKS4\r\n");
    EXPECT_FALSE(controller.HasError());
    EXPECT_EQ(controller.TempFileName(), "");
    EXPECT_EQ(controller.GetCheckedCount(), 0) << "the streams are detached after the run";
    EXPECT_EQ(controller.GetGoodCount(), 0);
    EXPECT_EQ(controller.GetTest(), nullptr);
    // Duplicates in the sources are each checked; only the output drops them.
    EXPECT_EQ(Service.CheckCount(), 8u);
}

// The records travel with the lines through every worker: a CSV run filtered by country and
// ordered by latency, and a JSON run that keeps the order and the duplicates.
TEST_F(RunTest, RecordsOfTheGoodLinesAreFilteredOrderedAndWrittenInTheFormatAsked)
{
    // Wraps leg lines in the block the fake service returns as the proxy's details.
    const auto details = [](const std::string& legs) { return "<pre id=\"tollmarsh-details\">\n" + legs + "</pre>\n"; };
    Service.SetAnswer("10.0.0.1:80", {ff::Socks5, true, test::MarkerCase::AsWritten, 0ms, 200,
                                      details("leg class=SOCKS5 latency_ms=40 exit=10.0.0.1 country=DE\n")});
    Service.SetAnswer("10.0.0.4:3128",
                      {ff::Http, true, test::MarkerCase::AsWritten, 0ms, 200,
                       details("leg class=HTTP latency_ms=5 exit=10.0.0.4 country=NL asn=64500 as_name=N\n")});
    Service.SetAnswer("10.0.0.10:80", {ff::HighAnonymous | ff::Https, true, test::MarkerCase::AsWritten, 0ms, 200,
                                       details("leg class=EliteHTTP latency_ms=7 exit=10.0.0.99 country=de\n"
                                               "leg class=HTTPS latency_ms=9 exit=10.0.0.10\n")});
    gRunningOptions.Format = MTOutputFormat::Csv;
    gRunningOptions.SortByLatency = true;
    // Only DE rows survive, so the NL row and rows without details are dropped.
    gRunningOptions.Countries = {"DE"};
    gRunningOptions.TypeName = "socks";
    EXPECT_EQ(Run({Text, Html}, Dest, true, 3), (std::vector<std::string>{"status 8/8", "reset"}));
    std::vector<std::string> rows = test::CrLfLines(Folder.Read("good.txt"));
    for (std::string& row : rows)
        row = row.substr(0, row.rfind(','));
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "proxy,host,port,type,class,latency_ms,exit_address,exit_differs,country,asn,as_name",
                        "10.0.0.10:80,10.0.0.10,80,socks,EliteHTTPS,7,10.0.0.99,true,DE,,",
                        "10.0.0.1:80,10.0.0.1,80,socks,SOCKS5,40,10.0.0.1,false,DE,,",
                    }));

    // The second run has no filter and no sorting, so all eight records are written, duplicates
    // included.
    gRunningOptions = MTRunningOptions();
    gRunningOptions.Format = MTOutputFormat::Json;
    gRunningOptions.TypeName = "socks";
    EXPECT_EQ(Run({Text, Html}, Dest, false, 3), (std::vector<std::string>{"status 8/8", "reset"}));
    const std::string json = Folder.Read("good.txt");
    std::size_t objects = 0;
    for (std::size_t at = json.find("{\"proxy\""); at != std::string::npos; at = json.find("{\"proxy\"", at + 1))
        ++objects;
    EXPECT_EQ(objects, 8u) << json;
    EXPECT_EQ(json.rfind("[\r\n", 0), 0u);
    EXPECT_NE(json.find("\"proxy\":\"10.0.0.4:3128\",\"host\":\"10.0.0.4\",\"port\":3128,\"type\":\"socks\",\"class\":"
                        "\"HTTP\",\"latency_ms\":5,\"exit_address\":\"10.0.0.4\",\"exit_differs\":false,\"country\":"
                        "\"NL\",\"asn\":64500,\"as_name\":\"N\""),
              std::string::npos)
        << json;
    // A proxy with no details from the service still gets a record, with a null latency and an
    // empty exit.
    EXPECT_NE(json.find("\"proxy\":\"gate.corp.lan:3128\",\"host\":\"gate.corp.lan\",\"port\":3128,\"type\":\"socks\","
                        "\"class\":\"SOCKS4\",\"latency_ms\":null,\"exit_address\":\"\",\"exit_differs\":false"),
              std::string::npos)
        << json;
    // The JSON file also ends its lines with CR LF and closes with the bracket line.
    EXPECT_EQ(json.substr(json.size() - 6), "}\r\n]\r\n");
}

TEST_F(RunTest, UnsortedRunKeepsTheOrderOfProductionAndDuplicates)
{
    // One worker checks in source order, so the lines follow the sources, both tags of
    // gate.corp.lan stay together, and duplicates remain.
    EXPECT_EQ(Run({Text, Html}, Dest, false, 1), (std::vector<std::string>{"status 8/8", "reset"}));
    EXPECT_EQ(test::CrLfLines(Folder.Read("good.txt")),
              (std::vector<std::string>{"10.0.0.2:8080@AnonHTTP", "gate.corp.lan:3128@HTTP",
                                        "gate.corp.lan:3128@SOCKS4", "10.0.0.1:80@SOCKS5",
                                        "10.0.0.10:80@EliteHTTPS", "10.0.0.2:8080@AnonHTTP",
                                        "10.0.0.4:3128@HTTP", "10.0.0.1:80@SOCKS5"}));
}

TEST_F(RunTest, SetupFailuresShowTheirMessageAndWriteNothing)
{
    fs::create_directory(Folder.File("folder"));
    const std::string folder = Folder.File("folder").string();
    const std::string missing = Folder.File("missing.txt").string();
    const std::string nothing = Folder.Write("nothing.txt", "no proxies here, port 80 only\r\n").string();
    const std::string full = Folder.File("full").string();
    fs::create_directory(full);
    // Takes every temporary name in "full", so the controller cannot reserve one there.
    for (int n = 0; n <= 9998; ++n)
        test::WriteFileBytes(Folder.File("full/~prx" + std::to_string(n) + ".tmp"), "");

    struct Case
    {
        const char* Name;
        std::vector<std::string> Sources;
        std::string Dest;
        std::int32_t Threads;
        std::string CheckerUrl;
        std::string Message;
    };
    const std::string url = gProxySettings.CheckerUrl;
    // The order of the checks shows here: sources are checked first, so a missing source is
    // reported even with no destination, no threads and no URL. An empty checker URL is reported
    // as an unsupported type.
    const Case cases[] = {
        {"no source", {}, Dest, 3, url, "Source file does not specified!"},
        {"a folder as source", {Text, folder}, Dest, 3, url, folder + " : Source file does not exists!"},
        {"a missing source before no destination",
         {missing, Text},
         "",
         0,
         "",
         missing + " : Source file does not exists!"},
        {"source equal to the destination",
         {Html, Text},
         Text,
         3,
         url,
         Text + " : Source and destination files should be different!"},
        {"no destination", {Text}, "", 3, url, "Destination file does not specified!"},
        {"thread count 0", {Text}, Dest, 0, url, "Number of threads should be greater than zero!"},
        {"no checking URL for the type",
         {Text},
         Dest,
         3,
         "",
         "Can't test proxies - this proxy type now doesn't supported! Try to update program from web site " +
             std::string(MakerWebSite())},
        {"no free temporary name", {Text}, full + "/good.txt", 3, url, "Can't create temporary file!"},
        {"destination is a folder", {Text}, folder, 3, url, "Can't open destination file for writing!"},
    };
    const std::string textBefore = Folder.Read("list.txt");
    for (const Case& c : cases)
    {
        gProxySettings.CheckerUrl = c.CheckerUrl;
        // Every setup failure shows the zero counters first, then the message, then the reset.
        EXPECT_EQ(Run(c.Sources, c.Dest, true, c.Threads),
                  (std::vector<std::string>{"status 0/0", "error " + c.Message, "reset"}))
            << c.Name;
        EXPECT_FALSE(fs::exists(Dest)) << c.Name;
        EXPECT_EQ(gMainThread->ErrorText(), c.Message) << c.Name;
    }
    // No failure changes a source, adds a temporary file in the full folder or reaches the
    // service.
    EXPECT_EQ(Folder.Read("list.txt"), textBefore);
    EXPECT_EQ(test::TempFilesIn(full).size(), 9999u);
    EXPECT_EQ(Service.CheckCount(), 0u);

    gProxySettings.CheckerUrl = url;
    const std::string noProxies = "Source file hasn't proxies to check! Please use format host:port";
    // A source with no host:port pair fails only after the destination was opened, so an empty
    // destination is left behind.
    EXPECT_EQ(Run({nothing}, Dest, true, 3),
              (std::vector<std::string>{"status 0/0", "error " + noProxies, "reset"}));
    ASSERT_TRUE(fs::exists(Dest)) << "the destination was opened before the proxies were counted";
    EXPECT_EQ(fs::file_size(Dest), 0u);
}

TEST_F(RunTest, TheRunEndsWhenItsLastWorkerDoesRatherThanAtTheNextPoll)
{
    MTMainThread& controller = Start({Text, Html}, Dest, true, 3);
    // The first look at the workers comes before any has finished; only their end can cut
    // this sleep short.
    controller.SetPollInterval(60s);
    const auto started = std::chrono::steady_clock::now();
    controller.Resume();
    controller.WaitFor();
    // Twenty seconds is far below the 60 s poll, so only a wake-up from the finishing workers can
    // end the run in time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(FrontEnd.Take(), (std::vector<std::string>{"status 8/8", "reset"}));
    EXPECT_EQ(Service.CheckCount(), 8u);
}

TEST_F(RunTest, ServiceFailureStopsOnlyItsWorkerAndLeavesTheLinesUnsorted)
{
    // One worker meets the failing service on the first proxy; the other checks the rest, in
    // descending order, which sorting would have reversed.
    Service.SetAnswer("10.9.9.9:80", {ff::Http, false});
    std::string text = "10.9.9.9:80\r\n";
    std::vector<std::string> expected;
    for (int i = 9; i >= 1; --i)
    {
        const std::string proxy = "10.5.0." + std::to_string(i) + ":80";
        Service.SetAnswer(proxy, {ff::Socks5});
        text += proxy + "\r\n";
        expected.push_back(proxy + "@SOCKS5");
    }
    const std::string source = Folder.Write("failing.txt", text).string();
    // Ten checked and nine good: the failing proxy counts as checked but not as good, and the
    // error comes after the counters.
    EXPECT_EQ(
        Run({source}, Dest, true, 2),
        (std::vector<std::string>{"status 10/9", std::string("error ") + kServiceFailureMessage, "reset"}));
    // The failing proxy is tried three times before its worker stops.
    EXPECT_EQ(Service.CheckCount("10.9.9.9:80"), 3u);
    EXPECT_EQ(test::CrLfLines(Folder.Read("good.txt")), expected);
}

TEST_F(RunTest, AFailedDeletionOfTheTemporaryFileReplacesAnEarlierMessage)
{
    Service.SetAnswer("10.9.9.9:80", {ff::Http, false});
    Service.SetDefaultAnswer({ff::Http, true, test::MarkerCase::AsWritten, 5ms});
    const std::string source = Folder.Write("many.txt", "10.9.9.9:80 " + ManyProxies(20)).string();
    // Someone removes the temporary file while the run reads it, or puts a file of their own in
    // its place, which the run must not delete.
    for (const bool replaced : {false, true})
    {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        const std::size_t failuresBefore = Service.CheckCount("10.9.9.9:80");
        MTMainThread& controller = Start({source}, Dest, true, 2);
        controller.Resume();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Waits until checking has begun, so the temporary file exists and the run is reading it.
        while (controller.GetCheckedCount() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const std::string temp = controller.TempFileName();
        ASSERT_FALSE(temp.empty());
        // With the file gone, the controller's own deletion at the end of the run fails.
        ASSERT_TRUE(fs::remove(temp));
        if (replaced)
            test::WriteFileBytes(temp, "someone else's file");
        controller.WaitFor();
        const std::vector<std::string> events = FrontEnd.Take();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(Service.CheckCount("10.9.9.9:80"), failuresBefore + 3)
            << "the service failure was stored first";
        EXPECT_EQ(events[1], "error Can't delete temporary file!") << "it replaces the service failure";
        EXPECT_EQ(test::CrLfLines(Folder.Read("good.txt")).size(), 20u)
            << "the lines are written all the same";
        if (replaced)
        {
            // A file put in place of the temporary one survives the run's clean-up.
            EXPECT_EQ(test::ReadFileBytes(temp), "someone else's file");
            fs::remove(temp);
        }
    }
}

TEST_F(RunTest, WorkersThatCannotBeCreatedAreGivenUpAfterAWhile)
{
    struct Row
    {
        int Creatable;
        std::vector<std::string> Events;
        const char* Destination;
    };
    const Row rows[] = {
        // Nothing could be checked: the previous list stays.
        {0, {"status 0/0", "error Can't create check threads!", "reset"}, "previous\r\n"},
        // The workers there are check every proxy; the message keeps the list unsorted.
        {2,
         {"status 3/3", "error Can't create all check threads! Only 2 of 40 checked the proxies.", "reset"},
         nullptr},
    };
    Service.SetDefaultAnswer({ff::Http});
    const std::string source = Folder.Write("three.txt", "10.0.5.3:80 10.0.5.1:80 10.0.5.2:80").string();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.Creatable);
        Folder.Write("good.txt", "previous\r\n");
        MTMainThread& controller = Start({source}, Dest, true, 40);
        int made = 0;
        // The first Creatable calls make real workers; every later call throws, as when the system
        // has no thread to spare.
        controller.GetPool()->MakeWorker = [&made, &row](MTProxyTest* test) {
            if (made == row.Creatable)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            ++made;
            return std::make_unique<MTProxyCheckThread>(test);
        };
        // Keeps the wait on workers that cannot be created short, so the run gives up quickly.
        controller.GetPool()->SetCreationPatience(100ms);
        controller.Resume();
        controller.WaitFor();
        // With no workers the destination keeps its previous content. With 2 of 40, all three
        // proxies are still checked and written.
        EXPECT_EQ(FrontEnd.Take(), row.Events);
        if (row.Destination != nullptr)
            EXPECT_EQ(Folder.Read("good.txt"), row.Destination);
        else
            EXPECT_EQ(test::CrLfLines(Folder.Read("good.txt")).size(), 3u);
    }
}

TEST_F(RunTest, AStopWhileTheInputIsPreparedKeepsThePreviousList)
{
    // The source is a pipe nobody writes: the conversion waits for it, holding the run's lock,
    // until the stop ends the wait. Meanwhile the counters are not to be had without waiting.
    const fs::path pipe = Folder.File("pipe.txt");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    Folder.Write("good.txt", "previous\r\n");
    MTMainThread& controller = Start({pipe.string()}, Dest, true, 2);
    controller.Resume();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The temporary file appears once preparation has begun. The extra 50 ms lets the conversion
    // reach its wait on the pipe.
    while (test::TempFilesIn(Folder.Path()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    std::int32_t checked = -1;
    std::int32_t good = -1;
    // While the lock is held, TryGetCounts fails at once and leaves its arguments untouched.
    EXPECT_FALSE(controller.TryGetCounts(checked, good));
    EXPECT_EQ(checked, -1);
    const auto stopped = std::chrono::steady_clock::now();
    controller.Stop();
    controller.WaitFor();
    // The stop ends the wait on the pipe promptly instead of leaving the run blocked.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    // Once the run is over the lock is free and both counters read zero.
    EXPECT_TRUE(controller.TryGetCounts(checked, good));
    EXPECT_EQ(checked, 0);
    EXPECT_EQ(good, 0);
    EXPECT_TRUE(test::TempFilesIn(Folder.Path()).empty());
    EXPECT_EQ(FrontEnd.Take(), (std::vector<std::string>{"status 0/0", "reset"}));
    EXPECT_EQ(Folder.Read("good.txt"), "previous\r\n");
    EXPECT_EQ(Service.CheckCount(), 0u);
}

// A front end that fails when it is to show the counters at the end of the run.
class FailingFrontEnd : public RecordingFrontEnd
{
public:
    // Throwing here makes the controller fail at the point where it shows the final counters.
    void ShowStatusChecking() override { throw std::runtime_error("the window is gone"); }
};

TEST_F(RunTest, AnInternalErrorLeavesNoTemporaryFileOnceTheControllerIsGone)
{
    FailingFrontEnd frontEnd;
    Folder.Write("good.txt", "previous\r\n");
    gRunningOptions.SourceFiles = {Text};
    gRunningOptions.DestFile = Dest;
    gRunningOptions.SortRemoveDupes = true;
    gRunningOptions.NumThreads = 2;
    // Started directly rather than through Start, so the default poll interval and retry wait
    // apply.
    gMainThread.reset(new MTMainThread(&frontEnd));
    gMainThread->Resume();
    gMainThread->WaitFor();
    // The internal error takes the place of both the status and the reset.
    EXPECT_EQ(frontEnd.Take(),
              (std::vector<std::string>{"error Internal program error! Please send bug report to author!"}))
        << "shown at once, no reset";
    gMainThread.reset();
    // The temporary file goes only when the controller is destroyed.
    EXPECT_TRUE(test::TempFilesIn(Folder.Path()).empty());
    EXPECT_EQ(test::CrLfLines(Folder.Read("good.txt")).size(), 5u) << "the complete list, written before";
}

TEST_F(RunTest, ClosingTheWindowStopsTheRunAndDeletesTheTemporaryFile)
{
    Service.SetDefaultAnswer({ff::Http, true, test::MarkerCase::AsWritten, 20ms});
    const std::string source = Folder.Write("many.txt", ManyProxies(200)).string();
    MTMainThread& controller = Start({source}, Dest, true, 2);
    controller.Resume();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Waits for a first good line, so the run is well under way.
    while (controller.GetGoodCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    controller.Stop();
    const std::string temp = controller.TempFileName();
    // Deleting the temporary file right after Stop succeeds, and a second call with nothing left
    // to delete also reports success.
    EXPECT_TRUE(controller.DeleteTempFile());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(controller.DeleteTempFile()) << "nothing left to delete";
    controller.WaitFor();
    EXPECT_TRUE(test::TempFilesIn(Folder.Path()).empty());
    const std::vector<std::string> events = FrontEnd.Take();
    ASSERT_EQ(events.size(), 2u) << "no message: the clean-up had no file left to delete";
    // Deleting the temporary file loses no good line: the lines written equal the good count shown
    // at the end.
    EXPECT_EQ(static_cast<std::int32_t>(test::CrLfLines(Folder.Read("good.txt")).size()), FrontEnd.GoodAtEnd);
}

TEST_F(RunTest, StopBeforeTheStreamsExistWritesNothingAndShowsNothing)
{
    MTMainThread& controller = Start({Text, Html}, Dest, true, 3);
    // A stop before Resume ends the run before any stream or destination is created.
    controller.Stop();
    controller.Resume();
    controller.WaitFor();
    EXPECT_EQ(FrontEnd.Take(), (std::vector<std::string>{"status 0/0", "reset"}));
    EXPECT_FALSE(fs::exists(Dest));
    EXPECT_FALSE(controller.HasError());
    EXPECT_EQ(Service.CheckCount(), 0u);
}

TEST_F(RunTest, StopDuringTheRunWritesAndSortsTheLinesFoundSoFar)
{
    // Each answer takes 25 ms, so 300 proxies take far longer than the wait for four good lines.
    Service.SetDefaultAnswer({ff::Http, true, test::MarkerCase::Lower, 25ms});
    const std::string source = Folder.Write("many.txt", ManyProxies(300)).string();
    MTMainThread& controller = Start({source}, Dest, true, 3);
    controller.Resume();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (controller.GetGoodCount() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    controller.Stop();
    controller.WaitFor();

    const std::vector<std::string> events = FrontEnd.Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "reset");
    const std::vector<std::string> lines = test::CrLfLines(Folder.Read("good.txt"));
    EXPECT_GE(lines.size(), 4u);
    EXPECT_LT(lines.size(), 300u);
    EXPECT_EQ(static_cast<std::int32_t>(lines.size()), FrontEnd.GoodAtEnd)
        << "every accepted line was written";
    const MTCollation collation;
    // Lines must rise strictly under the collation, which shows that the stopped run still sorted
    // its lines and removed duplicates.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_LT(collation.Compare(lines[i - 1], lines[i]), 0) << lines[i - 1] << " / " << lines[i];
    EXPECT_FALSE(controller.HasError()) << "a stop shows no message";
}

TEST_F(RunTest, StopAtRandomMomentsNeverHangsLeaksOrLosesLines)
{
    // Counts the process's threads by listing its task entries under /proc.
    const auto threadsNow = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task"))
            ++n;
        return n;
    };
    Service.SetDefaultAnswer({ff::Socks4 | ff::Socks5, true, test::MarkerCase::AsWritten, 1ms});
    const std::string source = Folder.Write("many.txt", ManyProxies(40)).string();
    // A fixed seed makes the sort choices, thread counts and stop delays repeat from one test run
    // to the next.
    std::mt19937 random(20240607);
    // One whole run first, so that the service has all its threads before they are counted.
    Run({source}, Dest, false, 4);
    gMainThread.reset();
    const std::size_t threadsBefore = threadsNow();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int runs = 0;
    // Runs up to 200 times, or as many as twenty seconds allow, each stopped at a random moment
    // within 20 ms of its start.
    for (; runs < 200 && std::chrono::steady_clock::now() < deadline; ++runs)
    {
        fs::remove(Dest);
        const bool sort = random() % 2 == 0;
        MTMainThread& controller = Start({source}, Dest, sort, static_cast<std::int32_t>(1 + random() % 4));
        controller.Resume();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        controller.Stop();
        controller.WaitFor();

        const std::vector<std::string> events = FrontEnd.Take();
        ASSERT_EQ(events.size(), 2u) << "run " << runs;
        ASSERT_EQ(events[1], "reset") << "run " << runs;
        const std::size_t lines = fs::exists(Dest) ? test::CrLfLines(Folder.Read("good.txt")).size() : 0;
        // Wherever the stop falls, the file holds exactly the good lines counted, or none when no
        // destination was created.
        ASSERT_EQ(static_cast<std::int32_t>(lines), FrontEnd.GoodAtEnd)
            << "run " << runs << ": " << events[0];
        ASSERT_TRUE(test::TempFilesIn(Folder.Path()).empty()) << "run " << runs;
        gMainThread.reset();
    }
    EXPECT_GE(runs, 20);
    // After the warm-up run, no stopped run may leave a thread behind.
    EXPECT_LE(threadsNow(), threadsBefore) << "every thread of every run was joined";
}

} // namespace
} // namespace tollmarsh
