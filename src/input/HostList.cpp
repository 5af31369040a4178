/*
 * Keeps parsed host candidates as owned objects in a deque addressed from 1. Each Add parses on
 * the stack, and Append moves the result into the object Delete last kept in Recycled, allocating
 * only when none is kept.
 */
#include "input/HostList.h"

#include <utility>

#include "input/HostCursor.h"

namespace tollmarsh
{

MTHostList::~MTHostList() = default;

MTHostName* MTHostList::GetItem(int i) const
{
    if (i < 1 || i > Count())
        return nullptr;
    return Items[static_cast<std::size_t>(i - 1)].get();
}

std::unique_ptr<MTHostName> MTHostList::SetItem(int i, std::unique_ptr<MTHostName> item)
{
    if (i >= 1 && i <= Count())
        std::swap(Items[static_cast<std::size_t>(i - 1)], item);
    return item;
}

bool MTHostList::Delete(int i)
{
    if (i < 1 || i > Count())
        return false;
    // Moving into Recycled keeps the deleted object for the next Append and destroys any object
    // kept before.
    Recycled = std::move(Items[static_cast<std::size_t>(i - 1)]);
    if (i == 1)
        Items.pop_front(); // the stream empties the list from the front
    else
        Items.erase(Items.begin() + (i - 1));
    return true;
}

int MTHostList::Append(MTHostName&& candidate)
{
    if (Recycled)
    {
        *Recycled = std::move(candidate);
        Items.push_back(std::move(Recycled));
    }
    else
    {
        Items.push_back(std::make_unique<MTHostName>(std::move(candidate)));
    }
    // The new item is last, so Count is its position.
    return Count();
}

int MTHostList::Add(std::string& text, std::string_view delimiters, char separator)
{
    MTHostName candidate(text, separator, delimiters);
    if (candidate.Host.empty())
        return 0;
    return Append(std::move(candidate));
}

int MTHostList::Add(MTHostCursor& text, std::string_view delimiters, char separator)
{
    // Parsed on the stack: attempts that fail cost no allocation.
    MTHostName candidate(text, separator, delimiters);
    if (candidate.Host.empty())
        return 0;
    return Append(std::move(candidate));
}

int MTHostList::ExtractHosts(std::string_view line, std::string_view delimiters, char separator)
{
    MTHostCursor rest(line, delimiters);
    int result = 0;
    // Each Add consumes part of rest, so the loop ends. Result is overwritten each time: a valid
    // candidate followed by a failed one returns 0.
    while (!rest.Empty())
        result = Add(rest, delimiters, separator);
    return result;
}

} // namespace tollmarsh
