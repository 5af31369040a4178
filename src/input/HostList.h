#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "input/Host.h"

namespace tollmarsh
{

/// An ordered list of valid candidates that it owns, with 1-based positions. Used by one
/// thread at a time (the proxy input stream fills and empties it under its own lock).
class MTHostList
{
public:
    MTHostList() = default;
    MTHostList(const MTHostList&) = delete;
    MTHostList& operator=(const MTHostList&) = delete;
    /// Destroys the items still in the list.
    virtual ~MTHostList();

    /// The number of items.
    int Count() const { return static_cast<int>(Items.size()); }

    /// Item `i` (1-based), still owned by the list, or nullptr when `i` is out of range.
    MTHostName* GetItem(int i) const;

    /// Puts `item` at position `i` and hands back the object that stood there, which the
    /// list no longer owns. When `i` is out of range nothing changes and `item` itself is
    /// handed back.
    std::unique_ptr<MTHostName> SetItem(int i, std::unique_ptr<MTHostName> item);

    /// Destroys item `i` and closes the gap; false (and nothing changed) when `i` is out of
    /// range. Removing item 1 takes constant time, so emptying the list from the front is
    /// linear.
    bool Delete(int i);

    /// Parses one candidate off the front of `text` (which keeps what follows the part that
    /// was read). A valid one is appended and its position returned; otherwise 0.
    int Add(std::string& text, std::string_view delimiters, char separator);

    /// The same on a cursor made for the same `delimiters`.
    int Add(MTHostCursor& text, std::string_view delimiters, char separator);

    /// Appends every candidate of `line` in the order of the line (duplicates kept) behind
    /// the items already held. Returns the new Count when the last attempt on the line found
    /// a candidate, else 0. Never fails on any line; time and memory are linear in the line.
    /// Example: ExtractHosts("1.2.3.4:80 5.6.7.8 99", ": @\t", '.') adds "1.2.3.4:80" and
    /// "5.6.7.8:99".
    int ExtractHosts(std::string_view line, std::string_view delimiters, char separator);

protected:
    /// The items in order; item i is Items[i - 1].
    std::deque<std::unique_ptr<MTHostName>> Items;

private:
    /// Appends a valid candidate, reusing the storage of the item deleted last.
    int Append(MTHostName&& candidate);

    /// The storage of the item deleted last: the proxy input stream deletes every item right
    /// after adding it, and this saves an allocation per candidate.
    std::unique_ptr<MTHostName> Recycled;
};

} // namespace tollmarsh
