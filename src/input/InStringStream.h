#pragma once

#include <string>

#include "input/StringStream.h"
#include "platform/TextFile.h"

namespace tollmarsh
{

/// An input line stream over a text file: every line of the file, empty lines included, comes
/// out of `GetString` once, in file order.
///
/// Threads: consumers call `GetString` (any number at once); the owner calls `Open`, `Close`,
/// `SetCapacity` and the first `FillBuffer` while no consumer runs. `ReadNext` and `ReadLine`
/// run inside `ReadLock` (through `GetString`) or on the owner's thread. `Open` and `Close`
/// take both stream locks, so they never overlap a consumer's read-ahead.
///
/// The end of the file and a read failure reach consumers as empty results; `GetFileState`
/// keeps the lasting condition, and `GetState` after `Close` reports a read failure. The file
/// is closed by `Close` or the destructor.
class MTInStringStream : public MTStringStream
{
public:
    MTInStringStream();
    ~MTInStringStream() override;

    /// Reads one line (or, in a subclass, the lines made from it) into `Buffer` and records the
    /// end of the file. Called by `FillBuffer`.
    void ReadNext() override;
    /// Does nothing: an input stream writes nothing.
    void WriteOut() override;
    /// Opens the named existing file for reading. False with `ssAlreadyOpen` when the stream is
    /// open, with `ssOpenError` when the file cannot be opened (a folder cannot), and false
    /// whenever an earlier condition is recorded. Resets `Count` unless already open. Owner only.
    bool Open(const std::string& fileName) override;
    /// Closes the file; `ssCloseError` when the stream is not open or closing fails. Owner only.
    void Close() override;

    /// The first lasting condition of the file; never cleared while the stream lives. Owner.
    MTStreamState GetFileState() const { return FileState; }
    /// True between a successful `Open` and `Close`. Owner.
    bool IsOpened() const { return Opened; }

protected:
    /// Reads one line into `Buffer`, also an empty one; on failure `ssReadError`.
    virtual void ReadLine();
    /// Reads the next line of the file into `line` and steps over its line end; on failure
    /// `FileState` and `State` become `ssReadError` and the result is false.
    bool ReadFileLine(std::string& line);
    /// Records a lasting condition in `FileState` and `State`.
    void SetFileState(MTStreamState state);

    MTStreamState FileState = ssOk;
    bool Opened = false;
    MTTextFile TextFile;
};

} // namespace tollmarsh
