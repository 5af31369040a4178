#include "support/LoopbackHttpServer.h"

#include <chrono>
#include <stdexcept>

namespace tollmarsh::test
{

std::string RecordedRequest::Header(const std::string& name) const
{
    // httplib's header map compares names without regard to case.
    const auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : it->second;
}

bool RecordedRequest::HasHeader(const std::string& name) const
{
    return Headers.find(name) != Headers.end();
}

LoopbackHttpServer::LoopbackHttpServer()
{
    // Without it every small answer on loopback waits for the delayed-ACK timer.
    Http.set_tcp_nodelay(true);
    Http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        RecordedRequest record{req.method, req.target, req.path, req.headers};
        // httplib adds the peer's and its own address as pseudo-headers; they were not sent.
        for (const char* injected : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
            record.Headers.erase(injected);
        const std::lock_guard<std::mutex> guard(RecordLock);
        Recorded.push_back(std::move(record));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    BoundPort = Http.bind_to_any_port("127.0.0.1");
    if (BoundPort <= 0)
        throw std::runtime_error("cannot bind a loopback HTTP server");
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // httplib closes its listening socket only when it stops serving, so a server that was
    // bound but never started is started here for the moment it takes to stop it.
    if (!Started)
    {
        try
        {
            Start();
        }
        catch (...)
        {}
    }
    Stop();
}

void LoopbackHttpServer::Start()
{
    Started = true;
    Listener = std::thread([this] { Http.listen_after_bind(); });
    // Bounded: the socket is bound already, so the loop only waits for the thread to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Http.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!Http.is_running())
        throw std::runtime_error("the loopback HTTP server did not start");
}

void LoopbackHttpServer::Stop()
{
    if (Listener.joinable())
    {
        Http.stop();
        Listener.join();
    }
}

std::string LoopbackHttpServer::Url(std::string_view pathAndQuery) const
{
    return "http://127.0.0.1:" + std::to_string(BoundPort) + std::string(pathAndQuery);
}

std::size_t LoopbackHttpServer::RequestCount() const
{
    const std::lock_guard<std::mutex> guard(RecordLock);
    return Recorded.size();
}

std::vector<RecordedRequest> LoopbackHttpServer::Requests() const
{
    const std::lock_guard<std::mutex> guard(RecordLock);
    return Recorded;
}

RecordedRequest LoopbackHttpServer::LastRequest() const
{
    const std::lock_guard<std::mutex> guard(RecordLock);
    if (Recorded.empty())
        throw std::logic_error("no request arrived");
    return Recorded.back();
}

} // namespace tollmarsh::test
