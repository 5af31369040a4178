#include "input/InProxyStream.h"

#include <string_view>

#include "input/Host.h"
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

MTInProxyStream::MTInProxyStream() : Hosts(std::make_unique<MTProxyList>()) {}

MTInProxyStream::~MTInProxyStream()
{
    Hosts.reset();
}

void MTInProxyStream::ReadLine()
{
    ReadFileLine(Line);
    if (FileState == ssOk)
    {
        try
        {
            // ExtractHosts and then draining from item 1, with each candidate drained as soon
            // as it is found: the same lines in the same order, but a line with millions of
            // candidates never holds them all as objects at once.
            MTHostCursor rest(Line, kProxyDelimiters);
            while (!rest.Empty())
            {
                if (Hosts->Add(rest, kProxyDelimiters, kHostSeparator) > 0)
                {
                    Buffer.push_back(Hosts->GetItem(1)->HostToString());
                    Hosts->Delete(1);
                }
            }
        }
        catch (...)
        {
            // Keep the list empty between calls, also when memory runs out half-way.
            while (Hosts->Delete(1))
            {}
            throw;
        }
    }
    if (Line.capacity() > kKeptLineCapacity)
        std::string().swap(Line);
}

} // namespace tollmarsh
