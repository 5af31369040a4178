/*
 * Tests conversion of source files, plain text or HTML, into the candidate temporary file. Each
 * case writes a source, runs ConvertSourceFile or ConvertSourceFiles, and compares the bytes the
 * temporary file holds afterwards. The rules checked: line ends become CR, blank runs merge into
 * one space and CR runs into one CR, but merging sees only the output buffer, which is written out
 * at kWriteOutAt bytes. HTML tags, entities and comments become tabs, line ends, characters or
 * nothing, even when split across input blocks. Failure cases check the ENotValid messages and
 * that the temporary file is deleted.
 */
#include "input/HTML_TXT.h"

#include <cctype>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/NotValid.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::TempDir;
using test::TestDataPath;

// The split tests place constructs across this boundary between input blocks.
constexpr std::size_t kInputBlock = 128 * 1024;
// Buffer length at which output goes to the file; after that the buffer is empty, so merging
// starts afresh.
constexpr std::size_t kWriteOutAt = 16374;

/// Converts `bytes` as one source named `name` into a fresh temporary file and returns what
/// the temporary file holds afterwards.
std::string Convert(const std::string& bytes, ConvertMode mode, const std::string& name = "source")
{
    TempDir dir;
    const fs::path source = dir.Write(name, bytes);
    const std::string temp = dir.File("~prx0.tmp").string();
    std::string result;
    // On success result names the temporary file.
    ConvertSourceFile(source.string(), temp, mode, result);
    EXPECT_EQ(result, temp);
    return ReadFileBytes(temp);
}

/// The message of the ENotValid that `convert` raises, or "(none)".
template <typename F> std::string FailureOf(F convert)
{
    try
    {
        convert();
    }
    catch (const ENotValid& e)
    {
        return e.what();
    }
    return "(none)";
}

struct Case
{
    const char* Title;
    std::string Input;
    std::string Expected;
};

TEST(HTML_TXTTest, PlainTextLineEndsAndBlanks)
{
    // The closing CR of a source is appended without merging, so a source ending in a line end
    // ends in two CRs. Merging needs two bytes already buffered, so "\r\n\r\nx" keeps both leading
    // CRs and three leading blanks keep two.
    const Case cases[] = {
        {"empty source adds nothing", "", ""},
        {"CR LF lines", "1.2.3.4:8080\r\n5.6.7.8:3128\r\n", "1.2.3.4:8080\r5.6.7.8:3128\r\r"},
        {"LF lines", "a\nb\n", "a\rb\r\r"},
        {"blank runs become one space", "a\tb  c \t d", "a b c d\r"},
        {"byte 26 is a line end, text after it kept", "a\032b", "a\rb\r"},
        {"first two bytes not merged", "\r\n\r\nx", "\r\rx\r"},
        {"two leading blanks kept, third merged", "   x", "  x\r"},
        {"blank and empty lines after a CR dropped", "a\r\n  \r\n\r\n b", "a\rb\r"},
        {"blank at a line end kept", "x \r\n", "x \r\r"},
        {"NUL and high bytes kept", std::string("a\0b\xff", 4), std::string("a\0b\xff\r", 5)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Convert(c.Input, cmPlainText), c.Expected) << c.Title;
}

TEST(HTML_TXTTest, HtmlTagsEntitiesAndComments)
{
    // Tag names match case-insensitively: td and th give a tab, tr, br, p, hr, li and ol give CR,
    // others nothing. A space or LF ends a name and a tab does not, so "<br/>" and "<td\tclass=x>"
    // are unknown; the rest up to the next '>' is skipped, quotes or not. An entity name runs to
    // ';', a blank or '>', the last two kept; unknown names give nothing.
    const Case cases[] = {
        {"table row", "<tr><td>1.2.3.4</td><td>8080</td></tr>", "\r\t1.2.3.4\t8080\r"},
        {"source line break between cells", "<td>1.2.3.4</td>\n<td>8080</td>", "\t1.2.3.4 8080\r"},
        {"breaks and paragraphs", "a<br>b<br/>c<br />d<p>e</p>f", "a\rbc\rd\ref\r"},
        {"tag names ignore case", "<TD>x<Td>y<th>z", "\tx\ty\tz\r"},
        {"tags that end lines", "<li>one<LI>two<hr>three<ol>four", "\rone\rtwo\rthree\rfour\r"},
        {"tab inside a tag name", "<td\tclass=x>y", "y\r"},
        {"LF ends a tag name", "<br\n/>x", "\rx\r"},
        {"attribute value with > ends the tag", "<a title=\"x>y\">z", "y\">z\r"},
        {"entities", "x &amp; y &lt;z&gt;", "x & y <z>\r"},
        {"capital entity", "&Eacute;&eacute;&EACUTE;", "\xE9\xE9\xE9\r"},
        {"nbsp is a mergeable space", "a&nbsp;&nbsp;b", "a b\r"},
        {"unknown entities give nothing", "&copy;&#160;", ""},
        {"blank ends an entity and stays", "AT&T rules", "AT rules\r"},
        {"> ends an entity and stays", "a&b>c", "a>c\r"},
        {"multi-byte entities", "&#8212;&reg;&trade;&mdash;", "--(r)TM--\r"},
        {"< that is text", "1 < 2 and 3<4", "1 < 2 and 3<4\r"},
        {"< before CR and high bytes", "a<\rb<\351c", "a<\rb<\351c\r"},
        {"tag with attributes", "a<b c>d", "ad\r"},
        {"< before 0 or 128 starts a tag", "a<0b>c<\x80x>d", "acd\r"},
        {"empty tag names", "a<>b<\nx>c", "abc\r"},
        {"<< is text and a tag", "<<p>", "<\r\r"},
        {"comment", "keep<!-- 1.2.3.4:80 -->after", "keepafter\r"},
        {"!-- followed by text is a tag", "<!--x-->y", "y\r"},
        {"comment opened by -->", "<!-->z-->w", "w\r"},
        {"comment needs -- right before >", "<!-- a->b -- >c--->d", "d\r"},
        {"comment of blanks only", "<!-- -->", ""},
        {"script text is text", "<script>if (a<b) x=1;</script>", "if (a\r"},
        {"source blanks and line ends", "a\tb\nc\rd\032e", "a b c d\re\r"},
        {"NUL in a tag name", std::string("a\0<\0b>c", 7), std::string("a\0c\r", 4)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Convert(c.Input, cmHtml), c.Expected) << c.Title;
}

TEST(HTML_TXTTest, HtmlUnterminatedAtEndOfSourceIsDropped)
{
    // A construct still open at the end of the source produces nothing, but output it already gave
    // stays: in "a<td x" the blank ending the name has already emitted the tab.
    const Case cases[] = {
        {"<", "a<", "a\r"},
        {"tag name", "a<td", "a\r"},
        {"tag after its name gave a tab", "a<td x", "a\t\r"},
        {"comment opener", "a<!--", "a\r"},
        {"comment", "a<!-- 1.2.3.4:80 --", "a\r"},
        {"&", "a&", "a\r"},
        {"entity", "a&amp", "a\r"},
        {"all of it", "<!--", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Convert(c.Input, cmHtml), c.Expected) << c.Title;
}

TEST(HTML_TXTTest, OutputWriteOutStopsMerging)
{
    // Bytes still in the buffer merge; once the buffer was written out at kWriteOutAt bytes,
    // the two bytes after that point are appended as they are.
    const std::string x(kWriteOutAt - 1, 'x');
    const std::string y(kWriteOutAt - 2, 'x');
    const struct
    {
        const char* Title;
        ConvertMode Mode;
        std::string Input;
        std::string Expected;
    } cases[] = {
        {"blanks across the write-out", cmPlainText, x + "   y", x + "   y\r"},
        {"blanks before the write-out", cmPlainText, y + "   y", y + " y\r"},
        {"line ends across the write-out", cmPlainText, x + "\n\n\ny", x + "\r\r\ry\r"},
        {"breaks across the write-out", cmHtml, x + "<br><br><br>y", x + "\r\r\ry\r"},
        {"exactly a full buffer", cmPlainText, x + "x", x + "x\r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Convert(c.Input, c.Mode), c.Expected) << c.Title;
}

// Text without markup, byte by byte as the rules say: each byte mapped, then appended with
// the merging that looks only at the buffer, which is written out at kWriteOutAt bytes.
std::string ConvertTextLiterally(const std::string& source, bool html)
{
    std::string file;
    std::string buffer;
    for (const char byte : source)
    {
        char c = byte;
        // HTML mode turns every source line end into a blank, since only tags end lines there;
        // both modes turn byte 26 into CR, and plain mode also LF.
        if (c == '\t' || (html && (c == '\n' || c == '\r')))
            c = ' ';
        else if (c == '\n' || c == '\x1a')
            c = '\r';
        // The write-out comes before the byte is appended, so the buffer never exceeds kWriteOutAt
        // and the byte after a write-out has nothing to merge with.
        if (buffer.size() >= kWriteOutAt)
        {
            file += buffer;
            buffer.clear();
        }
        // Merging looks only when two bytes are already buffered, which is why the first two bytes
        // of each source and of each write-out stay as they are.
        if (buffer.size() >= 2)
        {
            char last = buffer.back();
            // A blank or tab after a blank or tab replaces it with one space; the byte before it
            // is then checked in turn.
            if ((last == '\t' || last == ' ') && (c == '\t' || c == ' '))
            {
                buffer.pop_back();
                c = ' ';
                last = buffer.back();
            }
            // A CR or blank after a CR is absorbed into that CR, so blank lines and blanks at a
            // line start vanish.
            if (last == '\r' && (c == '\r' || c == ' '))
            {
                buffer.pop_back();
                c = '\r';
            }
        }
        buffer.push_back(c);
    }
    // The closing CR goes only after a non-empty buffer, so an empty source adds nothing.
    if (!buffer.empty())
        file += buffer + "\r";
    return file;
}

TEST(HTML_TXTTest, LongTextMatchesTheByteRules)
{
    // Words between single blanks (copied in bulk), runs of blanks, tabs and line ends (merged
    // byte by byte), over many write-outs and several input blocks.
    static const char* const kPieces[] = {"word", "10.0.0.1:8080", " ", " ", " ", "  ", "\t", " \t ", "\n",
                                          "\r\n", "\r", "\n\n", " \n", "\x1a", "\x01", "x", "longerwordhere"};
    std::mt19937 random(5);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
    std::string source;
    // Just over three input blocks, so block boundaries and many write-outs fall at random places
    // between pieces.
    while (source.size() < 3 * kInputBlock + 1000)
        source += kPieces[piece(random)];
    // The pieces hold no '<' or '&', so in HTML mode only the mapping of line ends to blanks
    // differs.
    EXPECT_EQ(Convert(source, cmPlainText), ConvertTextLiterally(source, false));
    EXPECT_EQ(Convert(source, cmHtml), ConvertTextLiterally(source, true));
}

TEST(HTML_TXTTest, HtmlConstructsSplitByInputBlocks)
{
    const Case constructs[] = {
        {"tag", "<td>", "\t"},           {"tag skipped to >", "<br />c", "\rc"},
        {"entity", "&amp;", "&"},        {"entity ended by blank", "&zz y", " y"},
        {"comment", "<!-- a -->b", "b"}, {"comment opened by -->", "<!-->z-->w", "w"},
        {"<<", "<<p>", "<\r"},
    };
    for (const Case& c : constructs)
    {
        for (std::size_t k = 0; k <= c.Input.size(); ++k)
        {
            // The first k bytes of the construct end the first input block.
            const std::string pad(kInputBlock - k, 'x');
            // With kInputBlock - k pad bytes the construct's first k bytes close the first block;
            // k runs from 0 (all in the second block) to its full length (all in the first).
            EXPECT_EQ(Convert(pad + c.Input + "END", cmHtml), pad + c.Expected + "END\r")
                << c.Title << ", split after " << k << " bytes";
        }
    }
}

TEST(HTML_TXTTest, FixturePages)
{
    const auto convertFixture = [](const char* name) {
        std::string result;
        TempDir dir;
        const std::string temp = dir.File("~prx0.tmp").string();
        // cmByExtension picks the mode from each source's name, as ModeByExtension checks.
        ConvertSourceFile(TestDataPath(std::string("input/conversion/") + name).string(), temp, cmByExtension,
                          result);
        return ReadFileBytes(temp);
    };
    EXPECT_EQ(convertFixture("proxies.htm"), "List \r\tHost\tPort \r\t10.0.0.1\t8080 \r\t10.0.0.2\t3128 \r"
                                             "Also: proxy.example.org 8000\r192.168.1.1:1080 & more \r");
    EXPECT_EQ(convertFixture("broken.html"), "\r\t1.2.3.4\t5.6.7.8:3128 stray < text AT rules \r");
}

TEST(HTML_TXTTest, BinarySourceGivesCandidateTextInBothModes)
{
    const std::string binary = ReadFileBytes(TestDataPath("input/conversion/binary.bin"));
    ASSERT_GT(binary.size(), 1000u);
    for (ConvertMode mode : {cmPlainText, cmHtml})
    {
        const std::string out = Convert(binary, mode);
        ASSERT_FALSE(out.empty());
        // For this binary the output is at most one byte, the closing CR, longer than the input.
        EXPECT_LE(out.size(), binary.size() + 1);
        // No LF or byte 26 survives in either mode.
        EXPECT_EQ(out.find('\n'), std::string::npos);
        EXPECT_EQ(out.find('\x1a'), std::string::npos);
        EXPECT_EQ(out.back(), '\r');
        EXPECT_NE(out.find('\0'), std::string::npos) << "NUL bytes are text like any other";
    }
}

TEST(HTML_TXTTest, ModeByExtension)
{
    const std::string page = "a<br>b";
    const struct
    {
        const char* Name;
        bool Html;
    } cases[] = {
        {"list.Htm", true},   {"page.PHP3", true},  {"mail.eml", true},  {"x.shtml", true},
        {"feed.XML", true},   {"a.b.asp", true},    {"list.txt", false}, {"list", false},
        {"page.aspx", false}, {"page.htm~", false}, {"a.htm\\b", false}, {"a.htm:b", false},
    };
    for (const auto& c : cases)
    {
        // Only a final extension from the HTML set counts, in any case; "~", "aspx", or a
        // backslash or colon after the extension rule it out.
        EXPECT_EQ(IsHtmlFileName(c.Name), c.Html) << c.Name;
        EXPECT_EQ(Convert(page, cmByExtension, c.Name), c.Html ? "a\rb\r" : "a<br>b\r") << c.Name;
    }
    // The '/' makes ".htm" part of a folder name, not the file's extension.
    EXPECT_FALSE(IsHtmlFileName("dir.htm/readme"));
    // An explicit mode overrides whatever the extension says.
    EXPECT_EQ(Convert(page, cmPlainText, "list.htm"), "a<br>b\r");
    EXPECT_EQ(Convert(page, cmHtml, "list.txt"), "a\rb\r");
}

TEST(HTML_TXTTest, TagToText)
{
    for (const char* name : {"TD", "td", "Th", "th"})
        EXPECT_EQ(TagToText(name), "\t") << name;
    for (const char* name : {"TR", "tr", "BR", "br", "P", "p", "HR", "hr", "Li", "li", "OL", "ol"})
        EXPECT_EQ(TagToText(name), "\r") << name;
    // Closing tags, a trailing '/', longer names and comment openers all give nothing.
    for (const char* name : {"", "/td", "/TR", "br/", "table", "tdx", "b", "!--"})
        EXPECT_EQ(TagToText(name), "") << name;
}

TEST(HTML_TXTTest, EntityToTextAllNames)
{
    const std::pair<const char*, const char*> entities[] = {
        {"nbsp", " "},      {"aacute", "\xE1"}, {"acirc", "\xE2"},  {"aelig", "\xE6"},  {"agrave", "\xE0"},
        {"amp", "&"},       {"aring", "\xE5"},  {"atilde", "\xE3"}, {"auml", "\xE4"},   {"ccedil", "\xE7"},
        {"divide", "\xF7"}, {"eacute", "\xE9"}, {"ecirc", "\xEA"},  {"egrave", "\xE8"}, {"eth", "\xF0"},
        {"euml", "\xEB"},   {"gt", ">"},        {"iacute", "\xED"}, {"icirc", "\xEE"},  {"igrave", "\xEC"},
        {"iuml", "\xEF"},   {"lt", "<"},        {"ntilde", "\xF1"}, {"oacute", "\xF3"}, {"ocirc", "\xF4"},
        {"ograve", "\xF2"}, {"oslash", "\xF8"}, {"otilde", "\xF5"}, {"ouml", "\xF6"},   {"quot", "\""},
        {"reg", "(r)"},     {"szlig", "\xDF"},  {"thorn", "\xFE"},  {"uacute", "\xFA"}, {"ucirc", "\xFB"},
        {"ugrave", "\xF9"}, {"uuml", "\xFC"},   {"yacute", "\xFD"}, {"yuml", "\xFF"},   {"trade", "TM"},
        {"#8212", "--"},    {"laquo", "\""},    {"raquo", "\""},    {"deg", "\xB0"},    {"tilde", "~"},
        {"ndash", "-"},     {"mdash", "--"},
    };
    // These 47 rows are every name expected to convert; all others must give nothing, as the last
    // loop checks.
    ASSERT_EQ(std::size(entities), 47u);
    for (const auto& [name, text] : entities)
    {
        std::string upper = name;
        for (char& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::string capital = name;
        // Only the first letter is raised; for "#8212" all three forms are the same.
        capital[0] = upper[0];
        EXPECT_EQ(EntityToText(name), text) << name;
        EXPECT_EQ(EntityToText(upper), text) << upper;
        EXPECT_EQ(EntityToText(capital), text) << capital;
        // The same through a conversion, where the name is collected from the source.
        EXPECT_EQ(Convert(std::string("[&") + name + ";]", cmHtml), std::string("[") + text + "]\r") << name;
    }
    // Numeric references other than #8212 are unknown, and a name must match exactly, with no
    // trailing ';' or extra letters.
    for (const char* name : {"", "copy", "#160", "#38", "nbspx", "amp;", "#8211", "eacutee"})
        EXPECT_EQ(EntityToText(name), "") << name;
}

TEST(HTML_TXTTest, SourcesFollowEachOtherWithOneCrEach)
{
    TempDir dir;
    const std::vector<std::string> sources = {
        dir.Write("a.txt", "a").string(),
        dir.Write("empty.txt", "").string(),
        dir.Write("b.htm", "\r\n<td>b").string(),
        dir.Write("c.txt", "\r\nc").string(),
    };
    const std::string temp = dir.File("~prx0.tmp").string();
    std::string result;
    ConvertSourceFiles(sources, temp, cmByExtension, result);
    EXPECT_EQ(result, temp);
    // Merging never looks into the file: each source's first two bytes stay as they are,
    // and the third byte merges with them (the tab of the cell becomes a space).
    EXPECT_EQ(ReadFileBytes(temp), "a\r"
                                   "  b\r"
                                   "\r\rc\r");
}

TEST(HTML_TXTTest, ExistingTemporaryFileIsExtendedNotReplaced)
{
    TempDir dir;
    // The temporary file exists, empty, beforehand; each conversion appends to it, so two runs
    // give two copies.
    const std::string temp = dir.Write("~prx0.tmp", "").string();
    const std::string source = dir.Write("s.txt", "x").string();
    std::string result;
    ConvertSourceFile(source, temp, cmPlainText, result);
    ConvertSourceFile(source, temp, cmPlainText, result);
    EXPECT_EQ(ReadFileBytes(temp), "x\rx\r");
}

TEST(HTML_TXTTest, FailingSourceDeletesTheTemporaryFileAndEndsTheList)
{
    TempDir dir;
    const std::string first = dir.Write("first.txt", "1.2.3.4:80\n").string();
    const std::string third = dir.Write("third.txt", "5.6.7.8:80\n").string();
    const std::string temp = dir.File("~prx0.tmp").string();
    // A folder named as a source must fail to open and be left in place.
    fs::create_directory(dir.File("folder"));

    const struct
    {
        const char* Title;
        std::string Second;
        std::string Message;
    } cases[] = {
        {"missing", dir.File("gone.txt").string(),
         dir.File("gone.txt").string() + " : Can't open source file!"},
        {"folder", dir.File("folder").string(), dir.File("folder").string() + " : Can't open source file!"},
        {"read fails", "/proc/self/mem", "/proc/self/mem : Can't read source file!"},
        {"empty name", "", " : Source file does not specified!"},
    };
    for (const auto& c : cases)
    {
        std::string result = "unchanged";
        const std::vector<std::string> sources = {first, c.Second, third};
        // The second source's error stops the list and raises its ENotValid; the message puts the
        // source path before " : ", which for an empty name leaves only the blank.
        EXPECT_EQ(FailureOf([&] { ConvertSourceFiles(sources, temp, cmByExtension, result); }), c.Message)
            << c.Title;
        // Had the third source been read, it would have created the temporary file again.
        EXPECT_FALSE(fs::exists(temp)) << c.Title;
        EXPECT_EQ(result, temp) << c.Title << ": the first source succeeded";
    }
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));
}

TEST(HTML_TXTTest, TemporaryFileThatCannotBeCreated)
{
    TempDir dir;
    const std::string source = dir.Write("s.txt", "x").string();
    fs::create_directory(dir.File("folder"));
    const std::string target = dir.Write("target", "keep").string();
    fs::create_symlink(target, dir.File("link"));

    // Three targets that cannot be made: a path under missing folders, an existing folder, and a
    // symbolic link to an existing file.
    for (const fs::path& temp : {dir.File("no/such/folder/~prx0.tmp"), dir.File("folder"), dir.File("link")})
    {
        std::string result = "unchanged";
        EXPECT_EQ(FailureOf([&] { ConvertSourceFile(source, temp.string(), cmPlainText, result); }),
                  "Can't create temporary file!")
            << temp;
        // result is left alone when the temporary file cannot be created.
        EXPECT_EQ(result, "unchanged");
    }
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));
    EXPECT_EQ(ReadFileBytes(target), "keep") << "a link in place of the temporary file is not followed";
}

/// Makes writes beyond `limit` bytes of a file fail (EFBIG instead of the signal) while alive.
class ScopedFileSizeLimit
{
public:
    explicit ScopedFileSizeLimit(rlim_t limit)
    {
        // The old handler and limit are saved here and restored by the destructor, limit first, so
        // SIGXFSZ is still ignored while the limit is raised back. The limit applies to the whole
        // process.
        OldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &Old);
        rlimit lowered = Old;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~ScopedFileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &Old);
        std::signal(SIGXFSZ, OldHandler);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit Old{};
    void (*OldHandler)(int) = nullptr;
};

TEST(HTML_TXTTest, WriteFailureDeletesTheTemporaryFile)
{
    TempDir dir;
    const std::string first = dir.Write("first.txt", "1.2.3.4:80\n").string();
    const struct
    {
        const char* Title;
        std::string Source;
    } cases[] = {
        {"write-out during the conversion", std::string(3 * kWriteOutAt, 'x')},
        {"last block and CR", std::string(100, 'x')},
    };
    for (const auto& c : cases)
    {
        const std::string temp = dir.File("~prx0.tmp").string();
        const std::vector<std::string> sources = {first, dir.Write("big.txt", c.Source).string()};
        std::string message;
        {
            ScopedFileSizeLimit limit(50);
            message = FailureOf([&] {
                std::string result;
                ConvertSourceFiles(sources, temp, cmPlainText, result);
            });
        }
        EXPECT_EQ(message, "Can't write temporary file!") << c.Title;
        // The partly written file is gone after the write failure.
        EXPECT_FALSE(fs::exists(temp)) << c.Title;
    }
}

} // namespace
} // namespace tollmarsh

namespace tollmarsh
{
namespace
{

// A named pipe as a source: its text arrives when a writer comes, however late (as with a
// blocking open), and a pipe that never gets a writer is given up at once when the run stops,
// as a stop with nothing to tell, the temporary file deleted.
TEST(HTML_TXTTest, NamedPipeSourceWaitsForItsWriterUntilAborted)
{
    TempDir dir;
    const fs::path pipe = dir.File("list.txt");
    // A named pipe; opening it for reading waits until some writer opens it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string temp = dir.File("~prx0.tmp").string();
    std::atomic<bool> abort = false;

    std::thread writer([&] {
        // The writer comes late, so the conversion must wait for it rather than fail on a pipe
        // with no writer.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const int fd = ::open(pipe.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string text = "1.2.3.4:80\n5.6.7.8:81\n";
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    });
    std::string result;
    // The abort flag is passed but stays false in this first run.
    ConvertSourceFile(pipe.string(), temp, cmPlainText, result, &abort);
    writer.join();
    EXPECT_EQ(ReadFileBytes(temp), "1.2.3.4:80\r5.6.7.8:81\r\r");

    fs::remove(temp);
    // Second run: no writer ever comes, and raising the flag after 200 ms must end the wait well
    // within 2 seconds.
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abort = true;
    });
    // The abort comes out as an ENotValid with an empty message.
    EXPECT_EQ(FailureOf([&] { ConvertSourceFile(pipe.string(), temp, cmPlainText, result, &abort); }), "");
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The stop also deletes the temporary file, which had been removed before and must not be left
    // behind.
    EXPECT_FALSE(fs::exists(temp));
}

} // namespace
} // namespace tollmarsh
