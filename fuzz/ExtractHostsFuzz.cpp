// Recognition on arbitrary lines: ExtractHosts must never fail, every item it keeps must be a
// valid candidate, and it must find exactly what the text-shortening Add finds call by call
// (which replaces tab, " port " and "://" in its whole text at every call), also when the
// replacements run only a few bytes ahead of the tokens.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "input/HostList.h"

namespace
{

constexpr std::string_view kDelimiters = ": @\t";

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tollmarsh;
    const std::string line(reinterpret_cast<const char*>(data), size);

    MTHostList extracted;
    const int result = extracted.ExtractHosts(line, kDelimiters, '.');

    MTHostList stepwise;
    std::string rest = line;
    int lastAdd = 0;
    while (!rest.empty())
    {
        const std::size_t before = rest.size();
        lastAdd = stepwise.Add(rest, kDelimiters, '.');
        Check(rest.size() < before);
    }

    // The same line replaced a few bytes at a time, so that chunk edges fall everywhere.
    MTHostList chunked;
    MTHostCursor cursor(line, kDelimiters, size > 0 ? 1 + data[0] % 16 : 1);
    while (!cursor.Empty())
        chunked.Add(cursor, kDelimiters, '.');

    Check(result == lastAdd);
    Check(extracted.Count() == stepwise.Count());
    Check(extracted.Count() == chunked.Count());
    for (int i = 1; i <= extracted.Count(); ++i)
    {
        const MTHostName& item = *extracted.GetItem(i);
        Check(!item.Host.empty() && item.Port >= 0);
        Check(item.IsHostName(item.Host) || item.IsIPv4(item.Host));
        Check(item.HostToString() == item.Host + ":" + std::to_string(item.Port));
        Check(item.HostToString() == stepwise.GetItem(i)->HostToString());
        Check(item.HostToString() == chunked.GetItem(i)->HostToString());
    }
    return 0;
}
