#include "input/InProxyStream.h"

#include <cstring>
#include <string_view>

#include "input/Host.h"
#include "input/HostCursor.h"
#include "input/ProxyList.h"

namespace tollmarsh
{

namespace
{

constexpr std::string_view kProxyDelimiters = ": @\t";
constexpr char kHostSeparator = '.';
// A single huge line must not keep its storage for the rest of the run.
constexpr std::size_t kKeptLineCapacity = 1024 * 1024;

} // namespace

MTInProxyStream::MTInProxyStream()
    : Hosts(std::make_unique<MTProxyList>()), Candidate(kHostSeparator, kProxyDelimiters)
{}

MTInProxyStream::~MTInProxyStream()
{
    Hosts.reset();
}

void MTInProxyStream::ReadLine()
{
    ReadFileLine(Line);
    // Both host forms need the separator, and no replacement makes one: a line without it
    // has no candidate, and is not looked at further.
    if (FileState == ssOk && std::memchr(Line.data(), kHostSeparator, Line.size()) != nullptr)
    {
        // ExtractHosts and then draining from item 1, with each candidate drained as soon as
        // it is found: the same lines in the same order. Adding to Hosts and deleting item 1
        // again would leave the list as empty as it was, so the candidate is parsed into one
        // reused object instead: a successful ParseFrom is exactly a candidate Add would keep.
        MTHostCursor rest(&Line, kProxyDelimiters);
        while (!rest.Empty())
            if (Candidate.ParseFrom(rest))
                Buffer.push_back(Candidate.HostToString());
    }
    if (Line.capacity() > kKeptLineCapacity)
        std::string().swap(Line);
    if (Candidate.Host.capacity() > kKeptLineCapacity)
        std::string().swap(Candidate.Host);
}

} // namespace tollmarsh
