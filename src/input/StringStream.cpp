/*
 * Holds the line queue of both directions: GetString drains it under ReadLock and refills it
 * through the subclass's ReadNext, while PutString appends under WriteLock. A non-ok State shuts
 * both out.
 */
#include "input/StringStream.h"

#include <utility>

namespace tollmarsh
{

MTStringStream::MTStringStream() = default;

MTStringStream::~MTStringStream() = default;

void MTStringStream::SetCapacity(std::int32_t n)
{
    if (n > 0)
        Capacity = n;
}

std::string MTStringStream::GetString()
{
    const std::lock_guard<std::mutex> guard(ReadLock);
    if (State.load() != ssOk)
        return {};
    if (Buffer.empty() && !FillBuffer())
        return {};
    std::string line = std::move(Buffer.front());
    Buffer.pop_front();
    Count.Value.fetch_add(1);
    return line;
}

bool MTStringStream::PutString(std::string line)
{
    const std::lock_guard<std::mutex> guard(WriteLock);
    if (State.load() != ssOk)
        return false;
    Buffer.push_back(std::move(line));
    Count.Value.fetch_add(1);
    return true;
}

bool MTStringStream::FillBuffer()
{
    while (State.load() == ssOk && Buffer.size() < static_cast<std::size_t>(Capacity))
        ReadNext();
    // Each ReadNext stores a state, and ssEnd or a failure stops the loop. Resetting to ssOk lets
    // later calls come back here, where the next ReadNext stops the loop again at once.
    State.store(ssOk);
    return !Buffer.empty();
}

} // namespace tollmarsh
