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
    void Start(void* easy, Completion done);
    /// Stops a running transfer without calling its completion; nothing when it is not running.
    void Cancel(void* easy);
    /// Transfers running now.
    std::size_t Running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> Self;
};

} // namespace tollmarsh
