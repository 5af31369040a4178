#include "input/HTML_TXT.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TOLLMARSH_CONVERT_AVX2 1
#endif

#include "foundation/NotValid.h"
#include "foundation/TextUtils.h"

namespace tollmarsh
{
namespace
{

// Larger blocks than the merging rules need mean fewer system calls; what a source turns into
// does not depend on how it is read.
constexpr std::size_t kInputBlockSize = 128 * 1024;
constexpr std::size_t kOutputBufferSize = 16384;
// The buffer is written out once it holds this many bytes, not when it is full. Merging never
// looks behind a write-out, so where they fall is part of the result.
constexpr std::size_t kOutputWriteAt = 16374;
// Written-out buffers are collected and reach the file together, this many at a time.
constexpr std::size_t kOutputBatch = 8;

constexpr unsigned char kTab = 9;
constexpr unsigned char kLf = 10;
constexpr unsigned char kCr = 13;
constexpr unsigned char kEndOfText = 26;

const char* const kMsgNoSource = " : Source file does not specified!";
const char* const kMsgCantOpen = " : Can't open source file!";
const char* const kMsgCantRead = " : Can't read source file!";
const char* const kMsgCantCreateTemp = "Can't create temporary file!";
const char* const kMsgCantWriteTemp = "Can't write temporary file!";
const char* const kMsgCantCloseSource = "Can't close source file!";
const char* const kMsgCantCloseTemp = "Can't close temporary file!";

struct EntityEntry
{
    std::string_view Name;
    std::string_view Text;
};

constexpr EntityEntry kEntities[] = {
    {"NBSP", " "},      {"AACUTE", "\xE1"}, {"ACIRC", "\xE2"},  {"AELIG", "\xE6"},  {"AGRAVE", "\xE0"},
    {"AMP", "&"},       {"ARING", "\xE5"},  {"ATILDE", "\xE3"}, {"AUML", "\xE4"},   {"CCEDIL", "\xE7"},
    {"DIVIDE", "\xF7"}, {"EACUTE", "\xE9"}, {"ECIRC", "\xEA"},  {"EGRAVE", "\xE8"}, {"ETH", "\xF0"},
    {"EUML", "\xEB"},   {"GT", ">"},        {"IACUTE", "\xED"}, {"ICIRC", "\xEE"},  {"IGRAVE", "\xEC"},
    {"IUML", "\xEF"},   {"LT", "<"},        {"NTILDE", "\xF1"}, {"OACUTE", "\xF3"}, {"OCIRC", "\xF4"},
    {"OGRAVE", "\xF2"}, {"OSLASH", "\xF8"}, {"OTILDE", "\xF5"}, {"OUML", "\xF6"},   {"QUOT", "\""},
    {"REG", "(r)"},     {"SZLIG", "\xDF"},  {"THORN", "\xFE"},  {"UACUTE", "\xFA"}, {"UCIRC", "\xFB"},
    {"UGRAVE", "\xF9"}, {"UUML", "\xFC"},   {"YACUTE", "\xFD"}, {"YUML", "\xFF"},   {"TRADE", "TM"},
    {"#8212", "--"},    {"LAQUO", "\""},    {"RAQUO", "\""},    {"DEG", "\xB0"},    {"TILDE", "~"},
    {"NDASH", "-"},     {"MDASH", "--"},
};
static_assert(std::size(kEntities) == 47);

// No tag or entity name that means something is longer than this; a longer name is only
// counted, so that a source with a never-ending tag or entity still takes fixed memory.
constexpr std::size_t kLongestKnownName = 6;

std::string_view TagOutputUpper(std::string_view upperName)
{
    if (upperName.size() == 1)
        return upperName[0] == 'P' ? "\r" : std::string_view{};
    if (upperName.size() != 2)
        return {};
    const char second = upperName[1];
    switch (upperName[0])
    {
    case 'T':
        if (second == 'D' || second == 'H')
            return "\t";
        return second == 'R' ? "\r" : std::string_view{};
    case 'B':
    case 'H':
        return second == 'R' ? "\r" : std::string_view{};
    case 'L':
        return second == 'I' ? "\r" : std::string_view{};
    case 'O':
        return second == 'L' ? "\r" : std::string_view{};
    default:
        return {};
    }
}

std::string_view EntityOutputUpper(std::string_view upperName)
{
    // Length and first byte rule out nearly every entry before a whole name is compared.
    if (upperName.empty())
        return {};
    for (const EntityEntry& entry : kEntities)
    {
        if (entry.Name.size() == upperName.size() && entry.Name[0] == upperName[0] && entry.Name == upperName)
            return entry.Text;
    }
    return {};
}

/// A tag or entity name as it is collected byte by byte: the first bytes are kept, the
/// rest only counted.
class MTShortName
{
public:
    void Add(unsigned char c)
    {
        if (Length < kLongestKnownName + 1)
        {
            // Every name that means something is ASCII, and UpperChar never turns another byte
            // into ASCII, so upper-casing ASCII letters alone finds the same names.
            if (Length < kLongestKnownName)
                Bytes[Length] = static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
            ++Length;
        }
    }

    /// False when the name is longer than any name that means something.
    bool Fits() const { return Length <= kLongestKnownName; }
    /// The upper-cased name; only when it fits.
    std::string_view Upper() const { return {Bytes, Length}; }
    bool IsCommentOpener() const
    {
        return Length == 3 && Bytes[0] == '!' && Bytes[1] == '-' && Bytes[2] == '-';
    }

private:
    char Bytes[kLongestKnownName] = {};
    std::size_t Length = 0;
};

/// The end of the source was reached; the conversion ends normally.
struct MTEndOfSource
{
};

/// A POSIX file descriptor that is closed on every path.
class MTFileDescriptor
{
public:
    MTFileDescriptor() = default;
    MTFileDescriptor(const MTFileDescriptor&) = delete;
    MTFileDescriptor& operator=(const MTFileDescriptor&) = delete;
    ~MTFileDescriptor()
    {
        if (Fd >= 0)
            ::close(Fd);
    }

    void Reset(int fd)
    {
        Close();
        Fd = fd;
    }
    int Get() const { return Fd; }
    bool IsOpen() const { return Fd >= 0; }

    /// Closes the descriptor; false when it was not open or closing failed.
    bool Close()
    {
        if (Fd < 0)
            return false;
        // Linux releases the descriptor even when close reports EINTR, so that is no failure.
        const int rc = ::close(Fd);
        Fd = -1;
        return rc == 0 || errno == EINTR;
    }

private:
    int Fd = -1;
};

constexpr int kSourceWaitStepMs = 100;

/// Whether reading `fd` may have to wait (a pipe, a socket, a terminal), unlike a regular file.
bool MayKeepWaiting(int fd)
{
    struct stat info
    {
    };
    return ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
}

/// Reads up to `size` bytes; -1 on failure. Interrupted reads are repeated. The source is open
/// without blocking: when `wait`, a source with nothing to read yet is waited for in short steps,
/// between which `abort` is looked at (a stop raises ENotValid with an empty message). A pipe
/// that never had a writer shows no event to poll (and would read as ended), so the wait lasts
/// until a writer sends data or comes and goes, as a blocking open would.
ssize_t ReadSome(int fd, unsigned char* buffer, std::size_t size, bool wait, const std::atomic<bool>* abort)
{
    for (;;)
    {
        if (!wait)
        {
            const ssize_t n = ::read(fd, buffer, size);
            if (n >= 0 || errno != EINTR)
                return n;
            continue;
        }
        if (abort != nullptr && abort->load())
            RaiseNotValid("");
        pollfd ready{fd, POLLIN, 0};
        const int events = ::poll(&ready, 1, kSourceWaitStepMs);
        if (events < 0 && errno != EINTR)
            return -1;
        if (events <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
}

/// Writes all `size` bytes; false when a write fails or makes no progress.
bool WriteAll(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// What the conversion loops do with each byte of text: copy it as it is (it cannot merge
// with its neighbours), append its mapped byte with merging, or stop at markup.
constexpr unsigned char kCopy = 0;
constexpr unsigned char kMerge = 1;
constexpr unsigned char kMarkup = 2;

struct MTTextTable
{
    unsigned char Action[256] = {};
    unsigned char Map[256] = {};

    constexpr explicit MTTextTable(bool html)
    {
        for (int c = 0; c < 256; ++c)
            Map[c] = static_cast<unsigned char>(c);
        for (unsigned char c : {kTab, kLf, kCr, kEndOfText, static_cast<unsigned char>(' ')})
            Action[c] = kMerge;
        Map[kTab] = ' ';
        Map[kLf] = html ? ' ' : kCr;
        Map[kCr] = html ? ' ' : kCr;
        Map[kEndOfText] = kCr;
        if (html)
        {
            Action[static_cast<unsigned char>('<')] = kMarkup;
            Action[static_cast<unsigned char>('&')] = kMarkup;
        }
    }
};
constexpr MTTextTable kPlainText(false);
constexpr MTTextTable kHtmlText(true);

#if defined(TOLLMARSH_CONVERT_AVX2)
bool HasAvx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

/// The block copy of ConvertTextRun, thirty-two bytes at a time, on processors that have
/// AVX2: copies p[i...] to out[o...] while i + 32 <= n and no byte needs the byte-by-byte
/// rules, by the same reasoning. True when it stopped at such a byte (then at i).
template <bool Html>
__attribute__((target("avx2"))) bool CopyTextBlocksAvx2(const unsigned char* p, std::size_t& i, std::size_t n,
                                                          unsigned char* out, std::size_t& o)
{
    const __m256i limit = _mm256_set1_epi8(32);
    const __m256i blank = _mm256_set1_epi8(' ');
    while (i + 32 <= n)
    {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const auto low =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(block, limit), block)));
        const auto blanks = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, blank)));
        const std::uint32_t lowInFront = (low << 1) | (o >= 2 && out[o - 1] <= 32 ? 1u : 0u);
        std::uint32_t mask = low & ~(blanks & ~lowInFront);
        if (Html)
            mask |= static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(
                _mm256_cmpeq_epi8(block, _mm256_set1_epi8('<')), _mm256_cmpeq_epi8(block, _mm256_set1_epi8('&')))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), block);
        if (mask != 0)
        {
            const auto run = static_cast<std::size_t>(__builtin_ctz(mask));
            o += run;
            i += run;
            return true;
        }
        o += 32;
        i += 32;
    }
    return false;
}
#endif

/// The state of one source file's conversion: the input block, the output buffer and the
/// two open files (owned by the caller).
class MTConversion
{
public:
    MTConversion(const std::string& sourceName, int sourceFd, int tempFd, const std::atomic<bool>* abort)
        : SourceName(sourceName), SourceFd(sourceFd), TempFd(tempFd), Waits(MayKeepWaiting(sourceFd)), Abort(abort)
    {}

    /// Reads the first block; unlike later reads, an empty one is no end yet.
    void ReadFirstBlock()
    {
        InCount = ReadBlock();
        InPos = 0;
        OutCount = 0;
    }

    /// Converts until the end of the source; raises ENotValid on a read or write failure.
    void Run(bool html)
    {
        try
        {
            if (html)
                ConvertHtml();
            else
                ConvertPlain();
        }
        catch (const MTEndOfSource&)
        {}
    }

    /// Writes what is left in the output buffer followed by the CR that ends the source's text.
    void Finish()
    {
        if (OutCount > 0)
        {
            // The buffer never holds more than kOutputWriteAt bytes, so the CR fits behind them.
            Out[OutCount++] = kCr;
            Out += OutCount;
            OutCount = 0;
        }
        WriteBatch();
    }

private:
    std::size_t ReadBlock()
    {
        const ssize_t n = ReadSome(SourceFd, In, kInputBlockSize, Waits, Abort);
        if (n < 0)
            RaiseNotValid(SourceName + kMsgCantRead);
        return static_cast<std::size_t>(n);
    }

    /// Takes the next block once the current one is used up; the end of the source throws.
    void Refill()
    {
        const std::size_t n = ReadBlock();
        if (n == 0)
            throw MTEndOfSource{};
        InCount = n;
        InPos = 0;
    }

    unsigned char NextChar()
    {
        if (InPos >= InCount)
            Refill();
        return In[InPos++];
    }

    void BackChar()
    {
        if (InPos >= 1)
            --InPos;
    }

    /// The write-out of the buffer: the next buffer begins behind it, in the same batch until
    /// the batch has no room for a whole buffer more.
    void WriteOut()
    {
        Out += OutCount;
        OutCount = 0;
        if (static_cast<std::size_t>(OutBatch + sizeof OutBatch - Out) < kOutputBufferSize)
            WriteBatch();
    }

    void WriteBatch()
    {
        const auto size = static_cast<std::size_t>(Out - OutBatch);
        Out = OutBatch;
        if (size > 0 && !WriteAll(TempFd, OutBatch, size))
            RaiseNotValid(kMsgCantWriteTemp);
    }

    /// Appends c to the output at count `o` with the merging of blanks and line ends; the
    /// new count. Merging looks only at what is still in the buffer: the first two bytes of a
    /// source and the first two after each write-out are never merged.
    std::size_t MergeAppend(std::size_t o, unsigned char c)
    {
        if (o >= 2)
        {
            unsigned char last = Out[o - 1];
            if ((last == kTab || last == ' ') && (c == kTab || c == ' '))
            {
                --o;
                c = ' ';
                last = Out[o - 1];
            }
            if (last == kCr && (c == kCr || c == ' '))
            {
                --o;
                c = kCr;
            }
        }
        Out[o++] = c;
        return o;
    }

    void PutChar(unsigned char c)
    {
        if (OutCount >= kOutputWriteAt)
            WriteOut();
        OutCount = MergeAppend(OutCount, c);
    }

    void PutText(std::string_view text)
    {
        for (char c : text)
            PutChar(static_cast<unsigned char>(c));
    }

    /// Converts text bytes of the current block in one tight loop, up to the first markup
    /// byte (left unread), the end of the block, or as many bytes as the output buffer has
    /// room for before its write-out point. A text byte adds at most one byte to the output,
    /// so within that many bytes no write-out can fall due and PutChar's check is left out.
    /// Requires OutCount < kOutputWriteAt.
    void ConvertTextRun(const MTTextTable& table)
    {
        const std::size_t n = std::min(InCount - InPos, kOutputWriteAt - OutCount);
        const unsigned char* const p = In + InPos;
        std::size_t o = OutCount;
        std::size_t i = 0;
        for (; i < n; ++i)
        {
#if defined(__SSE2__)
            // Sixteen bytes at a time while none of them can be anything but a copy: every
            // byte the table merges or stops at is at most 32, "<" or "&", so a block without
            // such bytes is copied exactly as the loop below would copy it byte by byte. The
            // store stays inside the buffer: o - OutCount <= i, and i + 16 <= n.
            //
            // A blank is copied as it is too when the output byte in front of it is above 32:
            // merging changes only a blank behind a blank, tab or CR. Inside the block that
            // byte is the input byte in front; for the first byte it is the last output byte
            // (no merging at all while the buffer holds fewer than two bytes).
            bool stopped = false;
#if defined(TOLLMARSH_CONVERT_AVX2)
            if (HasAvx2())
                stopped = &table == &kHtmlText ? CopyTextBlocksAvx2<true>(p, i, n, Out, o)
                                               : CopyTextBlocksAvx2<false>(p, i, n, Out, o);
#endif
            while (!stopped && i + 16 <= n)
            {
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                const auto low = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(32)), block)));
                const auto blanks =
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(' '))));
                const unsigned lowInFront = (low << 1) | (o >= 2 && Out[o - 1] <= 32 ? 1u : 0u);
                unsigned mask = low & ~(blanks & ~lowInFront);
                if (&table == &kHtmlText)
                    mask |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                        _mm_cmpeq_epi8(block, _mm_set1_epi8('<')), _mm_cmpeq_epi8(block, _mm_set1_epi8('&')))));
                // The whole block is stored either way; only the bytes in front of the first
                // special one count.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + o), block);
                if (mask != 0)
                {
                    const auto run = static_cast<std::size_t>(__builtin_ctz(mask));
                    o += run;
                    i += run;
                    break;
                }
                o += 16;
                i += 16;
            }
            if (i >= n)
                break;
#endif
            const unsigned char c = p[i];
            const unsigned char action = table.Action[c];
            if (action == kCopy)
                Out[o++] = c;
            else if (action == kMerge)
                o = MergeAppend(o, table.Map[c]);
            else
                break;
        }
        OutCount = o;
        InPos += i;
    }

    void ConvertPlain()
    {
        for (;;)
        {
            if (InPos >= InCount)
                Refill();
            if (OutCount < kOutputWriteAt)
            {
                ConvertTextRun(kPlainText);
                if (InPos >= InCount)
                    continue;
            }
            // One byte the slow way: the buffer is due for its write-out.
            PutChar(kPlainText.Map[In[InPos++]]);
        }
    }

    void ConvertHtml()
    {
        for (;;)
        {
            if (InPos >= InCount)
                Refill();
            if (OutCount < kOutputWriteAt)
            {
                ConvertTextRun(kHtmlText);
                if (InPos >= InCount)
                    continue;
            }
            // A markup byte, or any byte once the buffer is due for its write-out.
            const unsigned char a = In[InPos++];
            switch (a)
            {
            case '<':
                ConvertTagStart();
                break;
            case '&':
                ConvertEntity();
                break;
            default:
                // Line breaks of an HTML source are not line breaks of its text: the table
                // maps tab, LF and CR to a blank and byte 26 to a CR.
                PutChar(kHtmlText.Map[a]);
                break;
            }
        }
    }

    /// After a "<": a second "<", a "<" that is text, or a tag or comment.
    void ConvertTagStart()
    {
        const unsigned char b = NextChar();
        if (b == '<')
        {
            PutChar('<');
            // The second "<" is read again as the start of a tag.
            BackChar();
            return;
        }
        if (b == kCr || b == ' ' || (b >= '1' && b <= '9') || b >= 129)
        {
            PutChar('<');
            PutChar(b);
            return;
        }

        MTShortName name;
        unsigned char c = b;
        while (c != ' ' && c != '>' && c != kLf && c != kCr)
        {
            name.Add(c);
            c = NextChar();
        }
        if (name.IsCommentOpener())
        {
            SkipComment();
            return;
        }
        if (name.Fits())
            PutText(TagOutputUpper(name.Upper()));
        if (c != '>')
            SkipPastTagEnd();
    }

    void SkipPastTagEnd()
    {
        for (;;)
        {
            if (InPos >= InCount)
                Refill();
            const void* hit = std::memchr(In + InPos, '>', InCount - InPos);
            if (hit != nullptr)
            {
                InPos = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - In) + 1;
                return;
            }
            InPos = InCount;
        }
    }

    /// Drops bytes until the last three read are "-->". The byte that ended the name "!--"
    /// belongs to that three-byte window but is never "-", so only bytes after it can match.
    void SkipComment()
    {
        int dashes = 0; // how many of the bytes read last are "-", at most 2 counted
        for (;;)
        {
            if (InPos >= InCount)
                Refill();
            const unsigned char* const start = In + InPos;
            const unsigned char* const end = In + InCount;
            const auto* gt = static_cast<const unsigned char*>(
                std::memchr(start, '>', static_cast<std::size_t>(end - start)));
            const unsigned char* const stop = gt != nullptr ? gt : end;
            const std::ptrdiff_t skipped = stop - start;
            if (skipped >= 2)
                dashes = stop[-1] != '-' ? 0 : (stop[-2] == '-' ? 2 : 1);
            else if (skipped == 1)
                dashes = stop[-1] != '-' ? 0 : std::min(dashes + 1, 2);
            if (gt == nullptr)
            {
                InPos = InCount;
                continue;
            }
            InPos = static_cast<std::size_t>(gt - In) + 1;
            if (dashes >= 2)
                return;
            dashes = 0;
        }
    }

    /// After a "&": the entity name up to ";", ">" or a blank, and its replacement.
    void ConvertEntity()
    {
        MTShortName name;
        unsigned char c = NextChar();
        while (c != ';' && c != '>' && c != ' ')
        {
            name.Add(c);
            c = NextChar();
        }
        if (name.Fits())
            PutText(EntityOutputUpper(name.Upper()));
        if (c != ';')
            PutChar(c);
    }

    const std::string& SourceName;
    const int SourceFd;
    const int TempFd;
    const bool Waits;
    const std::atomic<bool>* Abort;
    std::size_t InCount = 0;
    std::size_t InPos = 0;
    std::size_t OutCount = 0;
    unsigned char In[kInputBlockSize];
    /// The written-out buffers not yet in the file, and behind them the current buffer.
    unsigned char OutBatch[kOutputBatch * kOutputBufferSize];
    /// The current output buffer, OutCount bytes long.
    unsigned char* Out = OutBatch;
};

// Opens a source for reading. A folder opens on POSIX systems but is no file to read. Without
// blocking: a named pipe would otherwise hold the opening thread until a writer comes, past any
// stop (ReadSome waits for it instead).
int OpenSource(const std::string& name)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens the temporary file for appending, creating it when it does not exist. A symbolic
// link in its place is refused, so that the converted text cannot be redirected elsewhere.
int OpenTemp(const std::string& name)
{
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return -1;
    if (::lseek(fd, 0, SEEK_END) < 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool IsHtmlFileName(std::string_view fileName)
{
    const std::size_t last = fileName.find_last_of(".\\:/");
    if (last == std::string_view::npos || fileName[last] != '.')
        return false;
    const std::string extension = UpperStr(fileName.substr(last));
    return std::find(kHtmlExtensions.begin(), kHtmlExtensions.end(), extension) != kHtmlExtensions.end();
}

std::string TagToText(std::string_view name)
{
    return std::string(TagOutputUpper(UpperStr(name)));
}

std::string EntityToText(std::string_view name)
{
    return std::string(EntityOutputUpper(UpperStr(name)));
}

void ConvertSourceFiles(const std::vector<std::string>& sourceFiles, const std::string& tempFileName,
                        ConvertMode mode, std::string& resultName, const std::atomic<bool>* abort)
{
    for (const std::string& source : sourceFiles)
        ConvertSourceFile(source, tempFileName, mode, resultName, abort);
}

void ConvertSourceFile(const std::string& sourceFile, const std::string& tempFileName, ConvertMode mode,
                       std::string& resultName, const std::atomic<bool>* abort)
{
    bool hasError = false;
    std::string errorText;
    const auto setError = [&](std::string text) {
        if (!hasError)
        {
            hasError = true;
            errorText = std::move(text);
        }
    };

    MTFileDescriptor source;
    MTFileDescriptor temp;
    if (sourceFile.empty())
    {
        setError(sourceFile + kMsgNoSource);
    }
    else
    {
        source.Reset(OpenSource(sourceFile));
        if (!source.IsOpen())
            setError(sourceFile + kMsgCantOpen);
        else
        {
            temp.Reset(OpenTemp(tempFileName));
            if (!temp.IsOpen())
                setError(kMsgCantCreateTemp);
        }
    }

    if (!hasError)
    {
        try
        {
            // 256 KiB of buffers: on the heap, so that callers with small stacks are safe.
            auto conversion = std::make_unique<MTConversion>(sourceFile, source.Get(), temp.Get(), abort);
            conversion->ReadFirstBlock();
            const bool html = mode == cmHtml || (mode == cmByExtension && IsHtmlFileName(sourceFile));
            conversion->Run(html);
            conversion->Finish();
        }
        catch (const ENotValid& e)
        {
            setError(e.what());
        }
    }

    // A file that was never opened fails to close too; an error is already set then.
    if (!source.Close())
        setError(kMsgCantCloseSource);
    if (!temp.Close())
        setError(kMsgCantCloseTemp);

    if (hasError)
    {
        // Whatever earlier sources of the run wrote into it is lost with it, by design.
        ::unlink(tempFileName.c_str());
        RaiseNotValid(errorText);
    }
    resultName = tempFileName;
}

} // namespace tollmarsh
