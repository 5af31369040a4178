// The whole input path as a run takes it: the sources are converted into a candidate file
// (ConvertSourceFiles, by extension), and a proxy input stream over that file is drained on one
// thread, as the check workers would drain it.
//     tollmarsh-bench input_path [--repeat N] [--temp DIR] FILE...
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "Bench.h"
#include "CorpusGen.h"
#include "foundation/NotValid.h"
#include "input/HTML_TXT.h"
#include "input/InProxyStream.h"

namespace tollmarsh::bench
{

namespace
{

// The read-ahead a run gives the proxy input stream.
constexpr std::int32_t kRunCapacity = 250;

struct MTPathMeasure
{
    double Wall = 0;
    double Cpu = 0;
    double ConvertWall = 0;
    double ConvertCpu = 0;
    std::uint64_t Proxies = 0;
    std::uint64_t ProxyBytes = 0;
    std::uint64_t CandidateBytes = 0;
    std::uint64_t CandidateLines = 0;
    bool Ok = false;
};

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User and system time of the process: the machine is shared, and the work of the path
// includes the system calls that read and write its files.
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long MaxResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::uint64_t FileBytes(const std::string& name)
{
    struct stat info{};
    return ::stat(name.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The text lines of the candidate file (each ends with one CR); counted outside the timing.
std::uint64_t CountCandidateLines(const std::string& name)
{
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr)
        return 0;
    std::vector<char> block(1 << 16);
    std::uint64_t lines = 0;
    for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), file)) > 0;)
        lines += static_cast<std::uint64_t>(std::count(block.begin(), block.begin() + static_cast<long>(n), '\r'));
    std::fclose(file);
    return lines;
}

MTPathMeasure RunInputPath(const std::vector<std::string>& sources, const std::string& tempName)
{
    MTPathMeasure m;
    ::unlink(tempName.c_str());
    const double wallStart = WallSeconds();
    const double cpuStart = CpuSeconds();
    std::string resultName;
    try
    {
        ConvertSourceFiles(sources, tempName, cmByExtension, resultName);
    }
    catch (const ENotValid& e)
    {
        std::fprintf(stderr, "input_path: %s\n", e.what());
        return m;
    }
    m.ConvertWall = WallSeconds() - wallStart;
    m.ConvertCpu = CpuSeconds() - cpuStart;
    {
        MTInProxyStream stream;
        stream.SetCapacity(kRunCapacity);
        if (!stream.Open(resultName))
        {
            std::fprintf(stderr, "input_path: cannot open %s\n", resultName.c_str());
            ::unlink(tempName.c_str());
            return m;
        }
        if (stream.FillBuffer())
        {
            for (std::string proxy = stream.GetString(); !proxy.empty(); proxy = stream.GetString())
            {
                ++m.Proxies;
                m.ProxyBytes += proxy.size();
            }
        }
        stream.Close();
        m.Ok = stream.GetState() == ssOk || stream.GetState() == ssEnd;
        m.Wall = WallSeconds() - wallStart;
        m.Cpu = CpuSeconds() - cpuStart;
        if (static_cast<std::uint64_t>(stream.Count) != m.Proxies)
            m.Ok = false;
    }
    m.CandidateBytes = FileBytes(tempName);
    m.CandidateLines = CountCandidateLines(tempName);
    ::unlink(tempName.c_str());
    return m;
}

// Best of `repeats` runs by CPU time; false when a run failed.
bool MeasureInputPath(const std::vector<std::string>& sources, const std::string& tempName, int repeats,
                      MTPathMeasure& best)
{
    for (int r = 0; r < repeats; ++r)
    {
        const MTPathMeasure m = RunInputPath(sources, tempName);
        if (!m.Ok)
            return false;
        if (r == 0 || m.Cpu < best.Cpu)
            best = m;
    }
    return true;
}

void PrintMeasure(std::uint64_t bytes, const MTPathMeasure& m)
{
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("  %.1f MB of sources -> %.1f MB candidate file, %llu lines -> %llu proxy lines\n", mb,
                static_cast<double>(m.CandidateBytes) / 1e6, static_cast<unsigned long long>(m.CandidateLines),
                static_cast<unsigned long long>(m.Proxies));
    std::printf("  conversion %.3f s cpu (%.3f s wall), stream %.3f s cpu (%.3f s wall)\n", m.ConvertCpu,
                m.ConvertWall, m.Cpu - m.ConvertCpu, m.Wall - m.ConvertWall);
    std::printf("  total %.3f s cpu, %.3f s wall: %.1f MB/s cpu, %.1f MB/s wall; peak RSS %.1f MB\n", m.Cpu,
                m.Wall, mb / m.Cpu, mb / m.Wall, static_cast<double>(MaxResidentKiB()) / 1024.0);
    std::printf("RESULT bytes=%llu cpu=%.6f wall=%.6f mbps_cpu=%.2f mbps_wall=%.2f proxies=%llu lines=%llu "
                "maxrss_kib=%ld\n",
                static_cast<unsigned long long>(bytes), m.Cpu, m.Wall, mb / m.Cpu, mb / m.Wall,
                static_cast<unsigned long long>(m.Proxies), static_cast<unsigned long long>(m.CandidateLines),
                MaxResidentKiB());
}

// Every kind in a small size, each on its own and all together: the proxy count must be what
// the generator wrote.
int Sanity()
{
    char folder[] = "/tmp/tollmarsh-inputbench-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    struct Case
    {
        const char* Kind;
        const char* FileName;
    };
    const Case cases[] = {{"plain", "plain.txt"},           {"html", "page.html"},   {"oneline", "oneline.txt"},
                          {"tabs", "tabs.txt"},             {"tab-cells", "cells.htm"},
                          {"minified-html", "minified.html"}, {"noisy", "noisy.txt"}};
    const std::string temp = std::string(folder) + "/candidates.tmp";
    std::vector<std::string> all;
    std::uint64_t allProxies = 0;
    int failures = 0;
    for (const Case& c : cases)
    {
        CorpusKind kind{};
        ParseCorpusKind(c.Kind, kind);
        CorpusStats stats;
        const std::string source = std::string(folder) + "/" + c.FileName;
        MTPathMeasure m;
        const bool ok = GenerateCorpus(kind, 48 * 1024, 0, 7, source, stats) &&
                        MeasureInputPath({source}, temp, 1, m) && m.Proxies == stats.Proxies;
        std::printf("input_path %-14s %s (%llu proxies expected, %llu found)\n", c.Kind, ok ? "ok" : "FAILED",
                    static_cast<unsigned long long>(stats.Proxies), static_cast<unsigned long long>(m.Proxies));
        failures += ok ? 0 : 1;
        all.push_back(source);
        allProxies += stats.Proxies;
    }
    MTPathMeasure m;
    const bool ok = MeasureInputPath(all, temp, 1, m) && m.Proxies == allProxies;
    std::printf("input_path %-14s %s\n", "all at once", ok ? "ok" : "FAILED");
    failures += ok ? 0 : 1;
    std::filesystem::remove_all(folder);
    return failures == 0 ? 0 : 1;
}

} // namespace

// tollmarsh-bench input_path [--repeat N] [--temp DIR] FILE...
// Converts the files (HTML by extension) into a candidate file in DIR (default: the folder of
// the first file), drains a proxy input stream over it on this thread, and prints the best of
// N runs by CPU time; the last line, RESULT, is for scripts.
TOLLMARSH_BENCH(input_path)
{
    if (IsSanity(args))
        return Sanity();
    int repeats = 1;
    std::string tempFolder;
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--repeat" && i + 1 < args.size())
            repeats = std::max(1, std::stoi(args[++i]));
        else if (args[i] == "--temp" && i + 1 < args.size())
            tempFolder = args[++i];
        else
            sources.push_back(args[i]);
    }
    if (sources.empty())
    {
        std::fprintf(stderr, "usage: tollmarsh-bench input_path [--repeat N] [--temp DIR] FILE...\n");
        return 2;
    }
    std::filesystem::path folder(tempFolder);
    if (folder.empty())
        folder = std::filesystem::path(sources.front()).parent_path();
    if (folder.empty())
        folder = std::filesystem::current_path();
    const std::string temp = (folder / ("tollmarsh-bench-" + std::to_string(::getpid()) + ".tmp")).string();

    std::uint64_t bytes = 0;
    for (const std::string& source : sources)
        bytes += FileBytes(source);
    MTPathMeasure best;
    if (!MeasureInputPath(sources, temp, repeats, best))
        return 1;
    std::printf("input_path: %zu file(s), best of %d\n", sources.size(), repeats);
    PrintMeasure(bytes, best);
    return 0;
}

} // namespace tollmarsh::bench
