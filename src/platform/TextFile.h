#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tollmarsh
{

class MTReservedFile;

/// Outcome of the end test of a text file opened for reading.
enum class MTTextEnd
{
    More,   ///< at least one byte is left and it is not a byte 26
    End,    ///< no byte is left, or the next byte is 26 (Ctrl-Z)
    Failed, ///< the test could not read the file
};

/// A line-oriented text file of 8-bit lines with its own buffer, opened either for reading or
/// for writing.
///
/// Reading: a line is the text up to, not including, a CR (13); a CR followed by an LF (10) is
/// one line end, an LF without a CR in front of it is an ordinary byte of the line. A byte 26
/// ends the text: reading stops in front of it and the end test reports the end. A last line
/// without a line end is read like any other. Lines have no length limit; the file is read in
/// blocks of a fixed size, so memory grows with the longest line only.
///
/// Writing: every line is written followed by CR LF. Lines are collected in a buffer of a fixed
/// size; a line longer than the buffer goes to the file directly. Everything written reaches the
/// file at the latest when the file is flushed and closed.
///
/// One thread at a time; the owner serialises calls. Failures are results (false, `Failed`),
/// never exceptions, except that exhausted memory throws. A read or write failure is lasting:
/// every later read, end test or write of the same file fails too. The file is closed by `Close`
/// or, without a report, by the destructor.
class MTTextFile
{
public:
    MTTextFile();
    ~MTTextFile();
    MTTextFile(const MTTextFile&) = delete;
    MTTextFile& operator=(const MTTextFile&) = delete;

    /// Opens the named existing file for reading. False when it cannot be opened, when it is a
    /// folder, or when this object already has a file open.
    bool OpenRead(const std::string& fileName);
    /// Creates the named file for writing, replacing the contents of an existing file. False
    /// when it cannot be created or when this object already has a file open.
    bool OpenWrite(const std::string& fileName);
    /// Opens a new file for writing that takes the place of the named file when `Close`
    /// succeeds: the lines go to a reserved file "~prx<N>.tmp" in the same folder (the folder of
    /// the link's target when the name is a symbolic link), which `Close` flushes, makes durable
    /// and renames over the name. Until then the named file keeps its contents; a file that
    /// fails to close, is discarded or is destroyed unclosed leaves it untouched and is deleted.
    /// The new file takes the permission bits (and, where allowed, the owner) of the file it
    /// replaces, else 0666 less the umask. A name that exists but is no regular file (a device
    /// such as /dev/stdout, a pipe) is written directly, as OpenWrite does; a named pipe only when
    /// somebody reads it at the time of opening (else the open would wait for a reader). False
    /// when the named file is a folder or cannot be opened for writing, when the folder takes no
    /// new file, or when this object already has a file open.
    bool OpenReplace(const std::string& fileName);
    /// True between a successful open and `Close`.
    bool IsOpen() const { return Fd >= 0; }

    /// Reads the next line into `line` (its previous contents are replaced; its capacity is
    /// reused) and steps over the line end. At the end of the text the line is empty. False
    /// when reading fails or the file is not open for reading; `line` then holds what was read
    /// before the failure.
    bool ReadLine(std::string& line);
    /// The end test: `End` when no byte is left or the next byte is 26.
    MTTextEnd AtEnd();

    /// Writes `line` followed by CR LF. False when the file is not open for writing or a write
    /// to the file fails; the data that failed to reach the file is dropped.
    bool WriteLine(std::string_view line);
    /// Hands everything buffered to the file. False on failure (the buffered data is dropped)
    /// or when the file is not open for writing.
    bool Flush();

    /// Flushes a file open for writing and closes the file, also when the flush fails. False
    /// when the flush or the close fails or no file is open. A file opened by OpenReplace
    /// replaces its target only when everything reached the disk.
    bool Close();
    /// Closes the file without writing what is buffered; a file opened by OpenReplace is
    /// deleted and its target keeps its contents. Nothing happens when no file is open.
    void Discard();

private:
    bool OpenPipeWrite(const std::string& fileName);

    enum class Mode
    {
        None,
        Read,
        Write,
    };

    /// Reads the next block into `Block`; false on failure. At the end of the file the block is
    /// empty and `SawEndOfFile` is set.
    bool Refill();
    bool WriteAll(const char* data, std::size_t size);
    void Reset();
    // Takes `fd` as the open file, for reading or writing, with a fresh block.
    void Adopt(int fd, Mode mode);

    int Fd = -1;
    // Set while a file opened by OpenReplace is written; it owns Fd then.
    std::unique_ptr<MTReservedFile> Replacement;
    std::string ReplaceTarget;
    Mode OpenMode = Mode::None;
    bool Failed = false;
    bool SawEndOfFile = false;
    std::vector<char> Block;
    std::size_t BlockPos = 0;
    std::size_t BlockLen = 0;
};

} // namespace tollmarsh
