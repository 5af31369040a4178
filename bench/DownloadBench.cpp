// download: the page download (1000-byte block reads over the Internet layer) on bodies of
// growing size from a loopback server, as time per byte against the smallest body. A read
// path that copied or moved its pending bytes per block would show a ratio growing with size.
//   tollmarsh-bench download [MB...]      (default 1 8 32)

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Bench.h"
#include "net/InternetRoutine.h"
#include "platform/Internet.h"

namespace
{

// Answers every connection on 127.0.0.1 with the same body, until destroyed.
class BodyServer
{
public:
    // Port 0 stays in sin_port from the value-initialised address, so bind takes a free port and
    // getsockname reads it back. The worker starts only after Port is known, and any failed step
    // throws before a thread exists.
    explicit BodyServer(std::string body) : Body(std::move(body))
    {
        Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (Listen < 0 || bind(Listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(Listen, 4) != 0 ||
            getsockname(Listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        Port = ntohs(address.sin_port);
        Worker = std::thread([this] { Serve(); });
    }
    // Serve rechecks Stopping after each poll of at most 20 ms, so join returns soon after; the
    // listening socket is closed only after join, so the worker never polls a closed descriptor.
    ~BodyServer()
    {
        Stopping = true;
        Worker.join();
        close(Listen);
    }
    BodyServer(const BodyServer&) = delete;
    BodyServer& operator=(const BodyServer&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port) + "/"; }

private:
    // The head is built once, from the body's length. Each connection gets one recv, whose request
    // is ignored, then head and body, then close; "Connection: close" and the close end each
    // response.
    void Serve()
    {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        while (!Stopping)
        {
            pollfd waiting{Listen, POLLIN, 0};
            // A timeout or a poll error just loops back, to re-read Stopping.
            if (poll(&waiting, 1, 20) <= 0)
                continue;
            const int connection = accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            char request[4096];
            [[maybe_unused]] const ssize_t ignored = recv(connection, request, sizeof request, 0);
            for (const std::string* part : {&head, static_cast<const std::string*>(&Body)})
            {
                std::size_t sent = 0;
                while (sent < part->size())
                {
                    // send may take only part of the rest, so this loops on the offset;
                    // MSG_NOSIGNAL turns a client that has gone away into an error instead of
                    // SIGPIPE.
                    const ssize_t n =
                        send(connection, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
                    // On an error the rest of this part is dropped, and the client gets a short
                    // body.
                    if (n <= 0)
                        break;
                    sent += static_cast<std::size_t>(n);
                }
            }
            close(connection);
        }
    }

    std::string Body;
    int Listen = -1;
    int Port = 0;
    std::atomic<bool> Stopping = false;
    std::thread Worker;
};

// Byte i is i*31 mod 251, e.g. i=9 gives 279-251=28. 1000 mod 251 is 247, so a 1000-byte block
// lost or repeated shifts every later byte off the pattern and the comparison fails.
std::string Pattern(std::size_t length)
{
    std::string body(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        body[i] = static_cast<char>(i * 31 % 251);
    return body;
}

} // namespace

TOLLMARSH_BENCH(download)
{
    using namespace tollmarsh;
    std::vector<std::size_t> megabytes;
    const bool sanity = bench::IsSanity(args);
    // With sanity the first argument is skipped; the rest are sizes in MB, and std::stoul throws
    // on text that is not a number.
    for (std::size_t i = sanity ? 1 : 0; i < args.size(); ++i)
        megabytes.push_back(static_cast<std::size_t>(std::stoul(args[i])));
    if (megabytes.empty())
        megabytes = {1, 8, 32};
    const int repeats = sanity ? 1 : 3;

    MTInternetRoutine routine;
    double baseNsPerByte = 0;
    for (const std::size_t mb : megabytes)
    {
        // 8 MB gives 8<<20 = 8388608 bytes; sanity always uses 65536.
        const std::size_t length = sanity ? 65536 : mb << 20;
        const std::string expected = Pattern(length);
        BodyServer server(expected);
        double best = 1e300;
        for (int r = 0; r < repeats; ++r)
        {
            const auto started = std::chrono::steady_clock::now();
            const std::string body = routine.GetUrlEx(server.Url(), INTERNET_OPEN_TYPE_DIRECT);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
            if (body != expected)
            {
                std::printf("download: body of %zu bytes came back wrong (%zu bytes)\n", length, body.size());
                return 1;
            }
            best = std::min(best, elapsed.count());
        }
        // Only the fastest of the repeats counts. For example, 1048576 bytes in 0.01 s give
        // 1e7/1048576, about 9.54 ns/byte.
        const double nsPerByte = best * 1e9 / static_cast<double>(length);
        // The first size is the base, so its ratio prints as 1.00 and later sizes are set against
        // it.
        if (baseNsPerByte == 0)
            baseNsPerByte = nsPerByte;
        std::printf("download %9zu bytes: %8.1f ms  %7.1f MB/s  %.2f ns/byte  ratio %.2f\n", length,
                    best * 1e3, static_cast<double>(length) / best / 1e6, nsPerByte,
                    nsPerByte / baseNsPerByte);
        if (sanity)
            break;
    }
    return 0;
}
