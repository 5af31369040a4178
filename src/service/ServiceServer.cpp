#include "service/ServiceServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <ifaddrs.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sstream>

#include "service/AnswerPage.h"
#include "service/CheckQuery.h"
#include "service/Checker.h"
#include "service/ConfigFile.h"
#include "service/CurlLoop.h"
#include "service/Judge.h"
#include "service/Metrics.h"

#ifndef TOLLMARSH_VERSION
#define TOLLMARSH_VERSION "unknown"
#endif

namespace tollmarsh
{

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace
{

using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr auto kWriteLimit = std::chrono::seconds(30);
constexpr auto kSelfTestPeriod = std::chrono::minutes(1);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kSmtpLimit = std::chrono::seconds(30);
constexpr std::size_t kSmtpLineLimit = 512;
constexpr std::size_t kBodyLimit = 4096;
constexpr int kRetryAfterSeconds = 5;

tcp::endpoint ParseEndpoint(const std::string& text)
{
    std::string host;
    int port = 0;
    if (!SplitHostPort(text, host, port))
        throw std::runtime_error("not an address and port: " + text);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec)
        throw std::runtime_error("not a numeric address: " + host);
    return {address, static_cast<unsigned short>(port)};
}

MTIpAddress ToIp(const asio::ip::address& a)
{
    MTIpAddress out;
    if (a.is_v4())
    {
        const auto bytes = a.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.Bytes.begin());
    }
    else
    {
        out.V6 = true;
        const auto bytes = a.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.Bytes.begin());
    }
    return out;
}

std::string EndpointText(const asio::ip::address& a, unsigned short port)
{
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(port)
                     : a.to_string() + ":" + std::to_string(port);
}

// The host part of an http:// base address, brackets of an IPv6 literal kept.
std::string UrlHost(const std::string& url)
{
    std::string rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty() && rest.front() == '[')
        return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
}

std::vector<MTIpAddress> InterfaceAddresses()
{
    std::vector<MTIpAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    {
        if (i->ifa_addr == nullptr)
            continue;
        MTIpAddress a;
        if (i->ifa_addr->sa_family == AF_INET)
            std::memcpy(a.Bytes.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        else if (i->ifa_addr->sa_family == AF_INET6)
        {
            a.V6 = true;
            std::memcpy(a.Bytes.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        }
        else
            continue;
        out.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

std::string JsonEscape(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (static_cast<unsigned char>(c) < 0x20)
        {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += buffer;
        }
        else
            out += c;
    }
    return out;
}

std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

void LogError(const char* message)
{
    std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"error\",\"message\":\"%s\"}\n", UtcNow().c_str(),
                 JsonEscape(message).c_str());
}

Response TextResponse(http::status status, const std::string& type, std::string body)
{
    Response response{status, 11};
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    return response;
}

// An answer that is not a verdict: no testing marker, and a hint when to come back.
Response UnavailableResponse(http::status status, const std::string& reason)
{
    Response response = TextResponse(status, "text/html; charset=utf-8", RenderUnavailablePage(reason));
    response.set(http::field::retry_after, std::to_string(kRetryAfterSeconds));
    return response;
}

class HttpSession;
class SmtpSession;

} // namespace

struct MTServiceState
{
    explicit MTServiceState(const MTServiceSettings& settings);

    void Accept();
    void AcceptSmtp();
    void Drain();
    void MaybeStop();
    void ScheduleSelfTest(Clock::duration delay);
    void Handle(const std::shared_ptr<HttpSession>& session, const Request& request);
    void HandleCheck(const std::shared_ptr<HttpSession>& session, const Request& request, MTProxyType type,
                     std::string_view query);
    void LogCheck(const std::string& client, const MTCheckReport& report);
    void LogRefusal(const std::string& client, MTProxyType type, const std::string& reason);

    // The loop is declared first so that it is destroyed last: sessions still parked in its
    // handlers close their sockets while it is torn down, and touch nothing else.
    asio::io_context Io;
    MTServiceSettings Settings;
    tcp::acceptor Acceptor;
    std::optional<tcp::acceptor> SmtpAcceptor;
    asio::steady_timer AcceptTimer;
    asio::steady_timer SelfTestTimer;
    std::optional<asio::signal_set> Signals;
    MTGuardSettings Guard;
    MTJudge Judge;
    MTMetrics Metrics;
    std::unique_ptr<MTCurlLoop> Curl;
    std::unique_ptr<MTChecker> Checker;
    std::map<std::string, int> PerClient;
    std::map<std::string, int> PerTarget;
    int Inflight = 0;
    int WritesPending = 0;
    bool Draining = false;
    bool SelfTestDone = false;
    bool SelfTestPassed = false;
    int HttpPort = 0;
    int SmtpPort = 0;
};

namespace
{

// One HTTP connection: reads requests one after another with a deadline for each header
// (and for the idle time before it), answers them in order.
class HttpSession : public std::enable_shared_from_this<HttpSession>
{
public:
    HttpSession(tcp::socket socket, MTServiceState& service) : Stream(std::move(socket)), Service(service)
    {
        boost::system::error_code ec;
        const auto remote = Stream.socket().remote_endpoint(ec);
        if (!ec)
            Peer = remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()
                       ? asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).to_string()
                       : remote.address().to_string();
    }

    void Start() { WaitForRequest(); }

    const std::string& PeerAddress() const { return Peer; }

    void Send(Response response, bool counted = false)
    {
        response.set(http::field::server, "tollmarsh-service");
        response.keep_alive(KeepAlive && !Service.Draining);
        response.prepare_payload();
        Outgoing = std::make_shared<Response>(std::move(response));
        ++Service.WritesPending;
        if (counted)
            --Service.Inflight;
        Stream.expires_after(kWriteLimit);
        http::async_write(Stream, *Outgoing, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            --self->Service.WritesPending;
            const bool close = ec || !self->Outgoing->keep_alive();
            self->Outgoing.reset();
            self->Service.MaybeStop();
            if (close)
                self->Close();
            else
                self->WaitForRequest();
        });
    }

private:
    std::chrono::seconds HeaderLimit() const
    {
        return std::chrono::seconds(Service.Settings.HeaderTimeoutSeconds);
    }

    void WaitForRequest()
    {
        Parser.emplace();
        Parser->header_limit(static_cast<std::uint32_t>(Service.Settings.HeaderLimit));
        Parser->body_limit(kBodyLimit);
        if (Buffer.size() > 0)
        {
            ReadRequest();
            return;
        }
        // Idle keep-alive time, then the header's own deadline from its first byte.
        Stream.expires_after(HeaderLimit());
        Stream.async_read_some(Buffer.prepare(2048),
                               [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                   if (ec)
                                       return self->Close();
                                   self->Buffer.commit(n);
                                   self->ReadRequest();
                               });
    }

    void ReadRequest()
    {
        Stream.expires_after(HeaderLimit());
        http::async_read(
            Stream, Buffer, *Parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec)
    {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            return Close();
        KeepAlive = false;
        if (ec)
        {
            const bool tooLarge = ec == http::error::header_limit || ec == http::error::buffer_overflow;
            Response response{
                tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request, 11};
            response.set(http::field::content_type, "text/plain");
            response.body() = tooLarge ? "Request header too large\n" : "Bad request\n";
            return Send(std::move(response));
        }
        Stream.expires_never();
        const Request request = Parser->release();
        KeepAlive = request.keep_alive();
        try
        {
            Service.Handle(shared_from_this(), request);
        }
        catch (const std::exception& e)
        {
            // A broken service answers without the testing marker, so the program does not
            // take the answer for a verdict.
            LogError(e.what());
            KeepAlive = false;
            if (!Outgoing)
                Send(UnavailableResponse(http::status::internal_server_error, "Internal error."));
        }
    }

    void Close()
    {
        beast::error_code ignored;
        Stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        Stream.close();
    }

    // A flat buffer bounded by the header limit (plus the small body it may carry), so a
    // request that never ends cannot grow it.
    beast::tcp_stream Stream;
    MTServiceState& Service;
    beast::flat_buffer Buffer{16384 + kBodyLimit};
    std::optional<http::request_parser<http::string_body>> Parser;
    std::shared_ptr<Response> Outgoing;
    std::string Peer;
    bool KeepAlive = false;
};

// One SMTP connection to the judge's greeter: it greets, takes the nonce from EHLO/HELO and
// answers HELP with the nonce's token; a whole conversation has one deadline.
class SmtpSession : public std::enable_shared_from_this<SmtpSession>
{
public:
    SmtpSession(tcp::socket socket, MTServiceState& service)
        : Socket(std::move(socket)), Timer(Socket.get_executor()), Service(service), Buffer(kSmtpLineLimit)
    {}

    void Start()
    {
        Timer.expires_after(kSmtpLimit);
        Timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec)
                self->Close();
        });
        Reply("220 tollmarsh judge ESMTP ready\r\n", false);
    }

private:
    void Reply(std::string text, bool last)
    {
        Out = std::move(text);
        asio::async_write(Socket, asio::buffer(Out),
                          [self = shared_from_this(), last](boost::system::error_code ec, std::size_t) {
                              if (ec || last)
                                  return self->Close();
                              self->ReadLine();
                          });
    }

    void ReadLine()
    {
        asio::async_read_until(
            Socket, Buffer, "\n", [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                if (ec)
                    return self->Close();
                std::string line(asio::buffers_begin(self->Buffer.data()),
                                 asio::buffers_begin(self->Buffer.data()) + static_cast<std::ptrdiff_t>(n));
                self->Buffer.consume(n);
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                    line.pop_back();
                self->Command(line);
            });
    }

    void Command(const std::string& line)
    {
        std::string verb = line.substr(0, line.find(' '));
        for (char& c : verb)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        const std::string argument =
            line.find(' ') == std::string::npos ? std::string() : line.substr(line.find(' ') + 1);
        if (verb == "EHLO" || verb == "HELO")
        {
            boost::system::error_code ec;
            const auto remote = Socket.remote_endpoint(ec);
            Token = Service.Judge.Record(argument, {}, ec ? std::string() : remote.address().to_string());
            return Reply("250 tollmarsh judge\r\n", false);
        }
        if (verb == "HELP" || verb == "NOOP")
            return Reply(
                Token ? "214 " + *Token + "\r\n" : std::string("503 say EHLO with a nonce first\r\n"), false);
        if (verb == "QUIT")
            return Reply("221 bye\r\n", true);
        Reply("502 not implemented\r\n", false);
    }

    void Close()
    {
        boost::system::error_code ignored;
        Timer.cancel();
        Socket.shutdown(tcp::socket::shutdown_both, ignored);
        Socket.close(ignored);
    }

    tcp::socket Socket;
    asio::steady_timer Timer;
    MTServiceState& Service;
    asio::streambuf Buffer;
    std::string Out;
    std::optional<std::string> Token;
};

} // namespace

MTServiceState::MTServiceState(const MTServiceSettings& settings)
    : Settings(settings), Acceptor(Io), AcceptTimer(Io), SelfTestTimer(Io)
{
    const tcp::endpoint endpoint = ParseEndpoint(Settings.Listen);
    Acceptor.open(endpoint.protocol());
    Acceptor.set_option(asio::socket_base::reuse_address(true));
    Acceptor.bind(endpoint);
    Acceptor.listen(asio::socket_base::max_listen_connections);
    const tcp::endpoint bound = Acceptor.local_endpoint();
    HttpPort = bound.port();
    Guard.Listeners.push_back({ToIp(bound.address()), HttpPort});
    if (Settings.PublicUrl.empty())
        Settings.PublicUrl = "http://" + EndpointText(bound.address(), bound.port());

    std::string smtpTarget;
    if (!Settings.SmtpListen.empty())
    {
        const tcp::endpoint smtp = ParseEndpoint(Settings.SmtpListen);
        SmtpAcceptor.emplace(Io);
        SmtpAcceptor->open(smtp.protocol());
        SmtpAcceptor->set_option(asio::socket_base::reuse_address(true));
        SmtpAcceptor->bind(smtp);
        SmtpAcceptor->listen(asio::socket_base::max_listen_connections);
        const tcp::endpoint smtpBound = SmtpAcceptor->local_endpoint();
        SmtpPort = smtpBound.port();
        Guard.Listeners.push_back({ToIp(smtpBound.address()), SmtpPort});
        // A greeter on every address is reached by the proxies at the public host.
        smtpTarget = smtpBound.address().is_unspecified()
                         ? UrlHost(Settings.PublicUrl) + ":" + std::to_string(SmtpPort)
                         : EndpointText(smtpBound.address(), smtpBound.port());
        Settings.SmtpListen = EndpointText(smtpBound.address(), smtpBound.port());
    }

    Guard.AllowPrivate = Settings.AllowPrivate;
    Guard.OwnAddresses = InterfaceAddresses();
    if (!Settings.Egress.empty())
        Guard.OwnAddresses.push_back(*ParseIpAddress(Settings.Egress));
    for (const std::string& own : Settings.OwnAddresses)
        Guard.OwnAddresses.push_back(*ParseIpAddress(own));

    Curl = std::make_unique<MTCurlLoop>(Io);
    Checker = std::make_unique<MTChecker>(*Curl, Judge, Metrics, Guard, Settings,
                                          MTJudgeTargets{Settings.PublicUrl, smtpTarget});
}

void MTServiceState::Accept()
{
    Acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec)
        {
            // Out of descriptors or a similar passing shortage: try again shortly rather
            // than spinning.
            AcceptTimer.expires_after(kAcceptPause);
            AcceptTimer.async_wait([this](const boost::system::error_code& e) {
                if (!e)
                    Accept();
            });
            return;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), *this)->Start();
        Accept();
    });
}

void MTServiceState::AcceptSmtp()
{
    SmtpAcceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (!ec)
            std::make_shared<SmtpSession>(std::move(socket), *this)->Start();
        AcceptSmtp();
    });
}

void MTServiceState::ScheduleSelfTest(Clock::duration delay)
{
    SelfTestTimer.expires_after(delay);
    SelfTestTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || Draining)
            return;
        Checker->SelfTest([this](bool passed) {
            if (passed != SelfTestPassed || !SelfTestDone)
                std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"selftest\",\"passed\":%s}\n",
                             UtcNow().c_str(), passed ? "true" : "false");
            SelfTestDone = true;
            SelfTestPassed = passed;
            if (!Draining)
                ScheduleSelfTest(kSelfTestPeriod);
        });
    });
}

void MTServiceState::Drain()
{
    if (Draining)
        return;
    Draining = true;
    // The listeners stay open: the checks still running need the judge.
    SelfTestTimer.cancel();
    std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"drain\",\"inflight\":%d}\n", UtcNow().c_str(),
                 Inflight);
    MaybeStop();
}

void MTServiceState::MaybeStop()
{
    if (Draining && Inflight == 0 && WritesPending == 0)
        Io.stop();
}

void MTServiceState::Handle(const std::shared_ptr<HttpSession>& session, const Request& request)
{
    if (request.method() != http::verb::get)
    {
        Response response = TextResponse(http::status::method_not_allowed, "text/plain", "Only GET\n");
        response.set(http::field::allow, "GET");
        return session->Send(std::move(response));
    }
    const MTRequestTarget target = SplitTarget(request.target());
    const std::string_view path = target.Path;
    if (path == "/tollmarsh.cfg")
        return session->Send(
            TextResponse(http::status::ok, "text/plain; charset=windows-1251", RenderConfigFile(Settings)));
    if (path.rfind("/judge/", 0) == 0)
    {
        std::vector<MTHeader> headers;
        for (const auto& field : request.base())
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        const auto token =
            Judge.Record(std::string(path.substr(7)), std::move(headers), session->PeerAddress());
        if (!token)
            return session->Send(TextResponse(http::status::not_found, "text/plain", "unknown nonce\n"));
        return session->Send(TextResponse(http::status::ok, "text/plain", *token));
    }
    if (path == "/check")
    {
        const auto type = ProxyTypeFromName(QueryValue(target.Query, "type").value_or(std::string()));
        if (!type)
            return session->Send(TextResponse(http::status::not_found, "text/plain", "unknown proxy type\n"));
        return HandleCheck(session, request, *type, target.Query);
    }
    if (path.rfind("/check/", 0) == 0)
    {
        std::string_view name = path.substr(7);
        if (!name.empty() && name.back() == '/')
            name.remove_suffix(1);
        const auto type = ProxyTypeFromName(name);
        if (!type)
            return session->Send(TextResponse(http::status::not_found, "text/plain", "unknown proxy type\n"));
        return HandleCheck(session, request, *type, target.Query);
    }
    if (path == "/")
        return session->Send(TextResponse(http::status::ok, "text/html; charset=utf-8",
                                          RenderFormPage(SmtpAcceptor.has_value())));
    if (path == "/livez")
        return session->Send(TextResponse(http::status::ok, "text/plain", "ok\n"));
    if (path == "/readyz")
    {
        if (SelfTestPassed && !Draining)
            return session->Send(TextResponse(http::status::ok, "text/plain", "ready\n"));
        return session->Send(TextResponse(http::status::service_unavailable, "text/plain",
                                          Draining       ? "draining\n"
                                          : SelfTestDone ? "judge self-test failing\n"
                                                         : "judge self-test pending\n"));
    }
    if (path == "/metrics")
        return session->Send(TextResponse(http::status::ok, "text/plain; version=0.0.4",
                                          Metrics.Render(Inflight, SelfTestPassed)));
    session->Send(TextResponse(http::status::not_found, "text/plain", "not found\n"));
}

void MTServiceState::HandleCheck(const std::shared_ptr<HttpSession>& session, const Request&,
                                 MTProxyType type, std::string_view query)
{
    const MTCheckQuery parsed = ParseCheckQuery(query);
    const std::string client = session->PeerAddress();
    std::string refusal;
    if (Draining)
        refusal = "draining";
    else if (SelfTestDone && !SelfTestPassed)
        refusal = "selftest";
    else if (Inflight >= Settings.MaxInflight)
        refusal = "inflight";
    else if (PerClient[client] >= Settings.MaxPerClient)
        refusal = "client";
    else if (!parsed.Host.empty() && PerTarget[parsed.Host] >= Settings.MaxPerTarget)
        refusal = "target";
    if (!refusal.empty())
    {
        Metrics.CountRefusal(refusal);
        LogRefusal(client, type, refusal);
        return session->Send(UnavailableResponse(http::status::service_unavailable,
                                                 refusal == "selftest"
                                                     ? "The service cannot reach its own judge."
                                                     : "The service is busy; try again shortly."));
    }

    ++Inflight;
    ++PerClient[client];
    const std::string targetKey = parsed.Host;
    if (!targetKey.empty())
        ++PerTarget[targetKey];
    const Clock::time_point start = Clock::now();
    auto finish = [this, session, client, targetKey, start](const MTCheckReport& report) {
        if (--PerClient[client] == 0)
            PerClient.erase(client);
        if (!targetKey.empty() && --PerTarget[targetKey] == 0)
            PerTarget.erase(targetKey);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        Metrics.CountCheck(report.Type, report.NotTried.empty(), report.Flags != 0, seconds);
        LogCheck(client, report);
        session->Send(TextResponse(http::status::ok, "text/html; charset=utf-8", RenderAnswerPage(report)),
                      true);
    };
    try
    {
        Checker->Run(type, parsed, finish);
    }
    catch (const std::exception& e)
    {
        --Inflight;
        if (--PerClient[client] == 0)
            PerClient.erase(client);
        if (!targetKey.empty() && --PerTarget[targetKey] == 0)
            PerTarget.erase(targetKey);
        LogError(e.what());
        session->Send(UnavailableResponse(http::status::internal_server_error, "Internal error."));
    }
}

void MTServiceState::LogCheck(const std::string& client, const MTCheckReport& report)
{
    std::ostringstream line;
    line << "{\"time\":\"" << UtcNow() << "\",\"event\":\"check\",\"client\":\"" << JsonEscape(client)
         << "\",\"type\":\"" << ProxyTypeName(report.Type) << "\",\"proxy\":\""
         << JsonEscape(report.Query.Host) << "\",\"port\":" << report.Query.Port
         << ",\"timeout\":" << report.Query.TimeoutSeconds << ",\"flags\":" << static_cast<int>(report.Flags)
         << ",\"ms\":" << report.Milliseconds;
    if (!report.NotTried.empty())
        line << ",\"not_tried\":\"" << JsonEscape(report.NotTried) << "\"";
    line << ",\"legs\":[";
    const char* separator = "";
    for (const MTLegReport& leg : report.Legs)
    {
        line << separator << "{\"leg\":\"" << JsonEscape(leg.Name)
             << "\",\"passed\":" << (leg.Passed ? "true" : "false") << ",\"ms\":" << leg.Milliseconds;
        if (!leg.Failure.empty())
            line << ",\"failure\":\"" << JsonEscape(leg.Failure) << "\"";
        if (!leg.ExitAddress.empty())
            line << ",\"exit\":\"" << JsonEscape(leg.ExitAddress) << "\"";
        line << "}";
        separator = ",";
    }
    line << "]}\n";
    const std::string text = line.str();
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void MTServiceState::LogRefusal(const std::string& client, MTProxyType type, const std::string& reason)
{
    std::fprintf(
        stderr,
        "{\"time\":\"%s\",\"event\":\"check\",\"client\":\"%s\",\"type\":\"%s\",\"refused\":\"%s\"}\n",
        UtcNow().c_str(), JsonEscape(client).c_str(), ProxyTypeName(type), reason.c_str());
}

MTService::MTService(const MTServiceSettings& settings) : Self(std::make_unique<MTServiceState>(settings)) {}

MTService::~MTService()
{
    // Transfers and checks go before the loop whose descriptors they use.
    Self->Checker.reset();
    Self->Curl.reset();
}

int MTService::Run(bool handleSignals)
{
    MTServiceState& s = *Self;
    if (handleSignals)
    {
        s.Signals.emplace(s.Io, SIGTERM, SIGINT);
        s.Signals->async_wait([&s](const boost::system::error_code& ec, int) {
            if (!ec)
                s.Drain();
        });
    }
    s.Accept();
    if (s.SmtpAcceptor)
        s.AcceptSmtp();
    s.ScheduleSelfTest(Clock::duration::zero());
    std::fprintf(
        stderr,
        "{\"time\":\"%s\",\"event\":\"start\",\"version\":\"%s\",\"listen\":\"%s\",\"public_url\":\"%s\"}\n",
        UtcNow().c_str(), TOLLMARSH_VERSION,
        JsonEscape(
            EndpointText(s.Acceptor.local_endpoint().address(), static_cast<unsigned short>(s.HttpPort)))
            .c_str(),
        JsonEscape(s.Settings.PublicUrl).c_str());
    // A handler that throws must not end the service: log it and serve on.
    for (;;)
    {
        try
        {
            s.Io.run();
            break;
        }
        catch (const std::exception& e)
        {
            LogError(e.what());
        }
    }
    std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"stop\"}\n", UtcNow().c_str());
    return 0;
}

void MTService::RequestDrain()
{
    asio::post(Self->Io, [self = Self.get()] { self->Drain(); });
}

int MTService::HttpPort() const
{
    return Self->HttpPort;
}

int MTService::SmtpPort() const
{
    return Self->SmtpPort;
}

const MTServiceSettings& MTService::Settings() const
{
    return Self->Settings;
}

} // namespace tollmarsh
