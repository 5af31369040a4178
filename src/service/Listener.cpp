/*
 * Bounds the open connections with a counter shared by every loop, and runs an accept loop that
 * re-arms itself after each connection. The loop hands each socket to its taker and, after a
 * failed accept, waits on a timer whose pause doubles each time.
 */
#include "service/Listener.h"

#include <algorithm>

namespace tollmarsh
{

namespace
{

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{1000};

} // namespace

bool MTConnectionBound::TryOpen()
{
    const int limit = Limit;
    // The count goes up before the compare, so two loops racing for the last place cannot both
    // pass. With limit 2 and Open at 1, the first makes 2 and passes; the second makes 3, fails
    // and undoes it. With no bound the count still rises, so Close stays paired.
    if (++Open <= limit || limit <= 0)
        return true;
    --Open;
    return false;
}

MTAcceptor::MTAcceptor(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& at)
    : Acceptor(io), Pause(io), Backoff(kFirstPause)
{
    Acceptor.open(at.protocol());
    Acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    Acceptor.bind(at);
    Acceptor.listen(boost::asio::socket_base::max_listen_connections);
}

void MTAcceptor::Start(Next next, Take take, Failed failed)
{
    NextContext = std::move(next);
    TakeSocket = std::move(take);
    OnFailure = std::move(failed);
    AcceptOne();
}

void MTAcceptor::AcceptOne()
{
    // NextContext is called for every accept, so each socket is made on the loop chosen for it.
    Acceptor.async_accept(NextContext(), [this](const boost::system::error_code& ec, Socket socket) {
        // An aborted accept means the acceptor was closed, and not re-arming ends the loop.
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (ec)
        {
            OnFailure(ec, Backoff);
            Pause.expires_after(Backoff);
            // Pauses run 100, 200, 400, 800, 1000, 1000 ms; one successful accept resets them to
            // 100.
            Backoff = std::min(Backoff * 2, kLongestPause);
            Pause.async_wait([this](const boost::system::error_code& e) {
                if (!e)
                    AcceptOne();
            });
            return;
        }
        Backoff = kFirstPause;
        TakeSocket(std::move(socket));
        AcceptOne();
    });
}

} // namespace tollmarsh
