#include "platform/TextFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ReservedFile.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollmarsh
{

namespace
{

// Large enough that a 100 MB file needs few system calls, small enough that an idle stream
// costs little.
constexpr std::size_t kReadBlockSize = 128 * 1024;
constexpr std::size_t kWriteBlockSize = 64 * 1024;
constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kEndOfText = 26;

// The offset of the first CR or byte 26 in the `size` bytes at `data`, or `size`: one pass
// instead of a search for each, as every line of the candidate file is read through here.
std::size_t FindLineStop(const char* data, std::size_t size)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8(kCr);
    const __m128i endOfText = _mm_set1_epi8(kEndOfText);
    for (; i + 16 <= size; i += 16)
    {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, endOfText))));
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < size; ++i)
        if (data[i] == kCr || data[i] == kEndOfText)
            return i;
    return size;
}

// A name with a NUL byte would silently name another file once handed to the system.
bool IsUsableName(const std::string& fileName)
{
    return fileName.find('\0') == std::string::npos;
}

// The file a name finally refers to, following symbolic links (also one whose target does
// not exist yet, which a write through the link would create); the name itself when it is no
// link or the chain cannot be followed.
std::string FollowLinks(const std::string& fileName)
{
    std::string name = fileName;
    // As many as the system itself follows before it gives up.
    for (int hops = 0; hops < 40; ++hops)
    {
        struct stat info
        {
        };
        if (::lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return name;
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(name.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
            return fileName;
        target.resize(static_cast<std::size_t>(n));
        if (target.front() != '/')
        {
            const std::size_t slash = name.rfind('/');
            target = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + target;
        }
        name = target;
    }
    return fileName;
}

} // namespace

MTTextFile::MTTextFile() = default;

MTTextFile::~MTTextFile()
{
    // A replacing file never finished: deleted with the object, its target untouched.
    if (Replacement)
        Replacement.reset();
    else if (Fd >= 0)
        ::close(Fd);
}

void MTTextFile::Reset()
{
    Fd = -1;
    ReplaceTarget.clear();
    OpenMode = Mode::None;
    Failed = false;
    SawEndOfFile = false;
    BlockPos = 0;
    BlockLen = 0;
}

void MTTextFile::Adopt(int fd, Mode mode)
{
    Reset();
    Fd = fd;
    OpenMode = mode;
    Block.resize(mode == Mode::Read ? kReadBlockSize : kWriteBlockSize);
}

bool MTTextFile::OpenRead(const std::string& fileName)
{
    if (Fd >= 0 || !IsUsableName(fileName))
        return false;
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A folder opens for reading on this system, but it is no text file.
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))
    {
        ::close(fd);
        return false;
    }
    Adopt(fd, Mode::Read);
    return true;
}

bool MTTextFile::OpenWrite(const std::string& fileName)
{
    if (Fd >= 0 || !IsUsableName(fileName))
        return false;
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    Adopt(fd, Mode::Write);
    return true;
}

bool MTTextFile::OpenPipeWrite(const std::string& fileName)
{
    // Without a reader the open fails at once (ENXIO); with one, writes block again as usual.
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        ::close(fd);
        return false;
    }
    Adopt(fd, Mode::Write);
    return true;
}

bool MTTextFile::OpenReplace(const std::string& fileName)
{
    if (Fd >= 0 || !IsUsableName(fileName) || fileName.empty())
        return false;
    struct stat info
    {
    };
    // A device or a pipe (also /dev/stdout, a link the system resolves itself) has no contents
    // to keep, and its folder takes no new file. A named pipe nobody reads would hold the opening
    // thread until a reader comes: it is refused instead.
    if (::stat(fileName.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return S_ISFIFO(info.st_mode) ? OpenPipeWrite(fileName) : OpenWrite(fileName);
    const std::string target = FollowLinks(fileName);
    const bool exists = ::stat(target.c_str(), &info) == 0;
    // A name that cannot be a file there (too long, a file as folder, a loop of links) fails now,
    // not when the finished file is renamed to it at the end.
    if (!exists && errno != ENOENT)
        return false;
    if (exists && !S_ISREG(info.st_mode))
        return OpenWrite(fileName);
    if (exists)
    {
        // The file must be writable as it was before, even though it is replaced rather than
        // written: a write-protected list stays protected.
        const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (probe < 0)
            return false;
        ::close(probe);
    }
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::unique_ptr<MTReservedFile> replacement = MTReservedFile::CreateIn(folder, 0666);
    if (!replacement)
        return false;
    if (exists)
    {
        // Only the owner or an administrator may give a file away; the bits are the user's own.
        // When that is refused the new file simply stays the writer's, as any new file would.
        if (info.st_uid != ::geteuid() || info.st_gid != ::getegid())
        {
            [[maybe_unused]] const int refused = ::fchown(replacement->Descriptor(), info.st_uid, info.st_gid);
        }
        ::fchmod(replacement->Descriptor(), info.st_mode & 07777);
    }
    Adopt(replacement->Descriptor(), Mode::Write);
    Replacement = std::move(replacement);
    ReplaceTarget = target;
    return true;
}

void MTTextFile::Discard()
{
    if (Fd < 0)
        return;
    if (Replacement)
        Replacement.reset();
    else
        ::close(Fd);
    Reset();
}

bool MTTextFile::Refill()
{
    BlockPos = 0;
    BlockLen = 0;
    for (;;)
    {
        const ssize_t n = ::read(Fd, Block.data(), Block.size());
        if (n > 0)
        {
            BlockLen = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0)
        {
            SawEndOfFile = true;
            return true;
        }
        if (errno != EINTR)
        {
            Failed = true;
            return false;
        }
    }
}

bool MTTextFile::ReadLine(std::string& line)
{
    line.clear();
    if (OpenMode != Mode::Read || Failed)
        return false;
    for (;;)
    {
        if (BlockPos == BlockLen)
        {
            if (SawEndOfFile)
                return true;
            if (!Refill())
                return false;
            if (BlockLen == 0)
                return true;
        }
        const char* begin = Block.data() + BlockPos;
        const std::size_t available = BlockLen - BlockPos;
        const std::size_t span = FindLineStop(begin, available);
        if (span < available && begin[span] == kEndOfText)
        {
            // The byte 26 stays unread, so that the end test sees it.
            line.append(begin, span);
            BlockPos += span;
            return true;
        }
        line.append(begin, span);
        BlockPos += span;
        if (span == available)
            continue;
        ++BlockPos;
        // The LF of a CR LF may be the first byte of the next block.
        if (BlockPos == BlockLen && !SawEndOfFile && !Refill())
            return false;
        if (BlockPos < BlockLen && Block[BlockPos] == kLf)
            ++BlockPos;
        return true;
    }
}

MTTextEnd MTTextFile::AtEnd()
{
    if (OpenMode != Mode::Read || Failed)
        return MTTextEnd::Failed;
    if (BlockPos == BlockLen)
    {
        if (SawEndOfFile)
            return MTTextEnd::End;
        if (!Refill())
            return MTTextEnd::Failed;
        if (BlockLen == 0)
            return MTTextEnd::End;
    }
    return Block[BlockPos] == kEndOfText ? MTTextEnd::End : MTTextEnd::More;
}

bool MTTextFile::WriteAll(const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(Fd, data, size);
        if (n > 0)
        {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        Failed = true;
        return false;
    }
    return true;
}

bool MTTextFile::WriteLine(std::string_view line)
{
    if (OpenMode != Mode::Write || Failed)
        return false;
    const std::size_t needed = line.size() + 2;
    if (needed > Block.size() - BlockLen)
    {
        if (!Flush())
            return false;
        if (needed > Block.size())
        {
            // A long line goes to the file as it is rather than through the buffer in pieces.
            static constexpr char kLineEnd[] = {kCr, kLf};
            return WriteAll(line.data(), line.size()) && WriteAll(kLineEnd, sizeof kLineEnd);
        }
    }
    char* out = Block.data() + BlockLen;
    if (!line.empty())
        std::memcpy(out, line.data(), line.size());
    out[line.size()] = kCr;
    out[line.size() + 1] = kLf;
    BlockLen += needed;
    return true;
}

bool MTTextFile::Flush()
{
    if (OpenMode != Mode::Write)
        return false;
    if (BlockLen == 0)
        return true;
    const std::size_t size = BlockLen;
    BlockLen = 0;
    return WriteAll(Block.data(), size);
}

bool MTTextFile::Close()
{
    if (Fd < 0)
        return false;
    bool ok = OpenMode != Mode::Write || Flush();
    if (Replacement)
    {
        // The target changes only once the whole new file is on the disk.
        ok = ok && !Failed && Replacement->ReplaceTarget(ReplaceTarget);
        Replacement.reset();
        Reset();
        return ok;
    }
    if (::close(Fd) != 0)
        ok = false;
    Reset();
    return ok;
}

} // namespace tollmarsh
