#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

/// The Internet layer: blocking HTTP GET requests through the proxy the system is configured
/// with, in three steps that may each fail and be retried by the caller (open a session, open
/// a URL, read the next part of the body) and a close that is the destruction of the handle.
/// Network failures are never exceptions here: they are null handles and false results.
namespace tollmarsh
{

/// Access type: use the proxy the system is configured with for each URL (environment
/// variables, desktop settings, PAC where supported), or none when it says so.
inline constexpr std::int32_t INTERNET_OPEN_TYPE_PRECONFIG = 0;
/// Access type: connect to every server directly, whatever the system's settings are.
inline constexpr std::int32_t INTERNET_OPEN_TYPE_DIRECT = 1;

/// Request flags (a set of bits) of MTInternetSession::OpenUrl.
enum : std::uint32_t
{
    /// Fetch from the server, never from a local cache (the layer keeps none).
    INTERNET_FLAG_RELOAD = 1u << 0,
    /// Store nothing in a local cache (the layer keeps none).
    INTERNET_FLAG_NO_CACHE_WRITE = 1u << 1,
    /// Neither send nor store cookies; without it, cookies live for the one request (redirects).
    INTERNET_FLAG_NO_COOKIES = 1u << 2,
    /// Revalidate with the server (the layer always asks the server).
    INTERNET_FLAG_RESYNCHRONIZE = 1u << 3,
    /// Never ask the user anything (the layer never does).
    INTERNET_FLAG_NO_UI = 1u << 4,
    /// Send "Pragma: no-cache" so that proxies on the way fetch a fresh copy.
    INTERNET_FLAG_PRAGMA_NOCACHE = 1u << 5,
};

/// The flags every request of the system carries.
inline constexpr std::uint32_t kStandardRequestFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES |
    INTERNET_FLAG_RESYNCHRONIZE | INTERNET_FLAG_NO_UI | INTERNET_FLAG_PRAGMA_NOCACHE;

/// How long a connection may take to be established, in milliseconds.
inline constexpr long kInternetConnectTimeoutMs = 30000;
/// A transfer during which no byte arrives for this many seconds fails.
inline constexpr long kInternetStallTimeoutSeconds = 60;

/// Initialises the HTTP library for the process and releases it when destroyed. `main` holds
/// one for the program's life; the layer also keeps one of its own from its first use to the
/// end of the process, so a missing or extra instance does no harm. Any thread.
class MTInternetLibrary
{
public:
    MTInternetLibrary();
    ~MTInternetLibrary();
    MTInternetLibrary(const MTInternetLibrary&) = delete;
    MTInternetLibrary& operator=(const MTInternetLibrary&) = delete;

    /// Whether the library initialised; a failed one is not released.
    bool Ready() const { return Initialised; }

private:
    bool Initialised;
};

/// Keeps the calling thread's connections open between its requests while it lives: a request
/// that ends leaves its connection to the thread's next request for the same server through
/// the same proxy (or none), which then skips connecting. What a request sends does not depend
/// on it: each sets all of its options anew, a connection is only reused when the proxy chosen
/// for the new request is the same, cookies never carry over, and a new connection looks its
/// server's name up anew. A connection whose answer was not read to its end is closed, never
/// reused; one the server has closed is replaced (curl sends the request again on a new
/// connection when a kept one turns out dead before any answer). Destroying it closes the kept
/// connections. For threads that make many requests in a row (the check workers); without
/// one, every request closes its connection. Create and destroy it on the same thread; while
/// one lives on a thread, further ones on that thread have no effect of their own.
/// Example: `MTInternetKeepAlive keepAlive; while (...) test.TestProxy(...);`
class MTInternetKeepAlive
{
public:
    MTInternetKeepAlive();
    ~MTInternetKeepAlive();
    MTInternetKeepAlive(const MTInternetKeepAlive&) = delete;
    MTInternetKeepAlive& operator=(const MTInternetKeepAlive&) = delete;

    struct Kept;

private:
    std::unique_ptr<Kept> Handles;
};

/// Details of one request beyond its URL.
struct MTInternetRequestOptions
{
    /// Request flags (INTERNET_FLAG_…).
    std::uint32_t Flags = kStandardRequestFlags;
    /// The longest the whole request may last, in milliseconds; 0 sets no limit beyond the
    /// connect and stall limits above.
    std::int64_t TotalTimeoutMs = 0;
    /// Watched while a call waits for the network: once it is true, the call gives up within
    /// a few tens of milliseconds and fails. Not owned; may be null; must outlive the request.
    const std::atomic<bool>* Abort = nullptr;
};

class MTInternetRequest;

/// An open Internet handle: the agent name and proxy mode shared by the requests opened on
/// it. Owned by its creator; may be used by one thread at a time; a request opened on it may
/// outlive it.
class MTInternetSession
{
public:
    /// Opens a session for `accessType` (INTERNET_OPEN_TYPE_PRECONFIG or _DIRECT) sending
    /// `agent` as the User-Agent (none when empty). Null when the access type is unknown or
    /// the layer cannot be set up. Any thread.
    static std::unique_ptr<MTInternetSession> Open(const std::string& agent, std::int32_t accessType);

    ~MTInternetSession();
    MTInternetSession(const MTInternetSession&) = delete;
    MTInternetSession& operator=(const MTInternetSession&) = delete;

    /// Sends a GET request for `url` (http or https) and waits until its answer begins: the
    /// status line and headers have arrived and the body has started or is complete. Any HTTP
    /// status is an answer; redirects are followed; certificates are verified (against the
    /// system's store, or the PEM file CURL_CA_BUNDLE or SSL_CERT_FILE names). Null when no
    /// answer came (bad URL, no proxy for it, unreachable host, refused connection, proxy or
    /// TLS failure, time-out, abort). Blocks the calling thread.
    /// A proxy that asks for authentication gets the safest scheme it offers (Basic, Digest,
    /// NTLM, Negotiate) with the percent-decoded user name and password of the proxy address,
    /// or without them the user's Kerberos ticket; never a question to the user. Its final
    /// refusal (407) is an answer like any other. A refusal, an unreachable proxy and a
    /// certificate that fails verification are recorded (LastProxyFailure in ProxyFailure.h),
    /// naming the proxy by host and port only.
    std::unique_ptr<MTInternetRequest> OpenUrl(const std::string& url,
                                               const MTInternetRequestOptions& options = {}) const;

    /// The agent name given at opening.
    const std::string& Agent() const { return AgentName; }
    /// The access type given at opening.
    std::int32_t AccessType() const { return Access; }

private:
    MTInternetSession(std::string agent, std::int32_t accessType);

    std::string AgentName;
    std::int32_t Access;
};

/// An open URL: the answer of one GET request, read part by part. Owned by its creator; one
/// thread at a time; destroying it closes the connection (close never fails), unless the thread
/// destroying it is inside an MTInternetKeepAlive scope and the whole answer has arrived: the
/// connection is then kept for that thread's next request.
class MTInternetRequest
{
public:
    ~MTInternetRequest();
    MTInternetRequest(const MTInternetRequest&) = delete;
    MTInternetRequest& operator=(const MTInternetRequest&) = delete;

    /// Reads the next `size` bytes of the body into `buffer`, waiting until they have arrived;
    /// fewer only when the body ends first. True with `bytesRead` > 0 for body bytes, true
    /// with `bytesRead` 0 at the end of the body; false (and `bytesRead` 0) when the transfer
    /// failed, timed out or was aborted before the end, and when `size` is 0. Bytes that
    /// arrived before a failure are delivered first. They are passed on exactly as received.
    bool Read(char* buffer, std::size_t size, std::size_t& bytesRead);

    /// The HTTP status of the answer (of the last one, after redirects); 0 before it is known.
    long StatusCode() const;

    /// The value of the answer's header `name` (any letter case; the last one when it came
    /// several times), the empty text when the answer has none or it is not known yet.
    std::string Header(const std::string& name) const;

private:
    friend class MTInternetSession;
    struct Transfer;
    explicit MTInternetRequest(std::unique_ptr<Transfer> transfer);

    std::unique_ptr<Transfer> State;
};

/// The proxy the system is configured with for `url`, as a proxy address ("http://host:port",
/// "socks5://host:port"…), or the empty text for a direct connection. A loopback URL (see
/// IsLoopbackUrl) is always direct, whatever the settings say, as browsers do: a proxy
/// elsewhere cannot reach this machine's own services. Throws nothing; false when the system's
/// settings cannot be read. Any thread.
bool SystemProxyFor(const std::string& url, std::string& proxy);

/// Whether the host of `url` names this machine by itself, without asking any resolver:
/// an IPv4 address in 127.0.0.0/8 in any spelling the URL parser accepts ("127.1",
/// "2130706433"), the IPv6 address ::1 or an IPv4-mapped 127.x address, "localhost" or a
/// name under "localhost." (letter case and a final dot ignored). False for a URL that cannot
/// be parsed. Any thread.
bool IsLoopbackUrl(const std::string& url);

} // namespace tollmarsh
