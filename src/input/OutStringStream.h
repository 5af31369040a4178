#pragma once

#include <deque>
#include <functional>
#include <string>

#include "input/StringStream.h"
#include "platform/TextFile.h"

namespace tollmarsh
{

/// An output line stream over a text file: producers add lines with `PutString`; the lines stay
/// in memory, without a limit, and `Close` writes all of them, in the order of the `PutString`
/// calls, each followed by CR LF. They are written to a new file beside the named one, which
/// takes the name's place only once it is complete and on the disk: until then, and for ever
/// when the close fails or the stream is abandoned, the named file keeps its previous contents.
///
/// Threads: producers call `PutString` (any number at once); the owner calls `Open` and `Close`
/// while no producer runs. `Open` and `Close` take both stream locks.
///
/// Example:
///     MTOutStringStream out;
///     if (out.Open(dest)) { out.PutString("10.0.0.1:8080@SOCKS5"); out.Close(); }
///     bool written = out.GetState() == ssOk;
///
/// Write and close failures become `ssWriteError` and `ssCloseError`, visible after `Close`.
/// The destructor closes an open stream, so its pending lines are written then.
class MTOutStringStream : public MTStringStream
{
public:
    MTOutStringStream();
    ~MTOutStringStream() override;

    /// Does nothing: an output stream reads nothing.
    void ReadNext() override;
    /// Writes and drops every buffered line; `ssCloseError` when the stream is not open, and
    /// nothing happens (the lines stay) when a condition is recorded. Called by `Close`.
    void WriteOut() override;
    /// Opens the named file for writing, to be replaced by the lines at `Close`
    /// (MTTextFile::OpenReplace). False with `ssAlreadyOpen` when the stream is open, with
    /// `ssOpenError` when the file cannot be written, and false whenever an earlier condition is
    /// recorded. Resets `Count` unless already open. Owner only.
    bool Open(const std::string& fileName) override;
    /// Writes the buffered lines, flushes and closes the file; `ssCloseError` when the stream is
    /// not open or flushing or closing fails. Owner only.
    void Close() override;
    /// Lets `edit` reorder or drop the lines waiting to be written (for example sort them, so
    /// that the file is written once, in its final order). Owner only, while no producer runs.
    void EditLines(const std::function<void(std::deque<std::string>&)>& edit);
    /// Closes an open stream without writing: its lines are dropped and the named file keeps its
    /// previous contents. The state is not changed. Owner only, while no producer runs.
    void Abandon();

    /// The first lasting condition of the file; never cleared while the stream lives. Owner.
    MTStreamState GetFileState() const { return FileState; }
    /// True between a successful `Open` and `Close`. Owner.
    bool IsOpened() const { return Opened; }

protected:
    /// Writes the buffered lines from the oldest on while no condition is recorded, dropping
    /// each; the first failed write records `ssWriteError`.
    virtual void WriteLines();
    /// Records a lasting condition in `FileState` and `State`.
    void SetFileState(MTStreamState state);

    MTStreamState FileState = ssOk;
    bool Opened = false;
    MTTextFile TextFile;
};

} // namespace tollmarsh
