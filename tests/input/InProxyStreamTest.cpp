/*
 * Checks MTInProxyStream, which reads a text file line by line and hands out the host:port entries
 * of each line, one per GetString call, ending with an empty string. A line ends at CR, with or
 * without a following LF; a lone LF stays inside the line, and byte 26 ends the text. All of a
 * line's entries are queued together, so the Capacity set before Open bounds the read-ahead only
 * to within one line's worth. Count tracks the entries handed out. GetState stays ssOk through a
 * normal end, while GetFileState reports ssEnd.
 */
#include "input/InProxyStream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using test::TempDir;

// Exposes the size of the protected Buffer queue so tests can watch the read-ahead.
class ProbeProxyStream : public MTInProxyStream
{
public:
    std::size_t Buffered() const { return Buffer.size(); }
};

// Collects entries until the first empty string, which marks the end; the size check stops a
// stream that never ends.
std::vector<std::string> DrainProxies(MTStringStream& stream)
{
    std::vector<std::string> lines;
    for (std::string line = stream.GetString(); !line.empty(); line = stream.GetString())
    {
        lines.push_back(std::move(line));
        if (lines.size() > 1000000)
            break;
    }
    return lines;
}

TEST(InProxyStreamTest, TurnsTextLinesIntoProxyLines)
{
    struct
    {
        const char* name;
        std::string bytes;
        std::vector<std::string> proxies;
    } const cases[] = {
        {"two on one line, in order", "10.0.0.1:80 10.0.0.2:8080\r\n", {"10.0.0.1:80", "10.0.0.2:8080"}},
        {"lines without candidates add nothing",
         "header\r\n\r\nsee 1.2.3.4:3128 here\rno proxy\r\nGate.Corp.Lan 8080",
         {"1.2.3.4:3128", "gate.corp.lan:8080"}},
        {"lone LF stays inside the line", "1.2.3.4:80 \n5.6.7.8:81\r\n", {"1.2.3.4:80"}},
        {"byte 26 ends the text",
         "1.2.3.4:80\r\n\x1a"
         "5.6.7.8:81\r\n",
         {"1.2.3.4:80"}},
        {"duplicates kept",
         "1.2.3.4:80 1.2.3.4:80\r\n1.2.3.4:80",
         {"1.2.3.4:80", "1.2.3.4:80", "1.2.3.4:80"}},
        {"tab, at sign and port word",
         "1.2.3.4\t81\r1.2.3.4@82\r1.2.3.4 port 83\r",
         {"1.2.3.4:81", "1.2.3.4:82", "1.2.3.4:83"}},
        {"empty file", "", {}},
        {"nothing recognisable", "just text\r\nmore text\r\n", {}},
    };
    TempDir dir;
    for (const auto& c : cases)
    {
        MTInProxyStream in;
        in.SetCapacity(2);
        ASSERT_TRUE(in.Open(dir.Write("cand.tmp", c.bytes).string())) << c.name;
        EXPECT_EQ(DrainProxies(in), c.proxies) << c.name;
        // Count equals the number of entries handed out, duplicates included.
        EXPECT_EQ(in.Count(), static_cast<std::int32_t>(c.proxies.size())) << c.name;
        EXPECT_EQ(in.GetState(), ssOk) << c.name;
        EXPECT_EQ(in.GetFileState(), ssEnd) << c.name;
        in.Close();
        EXPECT_EQ(in.GetState(), ssOk) << c.name;
    }
}

TEST(InProxyStreamTest, EmptyFileHasNoProxyToCheck)
{
    TempDir dir;
    MTInProxyStream in;
    in.SetCapacity(250);
    ASSERT_TRUE(in.Open(dir.Write("cand.tmp", "").string()));
    // FillBuffer returns false when no entry waits after reading; an empty file leaves none.
    EXPECT_FALSE(in.FillBuffer());
    EXPECT_EQ(in.GetString(), "");
    EXPECT_EQ(in.Count(), 0);
}

TEST(InProxyStreamTest, OneLineMayFillTheQueueBeyondCapacity)
{
    TempDir dir;
    ProbeProxyStream in;
    in.SetCapacity(2);
    ASSERT_TRUE(
        in.Open(dir.Write("cand.tmp", "1.1.1.1:1 2.2.2.2:2 3.3.3.3:3 4.4.4.4:4 5.5.5.5:5\r\n6.6.6.6:6\r\n")
                    .string()));
    EXPECT_TRUE(in.FillBuffer());
    // Buffered is 5, not 6: reading stops after the line that reached the capacity of 2, but that
    // line keeps all its entries.
    EXPECT_EQ(in.Buffered(), 5u);
    EXPECT_EQ(DrainProxies(in), (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2", "3.3.3.3:3", "4.4.4.4:4",
                                                          "5.5.5.5:5", "6.6.6.6:6"}));
}

TEST(InProxyStreamTest, ReadAheadBoundsTheQueueOnALargeFile)
{
    // Lines of zero to three candidates: the queue never holds more than Capacity plus what one
    // line adds beyond it, however large the file.
    TempDir dir;
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 30000; ++i)
    {
        // Line i carries i % 4 entries. Each is unique through its second part k, its last two
        // parts taken from i, and port 1000 + i. Every third line ends with a lone CR.
        const int perLine = i % 4;
        for (int k = 0; k < perLine; ++k)
        {
            const std::string proxy = "10." + std::to_string(k) + "." + std::to_string(i / 256 % 256) + "." +
                                      std::to_string(i % 256) + ":" + std::to_string(1000 + i);
            text += "x " + proxy + " ";
            expected.push_back(proxy);
        }
        text += (i % 3 == 0) ? "\r" : "\r\n";
    }
    ProbeProxyStream in;
    in.SetCapacity(250);
    ASSERT_TRUE(in.Open(dir.Write("cand.tmp", text).string()));
    std::vector<std::string> got;
    std::size_t mostBuffered = 0;
    for (std::string line = in.GetString(); !line.empty(); line = in.GetString())
    {
        got.push_back(std::move(line));
        mostBuffered = std::max(mostBuffered, in.Buffered());
        ASSERT_LE(got.size(), expected.size());
    }
    EXPECT_EQ(got, expected);
    // Filling stops once the queue reaches 250, and one line adds at most three, so 249 plus 3
    // gives the bound 252. The lower bound shows the read-ahead really fills close to capacity.
    EXPECT_LE(mostBuffered, 250u + 2u);
    EXPECT_GE(mostBuffered, 240u);
    EXPECT_EQ(in.Count(), static_cast<std::int32_t>(expected.size()));
}

TEST(InProxyStreamTest, VeryLongLineWithCandidatesAtBothEnds)
{
    TempDir dir;
    // A 6 MiB token between the two entries keeps them on one line far apart.
    const std::string filler(6 * 1024 * 1024, 'w');
    MTInProxyStream in;
    ASSERT_TRUE(
        in.Open(dir.Write("cand.tmp", "1.2.3.4:80 " + filler + " 5.6.7.8:81\r\n9.9.9.9:99").string()));
    EXPECT_EQ(DrainProxies(in), (std::vector<std::string>{"1.2.3.4:80", "5.6.7.8:81", "9.9.9.9:99"}));
}

TEST(InProxyStreamTest, MissingFile)
{
    TempDir dir;
    MTInProxyStream in;
    // A missing file makes Open return false with ssOpenError; GetString then gives nothing and
    // Count stays 0.
    EXPECT_FALSE(in.Open(dir.File("missing.tmp").string()));
    EXPECT_EQ(in.GetState(), ssOpenError);
    EXPECT_EQ(in.GetString(), "");
    EXPECT_EQ(in.Count(), 0);
}

} // namespace
} // namespace tollmarsh
