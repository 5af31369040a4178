/*
 * Buffers producers' lines in memory and writes them only when the owner closes the stream. Close
 * runs WriteOut, which checks the open state and any recorded condition before WriteLines drains
 * the queue, then flushes and closes the file. FileState keeps the first lasting condition and
 * mirrors it into State for lock-free readers.
 */
#include "input/OutStringStream.h"

#include <mutex>

namespace tollmarsh
{

MTOutStringStream::MTOutStringStream() = default;

MTOutStringStream::~MTOutStringStream()
{
    MTOutStringStream::Close();
    FileState = ssOk;
}

void MTOutStringStream::SetFileState(MTStreamState state)
{
    FileState = state;
    SetState(state);
}

void MTOutStringStream::ReadNext() {}

void MTOutStringStream::WriteOut()
{
    if (!Opened)
    {
        SetFileState(ssCloseError);
        return;
    }
    if (FileState != ssOk)
    {
        SetState(FileState);
        return;
    }
    WriteLines();
    // Lines left after a failed write are dropped too, so none is retried.
    Buffer.clear();
}

void MTOutStringStream::WriteLines()
{
    while (!Buffer.empty() && FileState == ssOk)
    {
        if (!TextFile.WriteLine(Buffer.front()))
            SetFileState(ssWriteError);
        Buffer.pop_front();
    }
}

bool MTOutStringStream::Open(const std::string& fileName)
{
    const std::scoped_lock guard(ReadLock, WriteLock);
    if (Opened)
    {
        SetFileState(ssAlreadyOpen);
        return false;
    }
    if (!TextFile.OpenReplace(fileName))
        SetFileState(ssOpenError);
    // Count is reset even when the open failed.
    ResetCount();
    if (FileState == ssOk)
    {
        Opened = true;
        return true;
    }
    TextFile.Close();
    return false;
}

void MTOutStringStream::Close()
{
    const std::scoped_lock guard(ReadLock, WriteLock);
    if (!Opened)
    {
        if (FileState == ssOk)
            FileState = ssCloseError;
        SetState(FileState);
        return;
    }
    // WriteOut takes no lock, so it runs inside the locks Close already holds.
    if (!Buffer.empty())
        WriteOut();
    const bool flushed = TextFile.Flush();
    const bool closed = TextFile.Close();
    // A write failure stays the condition recorded: it is why the file was not completed.
    if ((!flushed || !closed) && FileState == ssOk)
        SetFileState(ssCloseError);
    Opened = false;
}

} // namespace tollmarsh

namespace tollmarsh
{

void MTOutStringStream::EditLines(const std::function<void(std::deque<std::string>&)>& edit)
{
    const std::scoped_lock guard(ReadLock, WriteLock);
    // Edit must not call a locking method of this stream, since this thread already holds both
    // mutexes.
    edit(Buffer);
}

void MTOutStringStream::Abandon()
{
    const std::scoped_lock guard(ReadLock, WriteLock);
    if (!Opened)
        return;
    Buffer.clear();
    TextFile.Discard();
    Opened = false;
}

} // namespace tollmarsh
