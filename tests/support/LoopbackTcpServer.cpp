/*
 * Runs a loopback TCP server whose single worker thread accepts connections and passes each open
 * socket to the test's handler, plus small blocking helpers that handlers use on those sockets.
 * The constructor binds, records the port and only then starts the thread; the destructor raises
 * the stop flag, joins and closes the listening socket. The accept loop polls with a short timeout
 * so it sees the stop flag, and counts connections atomically so other threads can read the count.
 */
#include "support/LoopbackTcpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tollmarsh::test
{

namespace
{

// How often the accept loop looks at the stop flag.
constexpr int kAcceptPollMs = 20;
// Caps how much ReadRequestHead collects; the cap is checked before each read, so the result can
// overshoot it by up to one buffer (1023 bytes).
constexpr std::size_t kMaxHead = 64 * 1024;

// Closes the accepted socket when Serve's loop iteration ends, so the handler never has to close
// it.
struct SocketCloser
{
    int Fd;
    ~SocketCloser()
    {
        if (Fd >= 0)
            close(Fd);
    }
};

// Milliseconds left until `deadline`, at least 0, for poll().
int MsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // A past deadline gives 0, which makes poll() return at once instead of blocking.
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

LoopbackTcpServer::LoopbackTcpServer(Handler handler) : OnConnection(std::move(handler))
{
    // SOCK_CLOEXEC keeps the socket out of child processes started by the test.
    ListenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ListenSocket < 0)
        throw std::runtime_error("cannot create a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(ListenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(ListenSocket, 16) != 0 ||
        getsockname(ListenSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        close(ListenSocket);
        throw std::runtime_error("cannot listen on loopback");
    }
    BoundPort = ntohs(address.sin_port);
    // Started last, so Serve only runs once ListenSocket and BoundPort are set.
    Worker = std::thread([this] { Serve(); });
}

LoopbackTcpServer::~LoopbackTcpServer()
{
    // Serve sees the flag within kAcceptPollMs, but join waits for a running handler to return
    // first.
    Stopping = true;
    Worker.join();
    // Closed after the join so the worker never polls a closed descriptor.
    close(ListenSocket);
}

std::string LoopbackTcpServer::Url(std::string_view pathAndQuery) const
{
    return "http://127.0.0.1:" + std::to_string(BoundPort) + std::string(pathAndQuery);
}

void LoopbackTcpServer::Serve()
{
    while (!Stopping)
    {
        pollfd waiting{ListenSocket, POLLIN, 0};
        // A timeout or error just loops back to check Stopping again.
        if (poll(&waiting, 1, kAcceptPollMs) <= 0)
            continue;
        const SocketCloser connection{accept4(ListenSocket, nullptr, nullptr, SOCK_CLOEXEC)};
        if (connection.Fd < 0)
            continue;
        // Counted before the handler runs, so ConnectionCount already includes a connection still
        // being served.
        const std::size_t index = Accepted.fetch_add(1);
        OnConnection(connection.Fd, index);
    }
}

std::string ReadRequestHead(int socket, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string head;
    char buffer[1024];
    // Byte by byte would be simpler but slow; reading past the head is harmless for a GET.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead)
    {
        pollfd waiting{socket, POLLIN, 0};
        // A timeout (0) or error ends the read with whatever arrived.
        if (poll(&waiting, 1, MsLeft(deadline)) <= 0)
            break;
        const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
}

bool SendAll(int socket, std::string_view bytes)
{
    while (!bytes.empty())
    {
        // MSG_NOSIGNAL makes a vanished peer return an error instead of raising SIGPIPE.
        const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool WaitForPeerClose(int socket, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[1024];
    for (;;)
    {
        pollfd waiting{socket, POLLIN, 0};
        if (poll(&waiting, 1, MsLeft(deadline)) <= 0)
            return false;
        const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
        // Zero means an orderly close; an error is also treated as the peer being gone.
        if (got <= 0)
            return true;
    }
}

std::string HttpAnswer(std::string_view status, std::string_view body)
{
    std::string answer = "HTTP/1.1 ";
    answer += status;
    // The length comes from the body itself, e.g. body "ok" gives "Content-Length: 2".
    answer += "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n";
    answer += body;
    return answer;
}

} // namespace tollmarsh::test
