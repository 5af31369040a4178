#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "support/FakeCheckingService.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;

// --extract-only through the program: the configuration mirror is set, but must stay untouched.
class ExtractOnlyTest : public ::testing::Test
{
protected:
    test::ChildOutcome Run(const std::vector<std::string>& args)
    {
        test::ChildProcess child(test::CliProgram(), args, {{"TOLLMARSH_MIRRORS", Service.MirrorUrl()}},
                                 Dir.Path());
        return child.Wait(30s);
    }

    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir Dir;
    test::FakeCheckingService Service;
};

TEST_F(ExtractOnlyTest, WritesTheProxyLinesInSourceOrderWithDuplicates)
{
    Dir.Write("list.txt", "10.0.0.2:1080 first, then Proxy.Example.com:3128\r\n"
                          "nothing here\n"
                          "10.0.0.2:1080 again\r"
                          "10.0.0.1 8080");
    Dir.Write("page.html", "<html><!-- 9.9.9.9:99 is a comment --><table>\r\n"
                           "<tr><td>10.0.0.3</td><td>8000</td></tr>\r\n"
                           "<tr><td>10.0.0.2</td><td>1080</td></tr></table></html>\r\n");

    const test::ChildOutcome outcome = Run({"--extract-only", "-o", "out.txt", "list.txt", "page.html"});

    ASSERT_EQ(outcome.ExitCode, 0) << outcome.Err;
    EXPECT_EQ(outcome.Err, "");
    EXPECT_EQ(Dir.Read("out.txt"), "10.0.0.2:1080\r\nproxy.example.com:3128\r\n10.0.0.2:1080\r\n10.0.0.1:8080\r\n"
                                   "10.0.0.3:8000\r\n10.0.0.2:1080\r\n");
    EXPECT_EQ(Service.MirrorCount(), 0u);
    EXPECT_EQ(Files(), (std::vector<std::string>{"list.txt", "out.txt", "page.html"}));
}

TEST_F(ExtractOnlyTest, SourcesWithoutProxiesGiveAnEmptyFile)
{
    Dir.Write("list.txt", "no proxy here\r\n");
    const test::ChildOutcome outcome = Run({"--extract-only", "-o", "out.txt", "list.txt"});
    EXPECT_EQ(outcome.ExitCode, 0) << outcome.Err;
    EXPECT_EQ(Dir.Read("out.txt"), "");
}

TEST_F(ExtractOnlyTest, UnusableFilesAreReportedAsARunReportsThem)
{
    Dir.Write("list.txt", "10.0.0.1:8080\r\n");
    std::filesystem::create_directory(Dir.File("folder"));
    const std::string list = (Dir.Path() / "list.txt").string();
    const std::string folder = (Dir.Path() / "folder").string();
    struct Case
    {
        std::vector<std::string> Args;
        std::string Err;
    };
    const std::vector<Case> cases = {
        {{"-o", "out.txt", "folder"}, folder + " : Source file does not exists!\n"},
        {{"-o", "list.txt", "list.txt"}, list + " : Source and destination files should be different!\n"},
        {{"-o", "", "list.txt"}, "Destination file does not specified!\n"},
        {{"-o", "missing/out.txt", "list.txt"}, "Can't create temporary file!\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.Args;
        args.insert(args.begin(), "--extract-only");
        const test::ChildOutcome outcome = Run(args);
        EXPECT_EQ(outcome.ExitCode, 1);
        EXPECT_EQ(outcome.Err, c.Err);
    }
    EXPECT_EQ(Dir.Read("list.txt"), "10.0.0.1:8080\r\n");
    EXPECT_EQ(Files(), (std::vector<std::string>{"folder", "list.txt"}));
}

// tollmarsh-cli extracts by itself and hands checking runs to tollmarsh-cli-run: without that
// program beside it or in its installed place, extraction still works and a check says what
// is missing, leaving the destination alone.
TEST_F(ExtractOnlyTest, WithoutTheCheckerExtractionWorksAndACheckSaysWhatIsMissing)
{
    std::filesystem::create_directory(Dir.File("bin"));
    const std::string alone = (Dir.File("bin") / "tollmarsh-cli").string();
    std::filesystem::copy_file(test::CliProgram(), alone);
    Dir.Write("list.txt", "10.0.0.1:8080\r\n");
    Dir.Write("good.txt", "kept\r\n");

    test::ChildProcess extract(alone, {"--extract-only", "-o", "out.txt", "list.txt"}, {}, Dir.Path());
    const test::ChildOutcome extracted = extract.Wait(30s);
    EXPECT_EQ(extracted.ExitCode, 0) << extracted.Err;
    EXPECT_EQ(Dir.Read("out.txt"), "10.0.0.1:8080\r\n");

    test::ChildProcess check(alone, {"-o", "good.txt", "list.txt"}, {{"TOLLMARSH_MIRRORS", Service.MirrorUrl()}},
                             Dir.Path());
    const test::ChildOutcome checked = check.Wait(30s);
    EXPECT_EQ(checked.ExitCode, 1);
    EXPECT_NE(checked.Err.find("tollmarsh-cli-run is missing beside "), std::string::npos) << checked.Err;
    EXPECT_NE(checked.Err.find("/bin/tollmarsh-cli and at ../libexec/tollmarsh/"), std::string::npos) << checked.Err;
    EXPECT_EQ(Dir.Read("good.txt"), "kept\r\n");
    EXPECT_EQ(Service.MirrorCount(), 0u);
}

} // namespace
} // namespace tollmarsh
