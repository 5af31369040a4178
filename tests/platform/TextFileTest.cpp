/*
 * Exercises MTTextFile, which reads lines ended by CR LF or a lone CR, keeps lone LF bytes as
 * text, treats byte 26 as the end of the text, and writes every line with CR LF through a buffer.
 * Reading is a loop of ReadLine followed by AtEnd, which answers More, Failed or another end
 * state; the first helper reads that way and the tests compare the collected lines. Further tests
 * cover block boundaries, a multi-megabyte line, failing opens and misuse, write failures on a
 * full device, and OpenReplace, which leaves the named file unchanged until Close puts the new
 * contents in its place.
 */
#include "platform/TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using test::TempDir;

// Reads the way the input streams do: one line, then the end test, until the end.
std::vector<std::string> ReadAllLines(MTTextFile& file)
{
    std::vector<std::string> lines;
    std::string line;
    // The guard bounds the loop so a reader that never reports an end cannot hang the test; no
    // case here has nearly that many lines.
    for (int guard = 0; guard < 100000; ++guard)
    {
        // Each round reads before testing for the end, so an empty file still yields one empty
        // line, as the "empty file" case expects.
        EXPECT_TRUE(file.ReadLine(line));
        lines.push_back(line);
        const MTTextEnd end = file.AtEnd();
        EXPECT_NE(end, MTTextEnd::Failed);
        // Any end state other than More stops the loop; Failed has already been flagged as an
        // error above.
        if (end != MTTextEnd::More)
            break;
    }
    return lines;
}

std::vector<std::string> ReadAllLines(const TempDir& dir, const std::string& bytes)
{
    // Each call rewrites the same in.txt, so the cases sharing one TempDir do not see each other's
    // bytes.
    const std::string path = dir.Write("in.txt", bytes).string();
    MTTextFile file;
    EXPECT_TRUE(file.OpenRead(path));
    auto lines = ReadAllLines(file);
    EXPECT_TRUE(file.Close());
    return lines;
}

struct ReadCase
{
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

TEST(TextFileTest, ReadsLinesByTheLineEndConventions)
{
    // Only CR starts a line end. CR LF and a lone CR both end a line, while a lone LF is kept as
    // text. "A\n\rB" gives "A\n" and "B". In "A\r\r\nB" the first CR ends "A" and the following CR
    // LF ends an empty line. Byte 26 ends the text even between CR and LF.
    const ReadCase cases[] = {
        {"CR LF", "A\r\nB\r\nC\r\n", {"A", "B", "C"}},
        {"CR alone", "A\rB\rC\r", {"A", "B", "C"}},
        {"mixed ends", "A\rB\r\nC", {"A", "B", "C"}},
        {"lone LF stays in the line", "A\nB\r\nC\n", {"A\nB", "C\n"}},
        {"LF only", "\n", {"\n"}},
        {"LF CR", "A\n\rB", {"A\n", "B"}},
        {"CR CR LF is an empty line", "A\r\r\nB", {"A", "", "B"}},
        {"empty lines", "\r\n\r\n", {"", ""}},
        {"missing final line end", "A\r\nlast", {"A", "last"}},
        {"empty file", "", {""}},
        {"byte 26 ends the text",
         "A\r\nB\x1a"
         "C\r\nD\r\n",
         {"A", "B"}},
        {"byte 26 after a line end",
         "A\r\n\x1a"
         "B",
         {"A"}},
        {"byte 26 first",
         "\x1a"
         "A\r\n",
         {""}},
        {"byte 26 between CR and LF", "A\r\x1a\n", {"A"}},
        // Stop bytes at and beyond the sixteenth byte of a line, where a wide search may look.
        {"byte 26 inside a long line", std::string(37, 'x') + "\x1a" + "y\r\n", {std::string(37, 'x')}},
        {"byte 26 as the seventeenth byte", std::string(16, 'x') + "\x1a" + "y\r\n", {std::string(16, 'x')}},
        {"CR as the sixteenth byte", std::string(15, 'x') + "\r" + std::string(20, 'y') + "\x1a",
         {std::string(15, 'x'), std::string(20, 'y')}},
        {"other control bytes kept", std::string("A\0B\tC\x7f\r\n", 8), {std::string("A\0B\tC\x7f", 6)}},
        {"8-bit bytes kept", "\xc0\xff\x80\r\n", {"\xc0\xff\x80"}},
    };
    TempDir dir;
    for (const auto& c : cases)
        EXPECT_EQ(ReadAllLines(dir, c.bytes), c.lines) << c.name;
}

TEST(TextFileTest, LineEndsAndEndMarkAcrossBlockBoundaries)
{
    // Line lengths around the block sizes a buffered reader may use, so that a CR LF, a byte 26
    // or the end of a line falls on either side of a block boundary.
    TempDir dir;
    // Lengths sit just below, at, and just above 4096, 65536 and 131072, so the CR, LF or byte 26
    // falls on both sides of a block boundary.
    for (const std::size_t length : {4095u, 4096u, 65534u, 65535u, 65536u, 131071u, 131072u, 131073u})
    {
        const std::string body(length, 'x');
        EXPECT_EQ(ReadAllLines(dir, body + "\r\nnext"), (std::vector<std::string>{body, "next"})) << length;
        EXPECT_EQ(ReadAllLines(dir, body + "\r\n\x1a"
                                           "rest"),
                  (std::vector<std::string>{body}))
            << length;
        // A trailing LF CR gives one line that keeps the LF; the final CR only ends it and adds no
        // empty line.
        EXPECT_EQ(ReadAllLines(dir, body + "\n\r"), (std::vector<std::string>{body + "\n"})) << length;
    }
}

TEST(TextFileTest, VeryLongLineWithLoneLineFeeds)
{
    TempDir dir;
    // That is 5 MiB plus 7 bytes with a lone LF every 250000 bytes from offset 1000. The LFs stay
    // inside the single line, which must come back whole.
    std::string huge(5 * 1024 * 1024 + 7, 'a');
    for (std::size_t i = 1000; i < huge.size(); i += 250000)
        huge[i] = '\n';
    EXPECT_EQ(ReadAllLines(dir, "first\r\n" + huge + "\r\nlast\r\n"),
              (std::vector<std::string>{"first", huge, "last"}));
}

TEST(TextFileTest, WritesEveryLineWithCrLf)
{
    TempDir dir;
    const std::string path = dir.File("out.txt").string();
    const std::string longLine(300 * 1024, 'L');
    // The third line has a CR and an LF of its own; they are written as given, and only the CR LF
    // ending is appended.
    const std::vector<std::string> lines = {"1.2.3.4:80@HTTP", "", "a\rb\nc", longLine, "after"};
    std::string expected;
    MTTextFile file;
    ASSERT_TRUE(file.OpenWrite(path));
    for (const auto& line : lines)
    {
        EXPECT_TRUE(file.WriteLine(line));
        expected += line + "\r\n";
    }
    // Many short lines, so that the buffer fills several times.
    for (int i = 0; i < 20000; ++i)
    {
        const std::string line = "10.0.0." + std::to_string(i % 256) + ":" + std::to_string(i);
        EXPECT_TRUE(file.WriteLine(line));
        expected += line + "\r\n";
    }
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(test::ReadFileBytes(path), expected);
}

TEST(TextFileTest, OpenWriteReplacesExistingContents)
{
    TempDir dir;
    // The old contents are longer than the new, so the check shows the file was truncated and not
    // merely overwritten at the start.
    const std::string path = dir.Write("out.txt", "old contents that are longer\r\n").string();
    MTTextFile file;
    ASSERT_TRUE(file.OpenWrite(path));
    EXPECT_TRUE(file.WriteLine("new"));
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(test::ReadFileBytes(path), "new\r\n");
}

TEST(TextFileTest, OpenFailures)
{
    TempDir dir;
    const std::string existing = dir.Write("in.txt", "A\r\n").string();
    // Every case must fail to open, leave the object closed, and make Close return false because
    // nothing is open.
    struct
    {
        const char* name;
        std::string path;
        bool read;
    } const cases[] = {
        {"missing file", dir.File("missing.txt").string(), true},
        {"folder for reading", dir.Path().string(), true},
        {"folder for writing", dir.Path().string(), false},
        {"nonexistent folder", (dir.Path() / "no" / "out.txt").string(), false},
        {"empty name for reading", "", true},
        {"empty name for writing", "", false},
        {"name with a NUL byte", existing + std::string(1, '\0') + "x", true},
    };
    for (const auto& c : cases)
    {
        MTTextFile file;
        EXPECT_FALSE(c.read ? file.OpenRead(c.path) : file.OpenWrite(c.path)) << c.name;
        EXPECT_FALSE(file.IsOpen()) << c.name;
        EXPECT_FALSE(file.Close()) << c.name;
    }
}

TEST(TextFileTest, WrongModeAndSecondOpenFail)
{
    TempDir dir;
    const std::string path = dir.Write("in.txt", "A\r\n").string();
    std::string line = "stale";
    MTTextFile file;
    // Before any open, reading and writing fail and AtEnd answers Failed.
    EXPECT_FALSE(file.ReadLine(line));
    EXPECT_EQ(file.AtEnd(), MTTextEnd::Failed);
    EXPECT_FALSE(file.WriteLine("x"));

    ASSERT_TRUE(file.OpenRead(path));
    // While a file is open, a second open of either kind fails and the first file stays usable for
    // reading.
    EXPECT_FALSE(file.OpenRead(path));
    EXPECT_FALSE(file.OpenWrite(dir.File("other.txt").string()));
    EXPECT_FALSE(file.WriteLine("x"));
    // Flush on a file opened for reading returns false.
    EXPECT_FALSE(file.Flush());
    EXPECT_TRUE(file.ReadLine(line));
    EXPECT_EQ(line, "A");
    EXPECT_TRUE(file.Close());
    // Close returns false once the file is already closed.
    EXPECT_FALSE(file.Close());
}

TEST(TextFileTest, ReadFailureIsLasting)
{
    // Reading this process's memory at address 0 fails with an I/O error.
    MTTextFile file;
    if (!file.OpenRead("/proc/self/mem"))
        GTEST_SKIP() << "/proc/self/mem cannot be opened here";
    std::string line;
    EXPECT_FALSE(file.ReadLine(line));
    // After the failed read AtEnd reports Failed and later reads keep failing, yet Close still
    // returns true.
    EXPECT_EQ(file.AtEnd(), MTTextEnd::Failed);
    EXPECT_FALSE(file.ReadLine(line));
    EXPECT_TRUE(file.Close());
}

TEST(TextFileTest, WriteFailuresOnAFullDevice)
{
    {
        // A short line waits in the buffer: the failure shows when it is flushed.
        MTTextFile file;
        if (!file.OpenWrite("/dev/full"))
            GTEST_SKIP() << "/dev/full cannot be opened here";
        // WriteLine succeeds because the short line only enters the buffer; Flush then meets the
        // device error, and every later write fails.
        EXPECT_TRUE(file.WriteLine("short"));
        EXPECT_FALSE(file.Flush());
        EXPECT_FALSE(file.WriteLine("later"));
        EXPECT_TRUE(file.Close());
    }
    {
        MTTextFile file;
        ASSERT_TRUE(file.OpenWrite("/dev/full"));
        EXPECT_TRUE(file.WriteLine("short"));
        // Close flushes the pending line, so here the device error shows up as Close returning
        // false.
        EXPECT_FALSE(file.Close());
    }
    {
        // A line longer than the buffer fails at once.
        MTTextFile file;
        ASSERT_TRUE(file.OpenWrite("/dev/full"));
        EXPECT_FALSE(file.WriteLine(std::string(1024 * 1024, 'x')));
        // The failure persists: even a short later line is refused.
        EXPECT_FALSE(file.WriteLine("later"));
    }
}

} // namespace
} // namespace tollmarsh

namespace tollmarsh
{
namespace
{

// Returns the sorted names in the folder, used to show that no extra file is left behind.
std::vector<std::string> Entries(const TempDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TextFileReplaceTest, TheNamedFileChangesOnlyWhenTheNewOneIsComplete)
{
    TempDir dir;
    const std::string path = dir.Write("good.txt", "previous\r\n").string();
    ::chmod(path.c_str(), 0640);
    MTTextFile file;
    ASSERT_TRUE(file.OpenReplace(path));
    EXPECT_TRUE(file.WriteLine(std::string(200 * 1024, 'n')));
    EXPECT_TRUE(file.WriteLine("last"));
    // Until Close the named file keeps its old contents, even after more than 200 KiB were
    // written.
    EXPECT_EQ(test::ReadFileBytes(path), "previous\r\n");
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(test::ReadFileBytes(path), std::string(200 * 1024, 'n') + "\r\nlast\r\n");
    struct stat info
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The permissions set with chmod on the previous file carry over to the file that replaces it.
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "the replaced file's permissions";
    // Only good.txt is left, so nothing written along the way remains beside it.
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"good.txt"});
}

TEST(TextFileReplaceTest, DiscardedOrUnclosedTheNewFileGoesAndThePreviousStays)
{
    TempDir dir;
    const std::string path = dir.Write("good.txt", "previous\r\n").string();
    {
        MTTextFile file;
        ASSERT_TRUE(file.OpenReplace(path));
        EXPECT_TRUE(file.WriteLine("new"));
        // Discard closes the file and throws the new contents away; the second block shows that
        // destroying an unclosed object does the same.
        file.Discard();
        EXPECT_FALSE(file.IsOpen());
    }
    {
        MTTextFile file;
        ASSERT_TRUE(file.OpenReplace(path));
        EXPECT_TRUE(file.WriteLine("new"));
    }
    EXPECT_EQ(test::ReadFileBytes(path), "previous\r\n");
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"good.txt"});
}

TEST(TextFileReplaceTest, ALinkStaysALinkAndItsTargetIsReplaced)
{
    TempDir dir;
    std::filesystem::create_directory(dir.File("lists"));
    dir.Write("lists/good.txt", "previous\r\n");
    std::filesystem::create_symlink("lists/good.txt", dir.File("link.txt"));
    std::filesystem::create_symlink("lists/new.txt", dir.File("dangling.txt"));
    // Both for a link to an existing file and for a dangling link, the write goes to the link's
    // target and the link itself stays a link; the dangling one thereby creates lists/new.txt.
    for (const char* name : {"link.txt", "dangling.txt"})
    {
        MTTextFile file;
        ASSERT_TRUE(file.OpenReplace(dir.File(name).string())) << name;
        EXPECT_TRUE(file.WriteLine(name));
        EXPECT_TRUE(file.Close());
        EXPECT_TRUE(std::filesystem::is_symlink(dir.File(name))) << name;
        EXPECT_EQ(dir.Read(name), std::string(name) + "\r\n");
    }
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{"dangling.txt", "link.txt", "lists"}));
}

TEST(TextFileReplaceTest, DevicesAreWrittenDirectlyAndFoldersRefused)
{
    TempDir dir;
    {
        MTTextFile file;
        // /dev/null is accepted and written like an ordinary output.
        ASSERT_TRUE(file.OpenReplace("/dev/null"));
        EXPECT_TRUE(file.WriteLine("gone"));
        EXPECT_TRUE(file.Close());
    }
    {
        // What "-o /dev/stdout" names when the output goes into a pipe.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        MTTextFile file;
        // /proc/self/fd/N names the pipe's write end; "piped" plus CR LF makes the 7 bytes read
        // back.
        ASSERT_TRUE(file.OpenReplace("/proc/self/fd/" + std::to_string(ends[1])));
        EXPECT_TRUE(file.WriteLine("piped"));
        EXPECT_TRUE(file.Close());
        ::close(ends[1]);
        char text[16] = {};
        EXPECT_EQ(::read(ends[0], text, sizeof text), 7);
        EXPECT_EQ(std::string(text), "piped\r\n");
        ::close(ends[0]);
    }
    {
        // A named pipe is written when somebody reads it, refused at once when nobody does
        // (opening it would wait for a reader).
        const std::string fifo = (dir.Path() / "fifo").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        MTTextFile unread;
        EXPECT_FALSE(unread.OpenReplace(fifo));
        // Opening the read end non-blocking gives the FIFO a reader without waiting for a writer.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        MTTextFile file;
        ASSERT_TRUE(file.OpenReplace(fifo));
        EXPECT_TRUE(file.WriteLine("piped"));
        EXPECT_TRUE(file.Close());
        char text[16] = {};
        EXPECT_EQ(::read(reader, text, sizeof text), 7);
        ::close(reader);
        ::unlink(fifo.c_str());
    }
    // A folder, a path inside a missing folder, an empty name, and a 300-character name (296 x
    // plus ".txt") are all refused.
    for (const std::string& path :
         {dir.Path().string(), (dir.Path() / "no" / "good.txt").string(), std::string(),
          (dir.Path() / (std::string(296, 'x') + ".txt")).string()})
    {
        MTTextFile file;
        EXPECT_FALSE(file.OpenReplace(path)) << path;
    }
    // The folder ends up empty: no refused open left a file behind, and the FIFO was unlinked
    // above.
    EXPECT_EQ(Entries(dir), std::vector<std::string>{});
}

} // namespace
} // namespace tollmarsh
