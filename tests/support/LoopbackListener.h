#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

namespace tollmarsh::test
{

/// How a LoopbackListener treats the connections made to it.
enum class ListenerKind
{
    /// Accepts every connection and never sends a byte nor closes it: a dead proxy that keeps
    /// its clients waiting.
    Silent,
    /// Answers the first bytes of every connection, whatever they are (a proxy request, a
    /// tunnel request, a SOCKS greeting), with a fixed "200 OK" page, then closes it: a
    /// proxy that fakes success.
    CannedPage,
    /// Holds the port without listening: every connection is refused.
    Refusing,
};

/// A TCP port on a loopback address that behaves as a kind of broken proxy. Connections are
/// served on the listener's own thread; the destructor closes every connection and joins it.
class LoopbackListener
{
public:
    /// Binds a free port on `address`; throws std::runtime_error when it cannot.
    explicit LoopbackListener(ListenerKind kind, const std::string& address = "127.0.0.1");
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int Port() const { return BoundPort; }
    /// "<address>:<port>", the form of a proxy line.
    std::string Address() const;
    /// How many connections were accepted so far. Any thread.
    std::size_t ConnectionCount() const { return Accepted.load(); }

    /// The page a CannedPage listener answers with.
    static std::string_view CannedAnswer();

private:
    void Serve();

    ListenerKind Kind;
    std::string Host;
    int Socket = -1;
    int BoundPort = -1;
    std::atomic<bool> Stopping = false;
    std::atomic<std::size_t> Accepted = 0;
    std::thread Worker;
};

} // namespace tollmarsh::test
