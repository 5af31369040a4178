#pragma once

#include <functional>
#include <memory>

namespace boost::asio
{
class io_context;
}

namespace tollmarsh
{

/// Drives libcurl's multi interface on an Asio event loop: curl reports the descriptors it
/// wants watched and the timeout it wants (socket and timer callbacks), the loop waits for
/// them and calls curl_multi_socket_action. Descriptors stay curl's: they are watched while
/// curl wants them and released, never closed, when it lets them go. Used on the loop's
/// thread only. Transfers are easy handles (CURL*, passed as void* to keep curl out of this
/// header); the caller keeps owning them.
class MTCurlLoop
{
public:
    /// Called once when a transfer ends, with its CURLcode, after the handle has been
    /// taken out of the multi handle; it may free the handle and start new transfers.
    using Completion = std::function<void(int code)>;

    explicit MTCurlLoop(boost::asio::io_context& io);
    /// Takes every transfer still running out of the multi handle, without completions.
    ~MTCurlLoop();
    MTCurlLoop(const MTCurlLoop&) = delete;
    MTCurlLoop& operator=(const MTCurlLoop&) = delete;

    /// Starts a configured easy handle. Throws std::runtime_error when curl refuses it.
    /// A connect-only transfer (`keep`) stays in the multi handle after its completion, as
    /// curl needs for curl_easy_recv/curl_easy_send on it; the caller ends it with Cancel.
    void Start(void* easy, Completion done, bool keep = false);
    /// Stops a running transfer without calling its completion, or lets a kept one go;
    /// nothing for a handle the loop does not hold.
    void Cancel(void* easy);
    /// Transfers running now.
    std::size_t Running() const;

    /// `connected(easy)` is called, from inside curl (it must not call curl's multi
    /// functions), the first time a transfer's socket is to be watched for reading: its
    /// connection has been made and something is now awaited from the peer.
    void OnFirstRead(std::function<void(void* easy)> connected);

    /// Waits until descriptor `fd` (no longer curl's to watch, e.g. of a connect-only
    /// transfer that has ended) is readable (or writable when `forWrite`), or until
    /// `timeoutMs` pass; then calls `done(ready)` once, on the loop. The descriptor is
    /// released, never closed.
    void WaitSocket(int fd, bool forWrite, long timeoutMs, std::function<void(bool ready)> done);
    /// Ends the wait on `fd` without calling its `done`, releasing the descriptor; nothing
    /// when there is none. Call it before the descriptor's transfer is freed.
    void CancelWait(int fd);

    /// The loop everything runs on.
    boost::asio::io_context& Context() const;

private:
    struct Impl;
    std::unique_ptr<Impl> Self;
};

} // namespace tollmarsh
