#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace tollmarsh
{

/// State codes of the line streams.
enum MTStreamState : std::uint8_t
{
    ssOk = 0,          ///< nothing to report
    ssEnd = 1,         ///< the input file has been read to its end
    ssOpenError = 2,   ///< opening or creating the file failed
    ssCloseError = 3,  ///< an operation on a stream that is not open, or flushing/closing failed
    ssReadError = 4,   ///< reading a line failed
    ssWriteError = 5,  ///< writing a line failed
    ssAlreadyOpen = 6, ///< `Open` was called on a stream that is open
};

/// A line counter that other threads read without a lock. Read it as `stream.Count()` or as a
/// plain value (`std::int32_t n = stream.Count;`); a read may lag one operation behind.
class MTStreamCount
{
public:
    std::int32_t operator()() const noexcept { return Value.load(); }
    operator std::int32_t() const noexcept { return Value.load(); }

private:
    friend class MTStringStream;
    std::atomic<std::int32_t> Value{0};
};

/// Abstract base of the thread-safe line streams: a queue of lines (`Buffer`) between one file
/// and many threads.
///
/// A stream is used in one direction only. An input stream is drained by consumers through
/// `GetString`, which reads ahead from the file in batches of up to `Capacity` lines whenever
/// the queue runs empty; an output stream is filled by producers through `PutString` and writes
/// every line at `Close`.
///
/// Threads: any number of consumer threads may call `GetString` at once (serialised by
/// `ReadLock`), any number of producer threads `PutString` (serialised by `WriteLock`); any
/// thread may read `GetState` and `Count` without a lock at any time. `Open`, `Close`,
/// `SetCapacity` and a direct `FillBuffer` are for the owner, while no consumer or producer uses
/// the stream. Callers may hold locks of their own around these calls; the stream calls out to
/// nothing that takes another lock, so its locks are always the innermost.
///
/// File failures never throw: they become state codes (`GetState`), and `Open` returns false.
/// Exhausted memory throws, after every lock is released.
class MTStringStream
{
public:
    MTStringStream();
    virtual ~MTStringStream();
    MTStringStream(const MTStringStream&) = delete;
    MTStringStream& operator=(const MTStringStream&) = delete;

    /// Reads the next part of the file into `Buffer`. Called by `FillBuffer` only.
    virtual void ReadNext() = 0;
    /// Writes `Buffer` to the file. Called by `Close` of an output stream only.
    virtual void WriteOut() = 0;
    /// Opens the named file for the stream and resets `Count`; false on failure. Owner only.
    virtual bool Open(const std::string& fileName) = 0;
    /// Closes the file; an output stream first writes its lines. Owner only.
    virtual void Close() = 0;

    /// Sets the read-ahead to `n` lines when `n` is greater than 0; otherwise does nothing.
    /// Owner only.
    void SetCapacity(std::int32_t n);
    /// The read-ahead in lines; 10 after construction. Owner only.
    std::int32_t GetCapacity() const { return Capacity; }

    /// The current state, read without a lock. Any thread.
    MTStreamState GetState() const { return State.load(); }

    /// The next line of an input stream, or the empty string when there is none (or when the
    /// state is not `ssOk`). Reads the next batch ahead when the queue is empty. Any consumer
    /// thread; input streams only.
    std::string GetString();
    /// Appends a line to the queue of an output stream; true when it was accepted, false (and
    /// the line is dropped) when the state is not `ssOk`. Any producer thread; output streams
    /// only.
    bool PutString(std::string line);
    /// Reads ahead until the queue holds `Capacity` lines or the state is no longer `ssOk`,
    /// then sets the state to `ssOk`; true when the queue holds a line. Takes no lock: called
    /// by `GetString` inside `ReadLock` and by the owner before any consumer exists. Input
    /// streams only (on an output stream it would never end).
    bool FillBuffer();

    /// Lines handed out by `GetString` or accepted by `PutString` since the last `Open`.
    /// Any thread, without a lock.
    MTStreamCount Count;

protected:
    /// Sets `State`; for the subclasses' file operations.
    void SetState(MTStreamState state) { State.store(state); }
    /// Resets `Count` to 0 (`Open`).
    void ResetCount() { Count.Value.store(0); }

    /// Serialises the consumers (`GetString`).
    std::mutex ReadLock;
    /// Serialises the producers (`PutString`).
    std::mutex WriteLock;
    /// The number of buffered lines up to which a read-ahead fills `Buffer`.
    std::int32_t Capacity = 10;
    /// The queue; the front is the oldest line. Guarded by `ReadLock` in an input stream and by
    /// `WriteLock` in an output stream.
    std::deque<std::string> Buffer;

private:
    std::atomic<MTStreamState> State{ssOk};
};

} // namespace tollmarsh
