// A whole checking run against a loopback checking service that answers at once: checks per
// second with several worker counts, against the ideal (workers ÷ the latency of one check).
//
//   tollmarsh-bench run_checks [--candidates N] [--workers 3,32,256] [--port P]
//   tollmarsh-bench fake_service [--port P] [--max-seconds S] [--name HOST]
//   tollmarsh-bench check_latency [--port P] [--requests N]
//
// run_checks starts its own service unless --port names one (see fake_service), writes N
// candidates, runs the command line's run (configuration from the service, conversion, workers,
// sorting) once per worker count and checks that the destination holds exactly the good
// proxies. fake_service serves the configuration and the checks until --max-seconds pass or it
// gets SIGINT/SIGTERM; it prints "listening 127.0.0.1:<port>" once it accepts connections.
// --name: the host name its configuration gives its checking URLs (default 127.0.0.1), so that
// a proxy that knows the name as 127.0.0.1 carries the checks.
// check_latency prints the time of one check made by the program's own proxy test, one after
// the other (its own service unless --port names one). Every 10th candidate (port ending in 0) is a good SOCKS5 proxy.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Bench.h"
#include "cli/CliOptions.h"
#include "cli/CliRun.h"
#include "cli/StopSignals.h"
#include "net/ProxySettings.h"
#include "net/ProxyTest.h"
#include "net/PutProxyList.h"
#include "platform/Internet.h"

namespace tollmarsh::bench
{
namespace
{

using Clock = std::chrono::steady_clock;

// Ends fake_service from a signal handler.
std::atomic<bool> gServiceStop{false};

extern "C" void OnServiceStop(int)
{
    gServiceStop.store(true);
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : Fd(fd) {}
    ~FileDescriptor()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return Fd; }

private:
    int Fd;
};

// The checking service for benchmarks: one thread, epoll, keep-alive, answers at once. Every
// check answer carries the testing marker; a proxy whose port ends in 0 is a SOCKS5 proxy.
class BenchService
{
public:
    explicit BenchService(int port, const std::string& name = "127.0.0.1")
        : Listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
          Epoll(::epoll_create1(EPOLL_CLOEXEC)), Wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (Listener.get() < 0 || Epoll.get() < 0 || Wake.get() < 0)
            throw std::runtime_error("cannot create the service's descriptors");
        const int yes = 1;
        ::setsockopt(Listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(Listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(Listener.get(), 4096) != 0 ||
            ::getsockname(Listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        BoundPort = ntohs(address.sin_port);
        Add(Listener.get());
        Add(Wake.get());
        Configuration = "Tollmarsh\r\n[2.2]\r\n";
        for (const char* type :
             {"http", "socks", "socks4", "socks5", "https", "emailsocks4", "emailsocks5", "emailhttps"})
            Configuration += std::string(type) + "-0 = http://" + name + ":" + std::to_string(BoundPort) +
                             "/check/" + type + "\r\n";
        Configuration += "[end]\r\n";
    }
    ~BenchService()
    {
        for (const auto& [fd, connection] : Connections)
            ::close(fd);
    }
    BenchService(const BenchService&) = delete;
    BenchService& operator=(const BenchService&) = delete;

    int Port() const { return BoundPort; }
    std::string MirrorUrl() const { return "http://127.0.0.1:" + std::to_string(BoundPort) + "/tollmarsh.cfg"; }
    std::uint64_t Checks() const { return CheckCount.load(); }

    // Serves until Stop, the deadline or (when `signals`) SIGINT/SIGTERM.
    void Serve(Clock::time_point deadline, bool signals)
    {
        epoll_event events[256];
        while (!Stopping.load() && Clock::now() < deadline && !(signals && gServiceStop.load())) {
            const int n = ::epoll_wait(Epoll.get(), events, 256, 200);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == Listener.get())
                    Accept();
                else if (fd != Wake.get())
                    Handle(fd, events[i].events);
            }
        }
    }

    // Ends Serve. Any thread.
    void Stop()
    {
        Stopping.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(Wake.get(), &one, sizeof one);
    }

private:
    struct Connection
    {
        std::string In;
        std::string Out;
        bool CloseAfter = false;
    };

    void Add(int fd, std::uint32_t events = EPOLLIN)
    {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(Epoll.get(), EPOLL_CTL_ADD, fd, &event);
    }

    void Accept()
    {
        for (;;) {
            const int fd = ::accept4(Listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            Connections.emplace(fd, Connection{});
            Add(fd);
        }
    }

    void Close(int fd)
    {
        ::epoll_ctl(Epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        Connections.erase(fd);
    }

    void Handle(int fd, std::uint32_t events)
    {
        const auto found = Connections.find(fd);
        if (found == Connections.end())
            return;
        Connection& connection = found->second;
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
            char block[16384];
            for (;;) {
                const ssize_t n = ::read(fd, block, sizeof block);
                if (n > 0) {
                    connection.In.append(block, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    Close(fd);
                    return;
                }
                if (errno == EAGAIN)
                    break;
            }
            for (std::size_t end = connection.In.find("\r\n\r\n"); end != std::string::npos;
                 end = connection.In.find("\r\n\r\n")) {
                Answer(std::string_view(connection.In).substr(0, end), connection);
                connection.In.erase(0, end + 4);
            }
        }
        Flush(fd, connection);
    }

    void Flush(int fd, Connection& connection)
    {
        while (!connection.Out.empty()) {
            const ssize_t n = ::send(fd, connection.Out.data(), connection.Out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN) {
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLOUT;
                    event.data.fd = fd;
                    ::epoll_ctl(Epoll.get(), EPOLL_CTL_MOD, fd, &event);
                    return;
                }
                Close(fd);
                return;
            }
            connection.Out.erase(0, static_cast<std::size_t>(n));
        }
        if (connection.CloseAfter) {
            Close(fd);
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(Epoll.get(), EPOLL_CTL_MOD, fd, &event);
    }

    static bool HeaderSays(std::string_view head, std::string_view name, std::string_view value)
    {
        std::string lower(head);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        const std::size_t at = lower.find("\r\n" + std::string(name) + ":");
        return at != std::string::npos && lower.find(value, at) < lower.find("\r\n", at + 2);
    }

    void Answer(std::string_view head, Connection& connection)
    {
        const std::string_view requestLine = head.substr(0, head.find("\r\n"));
        const std::size_t targetStart = requestLine.find(' ') + 1;
        const std::string_view target =
            requestLine.substr(targetStart, requestLine.find(' ', targetStart) - targetStart);
        const bool http10 = requestLine.size() >= 8 && requestLine.substr(requestLine.size() - 8) == "HTTP/1.0";
        connection.CloseAfter = HeaderSays(head, "connection", "close") ||
                                (http10 && !HeaderSays(head, "connection", "keep-alive"));
        std::string body;
        int status = 200;
        if (target.rfind("/tollmarsh.cfg", 0) == 0) {
            body = Configuration;
        } else if (target.rfind("/check/", 0) == 0) {
            CheckCount.fetch_add(1);
            const std::size_t port = target.find("&port=");
            const std::size_t portEnd = target.find('&', port + 1);
            const bool good = port != std::string_view::npos && portEnd != std::string_view::npos &&
                              portEnd > port + 6 && target[portEnd - 1] == '0';
            // A good answer carries the details a current service sends, so that a run writing
            // JSON or CSV reads them.
            body = good ? "<html><body>Brannoch: testing proxy<br>Brannoch: This is SOCKS5 proxy\n"
                          "<pre id=\"tollmarsh-details\">\nleg class=SOCKS5 latency_ms=3 exit=192.0.2.7 "
                          "country=DE asn=64500 as_name=Example%20Net\n</pre>\n</body></html>"
                        : "<html><body>Brannoch: testing proxy<br>no class</body></html>";
        } else {
            status = 404;
            body = "not found";
        }
        connection.Out += "HTTP/1.1 " + std::string(status == 200 ? "200 OK" : "404 Not Found") +
                          "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                          (connection.CloseAfter ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
    }

    FileDescriptor Listener;
    FileDescriptor Epoll;
    FileDescriptor Wake;
    int BoundPort = 0;
    std::string Configuration;
    std::map<int, Connection> Connections;
    std::atomic<bool> Stopping{false};
    std::atomic<std::uint64_t> CheckCount{0};
};

// The service on a thread of its own for the length of a benchmark.
class ServiceThread
{
public:
    ServiceThread() : Service(0), Thread([this] { Service.Serve(Clock::now() + std::chrono::hours(2), false); }) {}
    ~ServiceThread()
    {
        Service.Stop();
        Thread.join();
    }
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;
    BenchService& operator*() { return Service; }

private:
    BenchService Service;
    std::thread Thread;
};

// The configuration store of the process only ever grows and answers with the first pairs it
// got, so every benchmark of one process uses this one service.
BenchService& SharedService()
{
    static ServiceThread service;
    return *service;
}

class ScratchFolder
{
public:
    ScratchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tollmarsh-run-bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a temporary folder");
        Path = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::filesystem::path Path;
};

// Candidate i: a distinct address, a port that ends in 0 for every 10th one.
std::string Candidate(std::uint32_t i)
{
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255) + ":" + std::to_string(1000 + i % 50000);
}

std::uint32_t WriteCandidates(const std::filesystem::path& file, std::uint32_t count)
{
    std::ofstream out(file, std::ios::binary);
    std::uint32_t good = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        out << Candidate(i) << "\r\n";
        good += (1000 + i % 50000) % 10 == 0 ? 1 : 0;
    }
    return good;
}

std::string ArgValue(const std::vector<std::string>& args, const std::string& name, const std::string& fallback)
{
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return fallback;
}

std::vector<int> ParseList(const std::string& text)
{
    std::vector<int> values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ','))
        values.push_back(std::atoi(item.c_str()));
    return values;
}

long PeakRssKib()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::size_t CountLines(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::size_t lines = 0;
    std::string line;
    while (std::getline(in, line))
        ++lines;
    return lines;
}

struct LatencyFigures
{
    double Mean = 0;
    double Median = 0;
    double P99 = 0;
    double Max = 0;
};

// Times of one check as a check worker makes it, one after the other (gProxySettings filled by
// a run before), in seconds.
LatencyFigures CheckLatency(int requests)
{
    // A check worker keeps its connection to the service from one check to the next.
    const MTInternetKeepAlive keepAlive;
    MTProxyTest test;
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(requests));
    for (int i = 0; i < requests; ++i) {
        std::int32_t status = 0;
        const auto start = Clock::now();
        test.TestProxy(Candidate(static_cast<std::uint32_t>(i)), status);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (status != 0)
            throw std::runtime_error("the service did not answer a latency probe");
    }
    LatencyFigures figures;
    for (const double time : times)
        figures.Mean += time / requests;
    std::sort(times.begin(), times.end());
    figures.Median = times[times.size() / 2];
    figures.P99 = times[times.size() * 99 / 100];
    figures.Max = times.back();
    return figures;
}

// One whole run through the command line's own code; its wall time in seconds.
double TimedRun(const std::filesystem::path& candidates, const std::filesystem::path& destination, int workers)
{
    MTCliOptions options;
    options.Sources = {candidates.string()};
    options.Output = destination.string();
    options.Threads = workers;
    options.Quiet = true;
    std::ostringstream messages;
    MTStopSignals signals;
    const auto start = Clock::now();
    const int code = RunChecks(options, messages, false, signals);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != 0)
        throw std::runtime_error("the run ended with code " + std::to_string(code) + ": " + messages.str());
    return seconds;
}

} // namespace

TOLLMARSH_BENCH(run_checks)
{
    const bool sanity = IsSanity(args);
    const auto candidates = static_cast<std::uint32_t>(
        std::stoul(ArgValue(args, "--candidates", sanity ? "200" : "100000")));
    const std::vector<int> workerCounts = ParseList(ArgValue(args, "--workers", "3,32,256"));
    const int externalPort = std::atoi(ArgValue(args, "--port", "0").c_str());
    try {
        const MTInternetLibrary internet;
        const int port = externalPort > 0 ? externalPort : SharedService().Port();
        gProxyListPut.Mirrors = {"http://127.0.0.1:" + std::to_string(port) + "/tollmarsh.cfg"};
        ScratchFolder folder;
        const std::filesystem::path warmUp = folder.Path / "warm-up.txt";
        const std::filesystem::path list = folder.Path / "candidates.txt";
        const std::filesystem::path destination = folder.Path / "good.txt";
        WriteCandidates(warmUp, 30);
        const std::uint32_t good = WriteCandidates(list, candidates);

        // The warm-up run also fills the test settings that the latency probe uses.
        TimedRun(warmUp, destination, 1);
        const double latency = CheckLatency(sanity ? 30 : 300).Mean;
        std::printf("run_checks: candidates=%u good=%u check_latency_ms=%.3f\n", candidates, good, latency * 1000);
        int failures = 0;
        for (const int workers : workerCounts) {
            const double seconds = TimedRun(list, destination, workers);
            const std::size_t written = CountLines(destination);
            const double rate = candidates / seconds;
            const double ideal = workers / latency;
            std::printf("run_checks: workers=%d seconds=%.3f checks_per_s=%.0f ideal_per_s=%.0f ratio_to_ideal=%.3f "
                        "good_lines=%zu\n",
                        workers, seconds, rate, ideal, rate / ideal, written);
            std::fflush(stdout);
            if (written != good) {
                std::printf("run_checks: expected %u good lines\n", good);
                ++failures;
            }
        }
        std::printf("run_checks: peak_rss_kib=%ld\n", PeakRssKib());
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::printf("run_checks: %s\n", e.what());
        return 1;
    }
}

TOLLMARSH_BENCH(fake_service)
{
    const bool sanity = IsSanity(args);
    const int port = std::atoi(ArgValue(args, "--port", "0").c_str());
    const int maxSeconds = sanity ? 1 : std::atoi(ArgValue(args, "--max-seconds", "1800").c_str());
    try {
        BenchService service(port, ArgValue(args, "--name", "127.0.0.1"));
        struct sigaction action{};
        action.sa_handler = &OnServiceStop;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        std::printf("listening 127.0.0.1:%d\n", service.Port());
        std::fflush(stdout);
        if (sanity) {
            // Stops at once: the sanity pass of run_checks serves through the same class.
            service.Stop();
        }
        service.Serve(Clock::now() + std::chrono::seconds(std::clamp(maxSeconds, 1, 7200)), true);
        std::printf("served checks=%llu\n", static_cast<unsigned long long>(service.Checks()));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_service: %s\n", e.what());
        return 1;
    }
}

TOLLMARSH_BENCH(check_latency)
{
    const bool sanity = IsSanity(args);
    const int requests = sanity ? 20 : std::max(1, std::atoi(ArgValue(args, "--requests", "300").c_str()));
    try {
        const MTInternetLibrary internet;
        const int externalPort = std::atoi(ArgValue(args, "--port", "0").c_str());
        const int port = externalPort > 0 ? externalPort : SharedService().Port();
        gProxyListPut.Mirrors = {"http://127.0.0.1:" + std::to_string(port) + "/tollmarsh.cfg"};
        ScratchFolder folder;
        WriteCandidates(folder.Path / "warm-up.txt", 10);
        TimedRun(folder.Path / "warm-up.txt", folder.Path / "good.txt", 1);
        const LatencyFigures figures = CheckLatency(requests);
        std::printf("check_latency_ms=%.3f median_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", figures.Mean * 1000,
                    figures.Median * 1000, figures.P99 * 1000, figures.Max * 1000);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "check_latency: %s\n", e.what());
        return 1;
    }
}

} // namespace tollmarsh::bench
