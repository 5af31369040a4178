/*
 * Opens a TCP socket on a loopback address at a port the system picks and, unless the kind is
 * Refusing, serves it on a worker thread that polls the listening socket and every accepted
 * connection together. The constructor starts the worker only after the port is known; the
 * destructor sets the atomic stop flag, which the loop sees within one poll period, joins the
 * worker and then closes the listening socket. The worker closes the connections it still holds
 * when it leaves its loop.
 */
#include "support/LoopbackListener.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tollmarsh::test
{

namespace
{

// How often the serving loop looks at the stop flag.
constexpr int kPollMs = 20;

} // namespace

LoopbackListener::LoopbackListener(ListenerKind kind, const std::string& address) : Kind(kind), Host(address)
{
    Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Socket < 0)
        throw std::runtime_error("cannot create a socket");
    // sin_port stays zero, so the system chooses the port; getsockname reads it back into `bound`.
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    socklen_t length = sizeof bound;
    // The chain stops at the first failing step; a Refusing listener skips listen, so the port is
    // held but connections are refused.
    const bool ok = inet_pton(AF_INET, address.c_str(), &bound.sin_addr) == 1 &&
                    bind(Socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
                    (kind == ListenerKind::Refusing || listen(Socket, 512) == 0) &&
                    getsockname(Socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
    if (!ok)
    {
        close(Socket);
        throw std::runtime_error("cannot listen on " + address);
    }
    BoundPort = ntohs(bound.sin_port);
    // A Refusing listener accepts nothing, so it gets no worker.
    if (kind != ListenerKind::Refusing)
        Worker = std::thread([this] { Serve(); });
}

LoopbackListener::~LoopbackListener()
{
    Stopping = true;
    if (Worker.joinable())
        Worker.join();
    close(Socket);
}

std::string LoopbackListener::Address() const
{
    return Host + ":" + std::to_string(BoundPort);
}

std::string_view LoopbackListener::CannedAnswer()
{
    // Content-Length 46 is the byte count of the body, final newline included; it must change with
    // the body.
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 46\r\nConnection: close\r\n\r\n"
           "<html><body>Everything is fine.</body></html>\n";
}

void LoopbackListener::Serve()
{
    // Entry 0 is the listening socket, the others are open connections.
    std::vector<pollfd> watched{{Socket, POLLIN, 0}};
    while (!Stopping)
    {
        // A timeout or error skips the round; the 20 ms timeout bounds how late the stop flag is
        // noticed.
        if (poll(watched.data(), watched.size(), kPollMs) <= 0)
            continue;
        if (watched[0].revents & POLLIN)
        {
            const int connection = accept4(Socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
            {
                ++Accepted;
                // A silent listener watches nothing on its connections but their end.
                watched.push_back({connection, static_cast<short>(Kind == ListenerKind::Silent ? POLLRDHUP : POLLIN), 0});
            }
        }
        for (std::size_t i = 1; i < watched.size();)
        {
            pollfd& entry = watched[i];
            bool done = false;
            if (Kind == ListenerKind::CannedPage && (entry.revents & POLLIN))
            {
                char buffer[4096];
                // Any bytes at all are answered; a read of zero or an error ends the connection
                // without an answer.
                if (read(entry.fd, buffer, sizeof buffer) > 0)
                {
                    const std::string_view page = CannedAnswer();
                    // Small enough for any socket buffer: one write sends it all.
                    [[maybe_unused]] const auto sent = send(entry.fd, page.data(), page.size(), MSG_NOSIGNAL);
                }
                done = true;
            }
            else if (entry.revents & (POLLHUP | POLLERR | POLLRDHUP))
                done = true;
            if (done)
            {
                close(entry.fd);
                // The last entry moves into this slot and `i` is not advanced, so the moved entry
                // is checked in this same pass with its revents from this poll.
                entry = watched.back();
                watched.pop_back();
            }
            else
                ++i;
        }
    }
    // Connections still open when the loop stops are closed here; entry 0 is left for the
    // destructor.
    for (std::size_t i = 1; i < watched.size(); ++i)
        close(watched[i].fd);
}

} // namespace tollmarsh::test
