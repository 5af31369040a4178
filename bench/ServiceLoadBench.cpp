// Load tools for the checking service's benchmarks (bench/service_inflight.sh,
// bench/service_throughput.sh):
//
//   tollmarsh-bench silent_listener [--address A] [--max-seconds S]
//   tollmarsh-bench check_load --urls FILE --parallel N [--request-timeout-ms T]
//                              [--marker TEXT] [--class-marker TEXT]
//
// silent_listener accepts every connection on A (default 127.0.0.1) at a free port and never
// sends a byte: a proxy that never answers. It prints "listening A:<port>" once it accepts
// connections and ends on SIGINT/SIGTERM or after S seconds (default 600). Connections are
// closed when their peer closes them.
//
// check_load fetches every URL of FILE (one a line) with libcurl's multi interface, N at a
// time (event-driven: epoll and curl_multi_socket_action), each on a connection of its own
// kept for the next URL, never through a proxy. It
// prints one line of key=value figures: requests, seconds, per_s, marked (answers holding
// the marker, default the testing marker), classed (answers holding --class-marker), failed
// (no answer within T, default 60000 ms), statuses other than 200 (not_ok), and the latency
// of the answers in ms (p50, p99, max). Exit status 0 when every request got an answer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Bench.h"

namespace tollmarsh::bench
{
namespace
{

using Clock = std::chrono::steady_clock;

std::atomic<bool> gListenerStop{false};

extern "C" void OnListenerStop(int)
{
    gListenerStop.store(true);
}

// Accepts on a free port of `address` and holds every connection without a word until the
// peer closes it, `stop` is set or `until` passes.
class SilentListener
{
public:
    explicit SilentListener(const std::string& address)
        : Listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
          Epoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        socklen_t length = sizeof bound;
        if (Listener < 0 || Epoll < 0 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
            ::bind(Listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
            ::listen(Listener, 65535) != 0 ||
            ::getsockname(Listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        {
            Close();
            throw std::runtime_error("cannot listen on " + address);
        }
        BoundPort = ntohs(bound.sin_port);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = Listener;
        ::epoll_ctl(Epoll, EPOLL_CTL_ADD, Listener, &event);
    }
    ~SilentListener() { Close(); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int Port() const { return BoundPort; }
    std::size_t Peak() const { return PeakOpen; }

    void Serve(const std::atomic<bool>& stop, Clock::time_point until)
    {
        std::vector<epoll_event> events(256);
        while (!stop.load() && Clock::now() < until)
        {
            const int count = ::epoll_wait(Epoll, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < count; ++i)
            {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == Listener)
                {
                    for (;;)
                    {
                        const int connection = ::accept4(Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (connection < 0)
                            break;
                        epoll_event event{};
                        event.events = EPOLLRDHUP;
                        event.data.fd = connection;
                        ::epoll_ctl(Epoll, EPOLL_CTL_ADD, connection, &event);
                        Open.push_back(connection);
                        PeakOpen = std::max(PeakOpen, Open.size() - Closed);
                    }
                }
                else
                {
                    // The peer gave up: what it may have sent is dropped with the connection.
                    ::epoll_ctl(Epoll, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    std::replace(Open.begin(), Open.end(), fd, -1);
                    ++Closed;
                }
            }
            if (Closed > 4096)
            {
                Open.erase(std::remove(Open.begin(), Open.end(), -1), Open.end());
                Closed = 0;
            }
        }
    }

private:
    void Close()
    {
        for (const int fd : Open)
            if (fd >= 0)
                ::close(fd);
        Open.clear();
        if (Listener >= 0)
            ::close(Listener);
        if (Epoll >= 0)
            ::close(Epoll);
        Listener = Epoll = -1;
    }

    int Listener;
    int Epoll;
    int BoundPort = -1;
    std::vector<int> Open;
    std::size_t Closed = 0;
    std::size_t PeakOpen = 0;
};

struct Transfer
{
    CURL* Handle = nullptr;
    std::string Body;
    Clock::time_point Started;
};

std::size_t KeepBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* body = static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    // A check answer is a short page; more than this is not looked at.
    if (body->size() < 64 * 1024)
        body->append(data, std::min(bytes, 64 * 1024 - body->size()));
    return bytes;
}

struct LoadFigures
{
    std::size_t Requests = 0, Marked = 0, Classed = 0, Failed = 0, NotOk = 0;
    double Seconds = 0;
    std::vector<double> LatencyMs;
};

// The sockets and the timer libcurl asks to be watched, on an epoll set: each wake-up costs
// only the transfers that have something to do, also with thousands in flight.
struct EventLoop
{
    int Epoll = -1;
    long TimerMs = -1;
    Clock::time_point TimerSet;
};

int WatchSocket(CURL*, curl_socket_t socket, int what, void* user, void*)
{
    auto* loop = static_cast<EventLoop*>(user);
    if (what == CURL_POLL_REMOVE)
    {
        ::epoll_ctl(loop->Epoll, EPOLL_CTL_DEL, socket, nullptr);
        return 0;
    }
    epoll_event event{};
    event.data.fd = socket;
    event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    // A socket seen before is changed, a new one added.
    if (::epoll_ctl(loop->Epoll, EPOLL_CTL_MOD, socket, &event) != 0)
        ::epoll_ctl(loop->Epoll, EPOLL_CTL_ADD, socket, &event);
    return 0;
}

int SetTimer(CURLM*, long timeoutMs, void* user)
{
    auto* loop = static_cast<EventLoop*>(user);
    loop->TimerMs = timeoutMs;
    loop->TimerSet = Clock::now();
    return 0;
}

LoadFigures RunLoad(const std::vector<std::string>& urls, std::size_t parallel, long requestTimeoutMs,
                    const std::string& marker, const std::string& classMarker)
{
    LoadFigures figures;
    CURLM* multi = curl_multi_init();
    EventLoop loop;
    loop.Epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (!multi || loop.Epoll < 0)
        throw std::runtime_error("cannot set up the load generator");
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(parallel));
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &WatchSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &loop);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &SetTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &loop);
    std::vector<Transfer> transfers(std::min(parallel, urls.size()));
    std::vector<Transfer*> idle;
    for (Transfer& transfer : transfers)
    {
        transfer.Handle = curl_easy_init();
        if (!transfer.Handle)
            throw std::runtime_error("curl_easy_init failed");
        curl_easy_setopt(transfer.Handle, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(transfer.Handle, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(transfer.Handle, CURLOPT_WRITEFUNCTION, &KeepBody);
        curl_easy_setopt(transfer.Handle, CURLOPT_WRITEDATA, &transfer.Body);
        curl_easy_setopt(transfer.Handle, CURLOPT_TIMEOUT_MS, requestTimeoutMs);
        curl_easy_setopt(transfer.Handle, CURLOPT_NOSIGNAL, 1L);
        idle.push_back(&transfer);
    }
    const auto started = Clock::now();
    std::size_t next = 0, running = 0;
    std::vector<epoll_event> events(1024);
    for (;;)
    {
        while (!idle.empty() && next < urls.size())
        {
            Transfer* transfer = idle.back();
            idle.pop_back();
            transfer->Body.clear();
            curl_easy_setopt(transfer->Handle, CURLOPT_URL, urls[next++].c_str());
            transfer->Started = Clock::now();
            curl_multi_add_handle(multi, transfer->Handle);
            ++running;
        }
        if (running == 0)
            break;
        int waitMs = 100;
        if (loop.TimerMs >= 0)
        {
            const auto left = loop.TimerMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 Clock::now() - loop.TimerSet).count();
            waitMs = static_cast<int>(std::clamp<long long>(left, 0, 100));
        }
        const int count = ::epoll_wait(loop.Epoll, events.data(), static_cast<int>(events.size()), waitMs);
        int stillRunning = 0;
        for (int i = 0; i < count; ++i)
        {
            const epoll_event& event = events[static_cast<std::size_t>(i)];
            const int flags = (event.events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                              (event.events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                              (event.events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
            curl_multi_socket_action(multi, event.data.fd, flags, &stillRunning);
        }
        if (loop.TimerMs >= 0 &&
            Clock::now() - loop.TimerSet >= std::chrono::milliseconds(loop.TimerMs))
        {
            loop.TimerMs = -1;
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued))
        {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            const CURLcode result = message->data.result;
            curl_multi_remove_handle(multi, transfer->Handle);
            --running;
            ++figures.Requests;
            if (result != CURLE_OK)
                ++figures.Failed;
            else
            {
                long status = 0;
                curl_easy_getinfo(transfer->Handle, CURLINFO_RESPONSE_CODE, &status);
                if (status != 200)
                    ++figures.NotOk;
                if (transfer->Body.find(marker) != std::string::npos)
                    ++figures.Marked;
                if (!classMarker.empty() && transfer->Body.find(classMarker) != std::string::npos)
                    ++figures.Classed;
                figures.LatencyMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - transfer->Started).count());
            }
            idle.push_back(transfer);
        }
    }
    figures.Seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (Transfer& transfer : transfers)
        curl_easy_cleanup(transfer.Handle);
    curl_multi_cleanup(multi);
    ::close(loop.Epoll);
    std::sort(figures.LatencyMs.begin(), figures.LatencyMs.end());
    return figures;
}

double Percentile(const std::vector<double>& sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

void PrintFigures(const LoadFigures& f)
{
    std::printf("requests=%zu seconds=%.3f per_s=%.1f marked=%zu classed=%zu failed=%zu not_ok=%zu "
                "p50_ms=%.1f p99_ms=%.1f max_ms=%.1f\n",
                f.Requests, f.Seconds, f.Seconds > 0 ? static_cast<double>(f.Requests) / f.Seconds : 0.0, f.Marked,
                f.Classed, f.Failed, f.NotOk, Percentile(f.LatencyMs, 0.5), Percentile(f.LatencyMs, 0.99),
                f.LatencyMs.empty() ? 0.0 : f.LatencyMs.back());
    std::fflush(stdout);
}

} // namespace
} // namespace tollmarsh::bench

using namespace tollmarsh::bench;

TOLLMARSH_BENCH(silent_listener)
{
    const bool sanity = IsSanity(args);
    const std::string address = tollmarsh::bench::Option(args, "--address", "127.0.0.1");
    const int maxSeconds =
        sanity ? 1 : std::atoi(tollmarsh::bench::Option(args, "--max-seconds", "600").c_str());
    try
    {
        SilentListener listener(address);
        struct sigaction action{};
        action.sa_handler = &OnListenerStop;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        std::printf("listening %s:%d\n", address.c_str(), listener.Port());
        std::fflush(stdout);
        if (sanity)
        {
            // One client is accepted and gets nothing until it gives up.
            std::atomic<bool> stop{false};
            std::thread serving([&] { listener.Serve(stop, Clock::now() + std::chrono::seconds(5)); });
            const LoadFigures figures =
                RunLoad({"http://" + address + ":" + std::to_string(listener.Port()) + "/"}, 1, 200,
                        "never", "");
            stop = true;
            serving.join();
            return figures.Failed == 1 && listener.Peak() == 1 ? 0 : 1;
        }
        listener.Serve(gListenerStop, Clock::now() + std::chrono::seconds(std::clamp(maxSeconds, 1, 7200)));
        std::printf("peak_connections=%zu\n", listener.Peak());
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "silent_listener: %s\n", e.what());
        return 1;
    }
}

TOLLMARSH_BENCH(check_load)
{
    if (IsSanity(args))
        return 0; // exercised by silent_listener's sanity pass
    const std::string file = tollmarsh::bench::Option(args, "--urls", "");
    const long parallel = std::atol(tollmarsh::bench::Option(args, "--parallel", "64").c_str());
    const long timeoutMs = std::atol(tollmarsh::bench::Option(args, "--request-timeout-ms", "60000").c_str());
    std::vector<std::string> urls;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            urls.push_back(line);
    if (urls.empty() || parallel < 1)
    {
        std::fprintf(stderr, "check_load: give --urls FILE (one URL a line) and --parallel N\n");
        return 2;
    }
    try
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const LoadFigures figures =
            RunLoad(urls, static_cast<std::size_t>(parallel), timeoutMs,
                    tollmarsh::bench::Option(args, "--marker", "Brannoch: testing proxy"),
                    tollmarsh::bench::Option(args, "--class-marker", ""));
        curl_global_cleanup();
        PrintFigures(figures);
        return figures.Failed == 0 ? 0 : 1;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "check_load: %s\n", e.what());
        return 1;
    }
}
