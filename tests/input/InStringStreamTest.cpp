/*
 * Checks MTInStringStream, which splits a file into lines and hands them out, one per GetString
 * call. The lines come from a queue that is refilled with up to Capacity lines when it runs empty.
 * Two conditions are kept apart. GetFileState reports what happened to the file: ssEnd,
 * ssOpenError, ssReadError, ssCloseError or ssAlreadyOpen. GetState must be ssOk for lines to
 * flow; the read-ahead sets it back, and Close moves a read error into it. Once a condition is set
 * a later Open fails, and Open starts Count again at zero.
 */
#include "input/InStringStream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using test::TempDir;

// Shows how many lines wait in the queue, to see the read-ahead at work.
class ProbeInStream : public MTInStringStream
{
public:
    // Exposes the size of the protected Buffer queue.
    std::size_t Buffered() const { return Buffer.size(); }
};

// Every line of the stream: an empty line and "no line" both come out empty, so Count tells
// them apart.
std::vector<std::string> Drain(MTStringStream& stream)
{
    std::vector<std::string> lines;
    // The guard caps the loop so a stream that never stops cannot hang the test.
    for (int guard = 0; guard < 100000; ++guard)
    {
        const std::int32_t before = stream.Count;
        std::string line = stream.GetString();
        // An unchanged Count means no line was handed out, so the stream is done; an empty line
        // still raises Count.
        if (stream.Count() == before)
        {
            EXPECT_EQ(line, "");
            break;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

TEST(InStringStreamTest, ReadsAheadInBatchesOfCapacity)
{
    TempDir dir;
    const std::string path = dir.Write("abc.txt", "A\r\nB\r\nC\r\n").string();
    ProbeInStream in;
    in.SetCapacity(2);
    ASSERT_TRUE(in.Open(path));
    // Open reads nothing yet; the first GetString starts the read-ahead.
    EXPECT_EQ(in.Buffered(), 0u);

    struct
    {
        const char* line;
        std::size_t bufferedAfter;
        std::int32_t countAfter;
    } const steps[] = {
        {"A", 1, 1},              // A and B read ahead
        {"B", 0, 2}, {"C", 0, 3}, // the next batch ends at the end of the file
        {"", 0, 3},  {"", 0, 3},
    };
    // With capacity 2, the first call reads A and B and returns A. Once the queue is empty, the
    // next call reads C and meets the end. Later calls return "" without raising Count.
    for (const auto& s : steps)
    {
        EXPECT_EQ(in.GetString(), s.line);
        EXPECT_EQ(in.Buffered(), s.bufferedAfter) << s.line;
        EXPECT_EQ(in.Count(), s.countAfter) << s.line;
        EXPECT_EQ(in.GetState(), ssOk) << s.line;
    }
    // Reaching the end marks the file side only; the stream state stays ssOk.
    EXPECT_EQ(in.GetFileState(), ssEnd);
    in.Close();
    EXPECT_EQ(in.GetState(), ssOk);
    EXPECT_FALSE(in.IsOpened());
}

TEST(InStringStreamTest, HandsOutEveryLineOfTheFile)
{
    // An empty file still yields one empty line, and a final CR LF adds no further line.
    struct
    {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    } const cases[] = {
        {"CR LF", "A\r\nB\r\nC\r\n", {"A", "B", "C"}},
        {"CR", "A\rB\rC", {"A", "B", "C"}},
        {"empty file yields one empty line", "", {""}},
        {"missing final line end", "A\r\nB", {"A", "B"}},
        {"no extra line after the last CR LF", "A\r\n", {"A"}},
        {"empty lines are lines", "\r\nA\r\n\r\n", {"", "A", ""}},
        {"lone LF inside the line", "A\nB\r\n", {"A\nB"}},
        {"byte 26 ends the text",
         "A\r\nB\x1a"
         "C\r\nD\r\n",
         {"A", "B"}},
    };
    TempDir dir;
    for (const auto& c : cases)
    {
        MTInStringStream in;
        in.SetCapacity(2);
        ASSERT_TRUE(in.Open(dir.Write("in.txt", c.bytes).string())) << c.name;
        EXPECT_EQ(Drain(in), c.lines) << c.name;
        EXPECT_EQ(in.Count(), static_cast<std::int32_t>(c.lines.size())) << c.name;
        EXPECT_EQ(in.GetState(), ssOk) << c.name;
        EXPECT_EQ(in.GetFileState(), ssEnd) << c.name;
    }
}

TEST(InStringStreamTest, VeryLongLine)
{
    TempDir dir;
    // An 8 MiB line between two short ones comes out whole.
    const std::string huge(8 * 1024 * 1024, 'h');
    MTInStringStream in;
    ASSERT_TRUE(in.Open(dir.Write("in.txt", "a\r\n" + huge + "\rz").string()));
    EXPECT_EQ(Drain(in), (std::vector<std::string>{"a", huge, "z"}));
}

TEST(InStringStreamTest, FillBufferReportsWhetherALineWaits)
{
    TempDir dir;
    ProbeInStream in;
    in.SetCapacity(3);
    ASSERT_TRUE(in.Open(dir.Write("in.txt", "1\r2\r3\r4\r5").string()));
    // FillBuffer reads up to Capacity lines without handing any out, so Count stays 0, and it
    // returns true while a line waits.
    EXPECT_TRUE(in.FillBuffer());
    EXPECT_EQ(in.Buffered(), 3u);
    EXPECT_EQ(in.Count(), 0);
    // A full queue reads nothing more.
    EXPECT_TRUE(in.FillBuffer());
    EXPECT_EQ(in.Buffered(), 3u);
    EXPECT_EQ(Drain(in), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    // After the drain no line waits and the file is at its end, so FillBuffer is false while the
    // state stays ssOk.
    EXPECT_FALSE(in.FillBuffer());
    EXPECT_EQ(in.GetState(), ssOk);
}

TEST(InStringStreamTest, SetCapacityIgnoresValuesBelowOne)
{
    MTInStringStream in;
    // The default capacity is 10; values below 1 are ignored and 1 is accepted.
    EXPECT_EQ(in.GetCapacity(), 10);
    in.SetCapacity(0);
    in.SetCapacity(-5);
    EXPECT_EQ(in.GetCapacity(), 10);
    in.SetCapacity(250);
    EXPECT_EQ(in.GetCapacity(), 250);
    in.SetCapacity(1);
    EXPECT_EQ(in.GetCapacity(), 1);
}

TEST(InStringStreamTest, OpenFailuresBecomeOpenError)
{
    TempDir dir;
    // A missing file, a directory and an empty path all fail the same way.
    for (const std::string& path : {dir.File("missing.txt").string(), dir.Path().string(), std::string()})
    {
        MTInStringStream in;
        EXPECT_FALSE(in.Open(path)) << path;
        EXPECT_FALSE(in.IsOpened()) << path;
        EXPECT_EQ(in.GetState(), ssOpenError) << path;
        EXPECT_EQ(in.GetFileState(), ssOpenError) << path;
        // With the state not ssOk, GetString returns "" and leaves Count alone.
        EXPECT_EQ(in.GetString(), "") << path;
        EXPECT_EQ(in.Count(), 0) << path;
        EXPECT_EQ(in.GetState(), ssOpenError) << path;
        // The earlier condition stays.
        in.Close();
        EXPECT_EQ(in.GetState(), ssOpenError) << path;
        EXPECT_EQ(in.GetFileState(), ssOpenError) << path;
    }
}

TEST(InStringStreamTest, CloseWithoutOpenAndTwice)
{
    TempDir dir;
    const std::string path = dir.Write("in.txt", "A\r\n").string();
    {
        MTInStringStream in;
        // Close on a stream that was never opened sets ssCloseError on both sides.
        in.Close();
        EXPECT_EQ(in.GetState(), ssCloseError);
        EXPECT_EQ(in.GetFileState(), ssCloseError);
        // A stream that has met a condition cannot be opened with success again.
        EXPECT_FALSE(in.Open(path));
        EXPECT_FALSE(in.IsOpened());
        EXPECT_EQ(in.GetFileState(), ssCloseError);
    }
    {
        MTInStringStream in;
        ASSERT_TRUE(in.Open(path));
        in.Close();
        EXPECT_EQ(in.GetState(), ssOk);
        // A second Close is treated like closing a stream that is not open.
        in.Close();
        EXPECT_EQ(in.GetState(), ssCloseError);
        EXPECT_EQ(in.GetFileState(), ssCloseError);
    }
}

TEST(InStringStreamTest, ReadAheadOnAStreamThatIsNotOpen)
{
    MTInStringStream in;
    // The read-ahead on an unopened stream records ssCloseError on the file side only.
    EXPECT_EQ(in.GetString(), "");
    EXPECT_EQ(in.GetFileState(), ssCloseError);
    // The read-ahead ends by setting the state back.
    EXPECT_EQ(in.GetState(), ssOk);
    EXPECT_EQ(in.Count(), 0);
}

TEST(InStringStreamTest, SecondOpenStopsReadingButKeepsTheQueue)
{
    TempDir dir;
    const std::string path = dir.Write("in.txt", "1\r\n2\r\n3\r\n4\r\n5\r\n").string();
    ProbeInStream in;
    in.SetCapacity(2);
    ASSERT_TRUE(in.Open(path));
    EXPECT_EQ(in.GetString(), "1");

    // A second Open fails with ssAlreadyOpen but leaves the first file open and "2" still queued.
    EXPECT_FALSE(in.Open(path));
    EXPECT_EQ(in.GetState(), ssAlreadyOpen);
    EXPECT_EQ(in.GetFileState(), ssAlreadyOpen);
    EXPECT_TRUE(in.IsOpened());
    EXPECT_EQ(in.Count(), 1);
    // The state is not ssOk, so nothing is handed out ...
    EXPECT_EQ(in.GetString(), "");
    // ... until a read-ahead sets it back; it reads nothing, the line already queued remains.
    EXPECT_TRUE(in.FillBuffer());
    EXPECT_EQ(in.GetState(), ssOk);
    EXPECT_EQ(in.GetString(), "2");
    EXPECT_EQ(in.GetString(), "");
    EXPECT_EQ(in.Count(), 2);
    EXPECT_EQ(in.GetFileState(), ssAlreadyOpen);
    in.Close();
    EXPECT_FALSE(in.IsOpened());
}

TEST(InStringStreamTest, ReadFailureEndsTheInputAndShowsAtClose)
{
    // Reading this process's memory at address 0 fails with an I/O error.
    MTInStringStream in;
    if (!in.Open("/proc/self/mem"))
        GTEST_SKIP() << "/proc/self/mem cannot be opened here";
    // The read error ends the input like the end of the file: GetString returns "" and the file
    // side holds ssReadError. GetState stays ssOk until Close.
    EXPECT_EQ(in.GetString(), "");
    EXPECT_EQ(in.Count(), 0);
    EXPECT_EQ(in.GetFileState(), ssReadError);
    EXPECT_EQ(in.GetState(), ssOk);
    EXPECT_FALSE(in.FillBuffer());
    in.Close();
    EXPECT_EQ(in.GetState(), ssReadError);
    EXPECT_EQ(in.GetFileState(), ssReadError);
}

TEST(InStringStreamTest, CountStartsAgainAtOpen)
{
    TempDir dir;
    const std::string path = dir.Write("in.txt", "A\r\nB\r\n").string();
    MTInStringStream in;
    ASSERT_TRUE(in.Open(path));
    EXPECT_EQ(Drain(in).size(), 2u);
    EXPECT_EQ(in.Count(), 2);
    in.Close();
    // The end of the file is a lasting condition: the reopen fails, and resets Count.
    EXPECT_FALSE(in.Open(path));
    EXPECT_EQ(in.Count(), 0);
    EXPECT_EQ(in.GetFileState(), ssEnd);
}

} // namespace
} // namespace tollmarsh
