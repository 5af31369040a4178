/*
 * Tests MTOutStringStream, which holds each put line in memory while open and writes them all,
 * each followed by CR LF, only when Close or the destructor runs. Until then the target file keeps
 * its previous contents. The cases follow the state shown by GetState and GetFileState through
 * open failures, closing a stream never opened, closing twice, a second Open, and write or flush
 * failures on /dev/full or under a file size limit. When writing fails or Abandon is called, the
 * old file stays and no other file is left beside it.
 */
#include "input/OutStringStream.h"

#include <csignal>
#include <filesystem>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using test::ReadFileBytes;
using test::TempDir;

TEST(OutStringStreamTest, WritesLinesWithCrLfOnlyAtClose)
{
    TempDir dir;
    // The file already holds old contents, so the test can show that Open does not truncate it and
    // only Close replaces it.
    const std::string path = dir.Write("good.txt", "previous contents\r\n").string();
    // The empty line must still get its own CR LF, and the 200 KiB line must come out whole.
    const std::vector<std::string> lines = {"10.0.0.1:8080@AnonHTTP", "", "10.0.0.1:1080@SOCKS5",
                                            std::string(200 * 1024, 'L'), "last"};
    MTOutStringStream out;
    ASSERT_TRUE(out.Open(path));
    // The previous contents stay until the new ones are complete.
    EXPECT_EQ(ReadFileBytes(path), "previous contents\r\n");
    std::string expected;
    std::int32_t n = 0;
    for (const auto& line : lines)
    {
        EXPECT_TRUE(out.PutString(line));
        // Count grows by one for each accepted line, the empty one included, reaching 5 here.
        EXPECT_EQ(out.Count(), ++n);
        expected += line + "\r\n";
    }
    EXPECT_EQ(ReadFileBytes(path), "previous contents\r\n");
    out.Close();
    EXPECT_EQ(out.GetState(), ssOk);
    EXPECT_EQ(out.GetFileState(), ssOk);
    EXPECT_EQ(ReadFileBytes(path), expected);
    // Close leaves Count as it was rather than resetting it.
    EXPECT_EQ(out.Count(), n);
}

TEST(OutStringStreamTest, CloseWithNothingPutLeavesAnEmptyFile)
{
    TempDir dir;
    const std::string path = dir.File("good.txt").string();
    MTOutStringStream out;
    ASSERT_TRUE(out.Open(path));
    out.Close();
    EXPECT_EQ(out.GetState(), ssOk);
    // With no line put, Close still creates the file, and it is empty rather than absent.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(ReadFileBytes(path), "");
}

TEST(OutStringStreamTest, DestructorWritesPendingLines)
{
    TempDir dir;
    const std::string path = dir.File("good.txt").string();
    {
        MTOutStringStream out;
        ASSERT_TRUE(out.Open(path));
        out.PutString("a");
        out.PutString("b");
    }
    // Leaving the scope without Close still writes both lines.
    EXPECT_EQ(ReadFileBytes(path), "a\r\nb\r\n");
}

TEST(OutStringStreamTest, OpenFailuresRefuseLines)
{
    TempDir dir;
    // Three paths that cannot be opened for writing: one under a directory that does not exist, a
    // directory itself, and an empty path.
    for (const std::string& path :
         {(dir.Path() / "no" / "good.txt").string(), dir.Path().string(), std::string()})
    {
        MTOutStringStream out;
        EXPECT_FALSE(out.Open(path)) << path;
        EXPECT_EQ(out.GetState(), ssOpenError) << path;
        EXPECT_EQ(out.GetFileState(), ssOpenError) << path;
        EXPECT_FALSE(out.PutString("1.2.3.4:80@HTTP")) << path;
        EXPECT_EQ(out.Count(), 0) << path;
        out.Close();
        // Close on a stream that never opened keeps the open error rather than reporting a close
        // error.
        EXPECT_EQ(out.GetState(), ssOpenError) << path;
    }
    // Open does not create missing parent directories.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "no"));
}

TEST(OutStringStreamTest, LinesPutIntoAStreamThatIsNotOpen)
{
    // PutString does not look at whether the file is open; Close then reports the misuse.
    MTOutStringStream out;
    EXPECT_TRUE(out.PutString("x"));
    EXPECT_EQ(out.Count(), 1);
    out.Close();
    EXPECT_EQ(out.GetState(), ssCloseError);
    EXPECT_EQ(out.GetFileState(), ssCloseError);
    // Once Close has failed, further lines are refused.
    EXPECT_FALSE(out.PutString("y"));
}

TEST(OutStringStreamTest, CloseTwice)
{
    TempDir dir;
    MTOutStringStream out;
    ASSERT_TRUE(out.Open(dir.File("good.txt").string()));
    out.Close();
    EXPECT_EQ(out.GetState(), ssOk);
    out.Close();
    // A second Close turns ssOk into ssCloseError.
    EXPECT_EQ(out.GetState(), ssCloseError);
    EXPECT_EQ(out.GetFileState(), ssCloseError);
}

TEST(OutStringStreamTest, SecondOpenWritesNothingMore)
{
    TempDir dir;
    const std::string path = dir.File("good.txt").string();
    MTOutStringStream out;
    ASSERT_TRUE(out.Open(path));
    EXPECT_TRUE(out.PutString("kept in memory only"));
    // A second Open fails and spoils the stream: the line already held is never written, and later
    // lines are refused.
    EXPECT_FALSE(out.Open(path));
    EXPECT_EQ(out.GetState(), ssAlreadyOpen);
    EXPECT_EQ(out.GetFileState(), ssAlreadyOpen);
    EXPECT_EQ(out.Count(), 1);
    EXPECT_FALSE(out.PutString("refused"));
    out.Close();
    EXPECT_FALSE(out.IsOpened());
    EXPECT_EQ(out.GetState(), ssAlreadyOpen);
    EXPECT_EQ(ReadFileBytes(path), "");
}

TEST(OutStringStreamTest, FullDeviceFailsAtFlushOrAtWrite)
{
    {
        // A few lines wait in the file's buffer, so the failure comes with the final flush.
        MTOutStringStream out;
        // Opening /dev/full succeeds, but every write to it fails for lack of space; the test
        // skips where the device cannot be opened.
        if (!out.Open("/dev/full"))
            GTEST_SKIP() << "/dev/full cannot be opened here";
        out.PutString("1.2.3.4:80@HTTP");
        out.Close();
        EXPECT_EQ(out.GetState(), ssCloseError);
        EXPECT_EQ(out.GetFileState(), ssCloseError);
    }
    {
        // More lines than the buffer holds: a write fails.
        MTOutStringStream out;
        ASSERT_TRUE(out.Open("/dev/full"));
        // Each line takes 19 to 23 bytes with its CR LF, so 20000 of them come to roughly 450 KB.
        for (int i = 0; i < 20000; ++i)
            out.PutString("10.0.0.1:" + std::to_string(i) + "@SOCKS5");
        out.Close();
        // The write error is what gets reported, not a close error, and the stream still ends
        // closed.
        EXPECT_EQ(out.GetState(), ssWriteError);
        EXPECT_EQ(out.GetFileState(), ssWriteError);
        EXPECT_FALSE(out.IsOpened());
    }
}

// Limits the size of files this process may write, and makes an oversized write fail with
// an error instead of a signal, for as long as it lives.
class FileSizeLimit
{
public:
    // SIGXFSZ is ignored first so that a write past the limit fails with an error instead of
    // ending the process; only the soft limit is lowered, so the destructor can raise it back to
    // the saved value.
    explicit FileSizeLimit(rlim_t bytes)
    {
        OldHandler = std::signal(SIGXFSZ, SIG_IGN);
        Ok = ::getrlimit(RLIMIT_FSIZE, &Old) == 0;
        rlimit limited = Old;
        limited.rlim_cur = bytes;
        // Ok is false if either call fails, and the test then skips; the destructor still restores
        // the old handler.
        Ok = Ok && ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &Old);
        std::signal(SIGXFSZ, OldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Ok = false;

private:
    rlimit Old{};
    void (*OldHandler)(int) = nullptr;
};

TEST(OutStringStreamTest, WriteFailureKeepsThePreviousContents)
{
    TempDir dir;
    const std::string path = dir.Write("good.txt", "previous contents\r\n").string();
    std::string all;
    MTOutStringStream out;
    ASSERT_TRUE(out.Open(path));
    // Lines of 25 to 28 bytes each give over 1 MB, far beyond the 256 KiB limit set around Close.
    for (int i = 0; i < 40000; ++i)
    {
        const std::string line = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                                 ":" + std::to_string(i) + "@AnonHTTP";
        out.PutString(line);
        all += line + "\r\n";
    }
    {
        // The limit is set only around Close, since the lines reach the disk only then.
        const FileSizeLimit limit(256 * 1024);
        if (!limit.Ok)
            GTEST_SKIP() << "file size limit cannot be set here";
        out.Close();
    }
    EXPECT_EQ(out.GetState(), ssWriteError);
    EXPECT_EQ(ReadFileBytes(path), "previous contents\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "no new file is left";
}

TEST(OutStringStreamTest, AbandonKeepsThePreviousContentsAndLeavesNothing)
{
    TempDir dir;
    const std::string path = dir.Write("good.txt", "previous contents\r\n").string();
    MTOutStringStream out;
    ASSERT_TRUE(out.Open(path));
    out.PutString("10.0.0.1:8080@HTTP");
    // Abandon drops the held lines and closes without touching the target file, and unlike a
    // failed Close it leaves the state at ssOk.
    out.Abandon();
    EXPECT_FALSE(out.IsOpened());
    EXPECT_EQ(out.GetState(), ssOk);
    EXPECT_EQ(ReadFileBytes(path), "previous contents\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

} // namespace
} // namespace tollmarsh
