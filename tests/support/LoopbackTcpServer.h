#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tollmarsh::test
{

/// A TCP server on 127.0.0.1 that hands every accepted connection to a handler of the test,
/// which reads and writes raw bytes: for answers an HTTP server library would not give (a
/// connection closed without an answer, a stalled or cut-off body). Connections are served one
/// at a time, in order, on the server's own thread; the socket is closed when the handler
/// returns. Destruction stops accepting and joins the thread, so a handler must end by itself
/// (see WaitForPeerClose).
class LoopbackTcpServer
{
public:
    /// Called with the connected socket and the connection's index, counted from 0.
    using Handler = std::function<void(int socket, std::size_t index)>;

    /// Binds, listens and starts serving; throws std::runtime_error when it cannot.
    explicit LoopbackTcpServer(Handler handler);
    ~LoopbackTcpServer();
    LoopbackTcpServer(const LoopbackTcpServer&) = delete;
    LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

    int Port() const { return BoundPort; }
    /// "http://127.0.0.1:<port>" followed by `pathAndQuery`.
    std::string Url(std::string_view pathAndQuery = "/") const;
    /// How many connections were accepted so far. Any thread.
    std::size_t ConnectionCount() const { return Accepted.load(); }

private:
    void Serve();

    Handler OnConnection;
    int ListenSocket = -1;
    int BoundPort = -1;
    std::atomic<bool> Stopping = false;
    std::atomic<std::size_t> Accepted = 0;
    std::thread Worker;
};

/// Reads an HTTP request head (up to and including the empty line) from `socket`; what was
/// read when the peer closes, an error occurs or `limit` passes. At most 64 KiB.
std::string ReadRequestHead(int socket, std::chrono::milliseconds limit = std::chrono::seconds(5));

/// Writes all of `bytes` to `socket`; false when the peer is gone.
bool SendAll(int socket, std::string_view bytes);

/// Waits until the peer closes the connection (or `limit` passes), discarding what it sends;
/// true when it closed. For a handler that must hold a connection open until the client
/// gives up.
bool WaitForPeerClose(int socket, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// A complete HTTP/1.1 answer with the given status line tail ("200 OK"), body and a
/// Content-Length, closing the connection.
std::string HttpAnswer(std::string_view status, std::string_view body);

} // namespace tollmarsh::test
