// Host recognition speed: ExtractHosts on single long lines of growing size (time per byte
// must stay flat) and on a proxy list of short lines (throughput), each followed by the
// draining that the proxy input stream does (HostToString of item 1, Delete(1)).
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Bench.h"
#include "input/ProxyList.h"

namespace tollmarsh::bench
{
namespace
{

constexpr std::string_view kDelimiters = ": @\t";

// Blank-separated addresses in the forms a source holds, up to `size` bytes.
std::string AddressLine(std::size_t size, std::string_view joiner)
{
    std::string line;
    line.reserve(size + 64);
    unsigned n = 0;
    char piece[64];
    while (line.size() < size)
    {
        const int length = std::snprintf(piece, sizeof piece, "%u.%u.%u.%u:%u", 10 + n % 200, n / 65536 % 256,
                                          n / 256 % 256, n % 256, 1024 + n % 60000);
        line.append(piece, static_cast<std::size_t>(length));
        line.append(joiner);
        ++n;
    }
    line.resize(size);
    return line;
}

struct Measure
{
    double seconds = 0;
    std::size_t hosts = 0;
    std::size_t outputBytes = 0;
};

// CPU time of this thread: the machine is shared, and wall time would measure the others.
double CpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Best of `repeats` runs of: recognise every line, then drain the list as the stream does.
Measure Run(const std::vector<std::string>& lines, int repeats)
{
    Measure best;
    for (int r = 0; r < repeats; ++r)
    {
        MTProxyList list;
        Measure m;
        const double start = CpuSeconds();
        for (const std::string& line : lines)
        {
            list.ExtractHosts(line, kDelimiters, '.');
            while (list.Count() > 0)
            {
                m.outputBytes += list.GetItem(1)->HostToString().size();
                ++m.hosts;
                list.Delete(1);
            }
        }
        m.seconds = CpuSeconds() - start;
        if (r == 0 || m.seconds < best.seconds)
            best = m;
    }
    return best;
}

double MaxResidentMB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Time per byte of a small and a large single line; prints both and their ratio.
double Scaling(const char* what, std::size_t small, std::size_t large, std::string (*make)(std::size_t))
{
    const std::vector<std::string> smallLine{make(small)};
    const Measure s = Run(smallLine, 3);
    const std::vector<std::string> largeLine{make(large)};
    const Measure l = Run(largeLine, 3);
    const double smallPerByte = s.seconds / static_cast<double>(small);
    const double largePerByte = l.seconds / static_cast<double>(large);
    std::printf("%-34s %6.1f MB: %8.1f MB/s %8zu hosts | %6.1f MB: %8.1f MB/s %9zu hosts | per-byte ratio %.2f"
                " | max RSS %.0f MB\n",
                what, static_cast<double>(small) / 1e6, static_cast<double>(small) / s.seconds / 1e6, s.hosts,
                static_cast<double>(large) / 1e6, static_cast<double>(large) / l.seconds / 1e6, l.hosts,
                largePerByte / smallPerByte, MaxResidentMB());
    return largePerByte / smallPerByte;
}

std::string BlankLine(std::size_t size)
{
    return AddressLine(size, " ");
}

std::string TabSeparatedLine(std::size_t size)
{
    return AddressLine(size, "\t");
}

std::string TabLine(std::size_t size)
{
    return std::string(size, '\t');
}

// Every call replaces "://" (forming " port " for the next call) and tabs.
std::string SchemeLine(std::size_t size)
{
    return AddressLine(size, "\tport:// socks5://");
}

std::string GarbageLine(std::size_t size)
{
    std::string line(size, '\0');
    unsigned state = 12345;
    for (char& c : line)
    {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return line;
}

} // namespace

// tollmarsh-bench recognition [SMALL_MB LARGE_MB]: per-byte ratios of single long lines
// (default 4 MB against 64 MB) and the throughput on a proxy list of short lines, all in
// CPU seconds of the benchmark's thread.
TOLLMARSH_BENCH(recognition)
{
    const bool sanity = IsSanity(args);
    std::size_t small = 4'000'000;
    std::size_t large = 64'000'000;
    if (sanity)
    {
        small = 100'000;
        large = 400'000;
    }
    else if (args.size() >= 2)
    {
        small = std::stoul(args[0]) * 1'000'000;
        large = std::stoul(args[1]) * 1'000'000;
    }

    double worst = 0;
    worst = std::max(worst, Scaling("addresses separated by blanks", small, large, BlankLine));
    worst = std::max(worst, Scaling("addresses separated by tabs", small, large, TabSeparatedLine));
    worst = std::max(worst, Scaling("tabs only", small / 4, large / 4, TabLine));
    worst = std::max(worst, Scaling("tab, port word and scheme", small, large, SchemeLine));
    worst = std::max(worst, Scaling("random bytes", small, large, GarbageLine));

    // A proxy list: one address per line, as most sources are.
    const std::size_t listBytes = sanity ? 200'000 : 100'000'000;
    std::vector<std::string> lines;
    std::size_t total = 0;
    unsigned n = 0;
    char piece[64];
    while (total < listBytes)
    {
        const int length = std::snprintf(piece, sizeof piece, "%u.%u.%u.%u:%u", 10 + n % 200, n / 65536 % 256,
                                         n / 256 % 256, n % 256, 1024 + n % 60000);
        lines.emplace_back(piece, static_cast<std::size_t>(length));
        total += static_cast<std::size_t>(length) + 2; // with its CR LF in the file
        ++n;
    }
    const Measure list = Run(lines, sanity ? 1 : 3);
    std::printf("%-34s %6.1f MB: %8.1f MB/s (counting CR LF) %zu hosts\n", "proxy list, one address a line",
                static_cast<double>(total) / 1e6, static_cast<double>(total) / list.seconds / 1e6, list.hosts);
    std::printf("worst per-byte ratio %.2f\n", worst);
    return 0;
}

} // namespace tollmarsh::bench
