#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tollmarsh::test
{

/// One request as the server received it, recorded before its handler ran.
struct RecordedRequest
{
    std::string Method;
    /// The request target as sent: path and query, not decoded.
    std::string Target;
    /// The path alone, decoded.
    std::string Path;
    httplib::Headers Headers;

    /// The value of header `name` (case ignored), or the empty text.
    std::string Header(const std::string& name) const;
    /// Whether header `name` (case ignored) was sent.
    bool HasHeader(const std::string& name) const;
};

/// An HTTP server on 127.0.0.1 at a port of the system's choosing, for tests. Construct it,
/// register handlers on Server() (their URLs are known already), then Start(); destruction
/// stops it and joins its threads. Handlers run on the server's own threads. Every request is
/// recorded before its handler runs, so a client that got its answer finds it in Requests().
/// The server's pre-routing handler is taken by the recording: do not replace it. Declare the
/// server after the data its handlers use, so that it stops before that data is destroyed.
/// Example:
///   LoopbackHttpServer server;
///   server.Server().Get("/cfg", [](const auto&, auto& res) { res.set_content("x", "text/plain"); });
///   server.Start();
///   Fetch(server.Url("/cfg"));
class LoopbackHttpServer
{
public:
    /// Binds the listening socket; throws std::runtime_error when no port can be bound.
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    /// The server, for registering handlers before Start().
    httplib::Server& Server() { return Http; }
    /// Starts serving and returns once the server accepts requests. Call once: a stopped
    /// server cannot serve again.
    void Start();
    /// Stops serving and joins the server's threads; also done by the destructor.
    void Stop();

    /// The port bound at construction.
    int Port() const { return BoundPort; }
    /// "http://127.0.0.1:<port>" followed by `pathAndQuery` (which should start with "/").
    std::string Url(std::string_view pathAndQuery = "/") const;

    /// How many requests arrived so far. Any thread.
    std::size_t RequestCount() const;
    /// A copy of the requests received so far, in order of arrival. Any thread.
    std::vector<RecordedRequest> Requests() const;
    /// The latest request; throws std::logic_error when none arrived.
    RecordedRequest LastRequest() const;

private:
    httplib::Server Http;
    int BoundPort = -1;
    bool Started = false;
    std::thread Listener;
    mutable std::mutex RecordLock;
    std::vector<RecordedRequest> Recorded;
};

} // namespace tollmarsh::test
