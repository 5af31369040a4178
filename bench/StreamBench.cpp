// The text file layer and the line streams on their own, against a plain scan of the same bytes:
// reading a candidate file line by line (MTTextFile, MTInStringStream) and writing good-proxy
// lines (MTOutStringStream).
//     tollmarsh-bench streams [--repeat N] [--lines N] FILE
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "Bench.h"
#include "input/InStringStream.h"
#include "input/OutStringStream.h"
#include "platform/TextFile.h"

namespace tollmarsh::bench
{

namespace
{

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Measure
{
    double Cpu = 0;
    std::uint64_t Lines = 0;
    std::uint64_t Bytes = 0;
};

// Best of `repeats` by CPU time: the machine is shared, and the system calls count too.
template <typename Body> Measure Best(int repeats, Body body)
{
    Measure best;
    for (int r = 0; r < repeats; ++r)
    {
        Measure m;
        const double start = CpuSeconds();
        body(m);
        m.Cpu = CpuSeconds() - start;
        if (r == 0 || m.Cpu < best.Cpu)
            best = m;
    }
    return best;
}

// The floor: block reads and a memchr for every CR, nothing kept.
void ScanLines(const std::string& name, Measure& m)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> block(128 * 1024);
    for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;)
    {
        m.Bytes += static_cast<std::uint64_t>(n);
        const char* p = block.data();
        const char* end = p + n;
        while ((p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)))) !=
               nullptr)
        {
            ++m.Lines;
            ++p;
        }
    }
    ::close(fd);
}

void ReadTextFile(const std::string& name, Measure& m)
{
    MTTextFile file;
    if (!file.OpenRead(name))
        return;
    std::string line;
    do
    {
        if (!file.ReadLine(line))
            return;
        ++m.Lines;
        m.Bytes += line.size();
    } while (file.AtEnd() == MTTextEnd::More);
}

void DrainInStream(const std::string& name, Measure& m)
{
    MTInStringStream in;
    in.SetCapacity(250);
    if (!in.Open(name))
        return;
    for (;;)
    {
        const std::int32_t before = in.Count;
        const std::string line = in.GetString();
        if (in.Count() == before)
            break;
        ++m.Lines;
        m.Bytes += line.size();
    }
    in.Close();
}

std::string GoodLine(std::uint64_t i)
{
    return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
           std::to_string(i & 255) + ":" + std::to_string(1024 + i % 60000) + "@AnonHTTP";
}

// The floor for writing: the same bytes, built in memory and written in one call.
void WriteRaw(const std::string& name, std::uint64_t lines, Measure& m)
{
    std::string all;
    for (std::uint64_t i = 0; i < lines; ++i)
        all += GoodLine(i) + "\r\n";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (::write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size()))
    {
        m.Lines = lines;
        m.Bytes = all.size();
    }
    ::close(fd);
}

void WriteOutStream(const std::string& name, std::uint64_t lines, Measure& m)
{
    MTOutStringStream out;
    if (!out.Open(name))
        return;
    for (std::uint64_t i = 0; i < lines; ++i)
    {
        std::string line = GoodLine(i);
        m.Bytes += line.size() + 2;
        out.PutString(std::move(line));
    }
    out.Close();
    if (out.GetState() == ssOk)
        m.Lines = static_cast<std::uint64_t>(out.Count());
}

void Print(const char* what, const Measure& m, const Measure& floor)
{
    const double mb = static_cast<double>(m.Bytes) / 1e6;
    std::printf("RESULT %-14s lines=%llu bytes=%llu cpu=%.4f mbps_cpu=%.1f ns_per_line=%.1f vs_floor=%.2f\n",
                what, static_cast<unsigned long long>(m.Lines), static_cast<unsigned long long>(m.Bytes),
                m.Cpu, m.Cpu > 0 ? mb / m.Cpu : 0.0,
                m.Lines > 0 ? m.Cpu * 1e9 / static_cast<double>(m.Lines) : 0.0,
                floor.Cpu > 0 ? m.Cpu / floor.Cpu : 0.0);
}

// Runs everything; false when the line counts disagree.
bool RunAll(const std::string& name, int repeats, std::uint64_t outLines, const std::string& outName)
{
    const Measure scan = Best(repeats, [&](Measure& m) { ScanLines(name, m); });
    const Measure text = Best(repeats, [&](Measure& m) { ReadTextFile(name, m); });
    const Measure in = Best(repeats, [&](Measure& m) { DrainInStream(name, m); });
    Print("scan_floor", scan, scan);
    Print("text_file", text, scan);
    Print("in_stream", in, scan);
    const Measure raw = Best(repeats, [&](Measure& m) { WriteRaw(outName, outLines, m); });
    const Measure out = Best(repeats, [&](Measure& m) { WriteOutStream(outName, outLines, m); });
    ::unlink(outName.c_str());
    Print("write_floor", raw, raw);
    Print("out_stream", out, raw);
    // A file that ends with CR has as many lines as CRs; one without a final line end has one more.
    const bool ok = text.Lines > 0 && in.Lines == text.Lines &&
                    (text.Lines == scan.Lines || text.Lines == scan.Lines + 1) && out.Lines == outLines &&
                    out.Bytes == raw.Bytes;
    if (!ok)
        std::printf("streams: line counts disagree\n");
    return ok;
}

int Sanity()
{
    char folder[] = "/tmp/tollmarsh-streambench-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    const std::string name = std::string(folder) + "/cand.tmp";
    {
        MTTextFile file;
        if (!file.OpenWrite(name))
            return 1;
        for (int i = 0; i < 20000; ++i)
            file.WriteLine("see " + GoodLine(static_cast<std::uint64_t>(i)) + " here");
        file.Close();
    }
    const bool ok = RunAll(name, 1, 20000, std::string(folder) + "/good.txt");
    std::filesystem::remove_all(folder);
    return ok ? 0 : 1;
}

} // namespace

// tollmarsh-bench streams [--repeat N] [--lines N] FILE
// Reads FILE (a candidate file, lines ended by CR) with a plain block scan, with MTTextFile and
// through MTInStringStream; writes N good-proxy lines (default 1000000) next to it with one
// write call and through MTOutStringStream. Prints the best of N runs by CPU time, and each
// reading or writing time as a multiple of its plain floor.
TOLLMARSH_BENCH(streams)
{
    if (IsSanity(args))
        return Sanity();
    int repeats = 3;
    std::uint64_t outLines = 1000000;
    std::string name;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--repeat" && i + 1 < args.size())
            repeats = std::max(1, std::stoi(args[++i]));
        else if (args[i] == "--lines" && i + 1 < args.size())
            outLines = std::stoull(args[++i]);
        else
            name = args[i];
    }
    if (name.empty())
    {
        std::fprintf(stderr, "usage: tollmarsh-bench streams [--repeat N] [--lines N] FILE\n");
        return 2;
    }
    const std::string outName = name + ".streambench-" + std::to_string(::getpid()) + ".out";
    return RunAll(name, repeats, outLines, outName) ? 0 : 1;
}

} // namespace tollmarsh::bench
