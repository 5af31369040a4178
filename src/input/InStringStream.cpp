#include "input/InStringStream.h"

#include <mutex>
#include <utility>

namespace tollmarsh
{

MTInStringStream::MTInStringStream() = default;

MTInStringStream::~MTInStringStream()
{
    MTInStringStream::Close();
    FileState = ssOk;
}

void MTInStringStream::SetFileState(MTStreamState state)
{
    FileState = state;
    SetState(state);
}

void MTInStringStream::ReadNext()
{
    if (!Opened)
    {
        SetFileState(ssCloseError);
        return;
    }
    // Once the end or a failure has been met, every later read-ahead stops here.
    if (FileState != ssOk)
    {
        SetState(FileState);
        return;
    }
    ReadLine();
    const MTTextEnd end = TextFile.AtEnd();
    // A failed end test is not a condition of the stream: the next read-ahead tries again.
    if (end == MTTextEnd::Failed)
        return;
    if (end == MTTextEnd::End)
        FileState = ssEnd;
    SetState(FileState);
}

void MTInStringStream::WriteOut() {}

bool MTInStringStream::ReadFileLine(std::string& line)
{
    if (TextFile.ReadLine(line))
        return true;
    SetFileState(ssReadError);
    return false;
}

void MTInStringStream::ReadLine()
{
    std::string line;
    ReadFileLine(line);
    if (FileState == ssOk)
        Buffer.push_back(std::move(line));
}

bool MTInStringStream::Open(const std::string& fileName)
{
    const std::scoped_lock guard(ReadLock, WriteLock);
    if (Opened)
    {
        SetFileState(ssAlreadyOpen);
        return false;
    }
    if (!TextFile.OpenRead(fileName))
        SetFileState(ssOpenError);
    ResetCount();
    if (FileState == ssOk)
    {
        Opened = true;
        return true;
    }
    // An earlier condition forbids the use of a file that did open: it is closed again.
    TextFile.Close();
    return false;
}

void MTInStringStream::Close()
{
    const std::scoped_lock guard(ReadLock, WriteLock);
    if (!Opened)
    {
        if (FileState == ssOk)
            FileState = ssCloseError;
        SetState(FileState);
        return;
    }
    if (!TextFile.Close())
        SetFileState(ssCloseError);
    else if (FileState == ssReadError)
        // Every read-ahead ends by setting the state back to ssOk, so without this a read failure
        // would look like the normal end of the file to the owner.
        SetState(ssReadError);
    Opened = false;
}

} // namespace tollmarsh
