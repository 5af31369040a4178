#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>

namespace tollmarsh
{

/// How many connections of one kind may be open at once, counted by every loop.
class MTConnectionBound
{
public:
    /// `limit` 0: no bound.
    explicit MTConnectionBound(int limit = 0) : Limit(limit) {}
    void SetLimit(int limit) { Limit = limit; }
    /// Takes a place; false when all are taken.
    bool TryOpen();
    /// Gives back a place TryOpen took.
    void Close() { --Open; }
    int OpenNow() const { return Open; }

private:
    std::atomic<int> Limit;
    std::atomic<int> Open{0};
};

/// One listening socket. It only accepts: each connection is handed to `take`, which decides
/// what becomes of it. An accept that fails (out of descriptors or memory) leaves the next
/// connection waiting in the kernel's backlog while the listener pauses, 100 ms at first and
/// twice as long each time it fails again, up to a second; the pause is reported to `failed`.
/// Lives on one io_context (the first loop's); its handlers run there.
class MTAcceptor
{
public:
    using Socket = boost::asio::ip::tcp::socket;
    using Take = std::function<void(Socket)>;
    using Failed = std::function<void(const boost::system::error_code&, std::chrono::milliseconds pause)>;
    /// Where the next connection's socket is made (the loop it will run on).
    using Next = std::function<boost::asio::io_context&()>;

    /// Binds `at` (address reuse on) and listens; throws boost::system::system_error.
    MTAcceptor(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& at);
    MTAcceptor(const MTAcceptor&) = delete;
    MTAcceptor& operator=(const MTAcceptor&) = delete;

    boost::asio::ip::tcp::endpoint Bound() const { return Acceptor.local_endpoint(); }

    /// Accepts until the listener is destroyed or its context stopped.
    void Start(Next next, Take take, Failed failed);

private:
    void AcceptOne();

    boost::asio::ip::tcp::acceptor Acceptor;
    boost::asio::steady_timer Pause;
    std::chrono::milliseconds Backoff;
    Next NextContext;
    Take TakeSocket;
    Failed OnFailure;
};

} // namespace tollmarsh
