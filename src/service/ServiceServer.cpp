#include "service/ServiceServer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <ifaddrs.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <thread>

#include "foundation/AsciiText.h"
#include "foundation/BusyAnswer.h"
#include "service/Admission.h"
#include "service/AnswerPage.h"
#include "service/CheckQuery.h"
#include "service/Checker.h"
#include "service/ConfigFile.h"
#include "service/CurlLoop.h"
#include "service/Judge.h"
#include "service/Listener.h"
#include "service/judge/JudgeKey.h"
#include "service/Metrics.h"
#include "service/Resolver.h"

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
// A failing self-test is tried again soon, then less often, up to once a minute; a readiness
// probe or a refused check asks for a new try at most this often.
constexpr auto kSelfTestRetryFirst = std::chrono::seconds(2);
constexpr auto kSelfTestRetryOnDemand = std::chrono::seconds(1);
// The metrics listener serves a scraper or two.
constexpr int kMetricsConnections = 64;
constexpr auto kSmtpLimit = std::chrono::seconds(30);
constexpr std::size_t kSmtpLineLimit = 512;
constexpr std::size_t kBodyLimit = 4096;
constexpr int kRetryAfterSeconds = 5;
// A client over its share has checks of its own finishing within seconds; a busy proxy address
// frees a slot within a connect time.
constexpr int kRetryClientSeconds = 1;
constexpr int kRetryAddressSeconds = 2;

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
// Where this machine reaches a listener bound to `at`: loopback for every address.
std::string ReachableText(const tcp::endpoint& at)
{
    if (!at.address().is_unspecified())
        return EndpointText(at.address(), at.port());
    return at.address().is_v6() ? EndpointText(asio::ip::address_v6::loopback(), at.port())
                                : EndpointText(asio::ip::address_v4::loopback(), at.port());
}

// The deployment's keys from its key files; start-up ends with the reason when one cannot
// be used.
std::vector<std::string> DeploymentKeys(const MTServiceSettings& settings)
{
    MTJudgeKeyLoad load = LoadJudgeKeys(settings.JudgeKeyFiles);
    if (!load.Error.empty())
        throw std::runtime_error(load.Error);
    return std::move(load.Keys);
}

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
        // getifaddrs gives whole addresses of their family.
        if (const auto a = IpAddressOf(i->ifa_addr, sizeof(sockaddr_storage)))
            out.push_back(*a);
    }
    freeifaddrs(list);
    return out;
}

// Every log line starts with the time; it is formatted once a second per thread.
std::string UtcNow()
{
    thread_local std::time_t formattedAt = -1;
    thread_local std::string formatted;
    const std::time_t now = std::time(nullptr);
    if (now != formattedAt)
    {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buffer[32];
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
        formatted = buffer;
        formattedAt = now;
    }
    return formatted;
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
// A check that cannot run now: with `refused` (a reason of BusyAnswer.h) the program is told
// when to ask again and does so without counting it as a try; without, the answer is a failure
// of the service (stopping, its judge unreachable, an internal error).
Response UnavailableResponse(http::status status, const std::string& text, const std::string& refused = {})
{
    Response response = TextResponse(status, "text/html; charset=utf-8", RenderUnavailablePage(text));
    if (!refused.empty())
    {
        const int seconds = refused == kRefusedClient    ? kRetryClientSeconds
                            : refused == kRefusedAddress ? kRetryAddressSeconds
                                                         : kRetryAfterSeconds;
        response.set(http::field::retry_after, std::to_string(seconds));
        response.set(kRefusalHeader, refused);
    }
    return response;
}

class HttpSession;
class SmtpSession;

} // namespace

/// One event loop of the service, on a thread of its own: the client connections handed to
/// it, its checks with their transfers (its own curl multi handle) and its resolver. What
/// all loops share lives in MTServiceState: the listeners (accepted on the first loop and
/// handed round in turn), admission, the judge and the metrics, each under its own lock, the
/// counters of the drain as atomics, and the settings, which change only while every other
/// loop is parked (SIGHUP).
struct MTServiceLoop
{
    MTServiceLoop(int index, asio::io_context& io) : Index(index), Io(io), Busy(asio::make_work_guard(Io)) {}

    int Index = 0;
    asio::io_context& Io;
    // Keeps a loop without connections running until the service stops it.
    asio::executor_work_guard<asio::io_context::executor_type> Busy;
    std::unique_ptr<MTCurlLoop> Curl;
    std::unique_ptr<MTResolver> Resolver;
    std::unique_ptr<MTChecker> Checker;
};

struct MTServiceState
{
    explicit MTServiceState(const MTServiceSettings& settings);

    void Accept();
    void TakeFront(tcp::socket socket);
    void TakeBounded(tcp::socket socket, int kind);
    void TakeMetrics(tcp::socket socket);
    void TakeSmtp(tcp::socket socket);
    MTServiceLoop& LoopOf(tcp::socket& socket);
    void LogAcceptFailure(const boost::system::error_code& ec, std::chrono::milliseconds pause);
    void Drain();
    void Stop();
    void Reload();
    void WaitForSignal();
    void SelfTestNow();
    // On any loop: a new self-test on the first loop, when the last began long enough ago.
    void AskSelfTest();
    // On the first loop: runs `change` while every other loop is parked; false when one did
    // not park in time (it is busy stopping).
    bool WithOthersParked(const std::function<void()>& change);
    void StopLoops();
    MTAdmissionLimits AdmissionLimits() const;
    void MaybeStop();
    void ScheduleSelfTest(Clock::duration delay);
    void Handle(const std::shared_ptr<HttpSession>& session, const Request& request);
    void HandleCheck(const std::shared_ptr<HttpSession>& session, MTServiceLoop& loop, MTProxyType type,
                     std::string_view query);
    void LogCheck(const std::string& client, const MTCheckReport& report);
    void LogRefusal(const std::string& client, MTProxyType type, const std::string& reason,
                    const MTCheckQuery& query);

    // The loops are declared first so that they are destroyed last: sessions still parked in
    // their handlers close their sockets while they are torn down, and touch nothing else.
    // The other loops' contexts outlive the first's, whose pending accepts hold their sockets.
    std::vector<std::unique_ptr<asio::io_context>> OtherContexts;
    asio::io_context Io;
    MTServiceSettings Settings;
    // The front door; the judge's greeter (optional), its own listener for the GET leg and
    // the optional one for /metrics. All accept on the first loop.
    std::optional<MTAcceptor> Front;
    std::optional<MTAcceptor> SmtpDoor;
    std::optional<MTAcceptor> JudgeDoor;
    std::optional<MTAcceptor> MetricsDoor;
    asio::steady_timer SelfTestTimer;
    std::optional<asio::signal_set> Signals;
    MTGuardSettings Guard;
    MTJudge Judge;
    MTMetrics Metrics;
    MTAdmission Admission;
    // Connections carrying judge requests (the judge's listener, the greeter, and front-door
    // connections beyond their client's share while legs wait for the judge there) have a
    // bound of their own: a busy client that is also a proxy's exit must not fail its legs.
    MTConnectionBound JudgeConnections;
    MTConnectionBound MetricsConnections{kMetricsConnections};
    // The first uses Io, on the thread that calls Run.
    std::vector<std::unique_ptr<MTServiceLoop>> Loops;
    // The loop the next accepted connection goes to (first loop only).
    std::size_t NextLoop = 0;
    // The command line, read again with its settings file on SIGHUP.
    std::vector<std::string> Arguments;
    std::atomic<int> Inflight{0};
    std::atomic<int> WritesPending{0};
    // Draining turns on under DrainLock, and a check counts in Inflight under it too, so the
    // drain never misses a check that was just let in on another loop.
    std::mutex DrainLock;
    std::atomic<bool> Draining{false};
    std::atomic<bool> SelfTestDone{false};
    std::atomic<bool> SelfTestPassed{false};
    // Whether the judge answered at the public addresses (through a balancer, maybe another
    // instance's): a metric and a log line, not a condition of readiness.
    std::atomic<bool> PublicPathPassed{false};
    // First loop only.
    bool SelfTestRunning = false;
    Clock::time_point SelfTestStarted{};
    Clock::duration SelfTestRetry = kSelfTestRetryFirst;
    int HttpPort = 0;
    int SmtpPort = 0;
};

namespace
{

// Which listener a connection came in on.
enum ListenerKind
{
    kMainListener,
    kJudgeListener,
    kMetricsListener,
};

std::string PeerText(const tcp::endpoint& remote)
{
    return remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()
               ? asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).to_string()
               : remote.address().to_string();
}

// One HTTP connection: reads requests one after another, answers them in order. The first
// request's header must be complete within the header timeout of the connection's start; a
// later one may keep the connection idle for the idle timeout, then its header must be
// complete within the header timeout of its first byte.
class HttpSession : public std::enable_shared_from_this<HttpSession>
{
public:
    /// `bound`: the connection counts there; none: in admission, for `client`.
    HttpSession(tcp::socket socket, MTServiceState& service, MTServiceLoop& loop, int listener,
                std::string peer, std::string client, MTConnectionBound* bound = nullptr)
        : Stream(std::move(socket)), Service(service), Loop(loop), Listener(listener), Peer(std::move(peer)),
          Client(std::move(client)), Bound(bound)
    {}

    void Start() { WaitForRequest(); }

    const std::string& PeerAddress() const { return Peer; }
    const std::string& ClientKeyText() const { return Client; }
    int ListenerOf() const { return Listener; }
    /// A front-door connection beyond its client's share: one judge request, nothing else.
    bool JudgeOnly() const { return Listener == kMainListener && Bound != nullptr; }
    MTServiceLoop& LoopOf() const { return Loop; }

    void Send(Response response, bool counted = false)
    {
        response.set(http::field::server, "tollmarsh-service");
        response.keep_alive(KeepAlive && !Service.Draining && !JudgeOnly());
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
        if (Buffer.size() > 0 || First)
        {
            // Already begun (pipelined), or a new connection: its first byte is due now.
            First = false;
            ReadRequest();
            return;
        }
        // Idle keep-alive time, then the header's own deadline from its first byte.
        Stream.expires_after(std::chrono::seconds(Service.Settings.IdleTimeoutSeconds));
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
            Service.Metrics.CountErrorAnswer(tooLarge ? 431 : 400,
                                             tooLarge ? "header too large" : "bad request");
            std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"%s\",\"client\":\"%s\"}\n", UtcNow().c_str(),
                         tooLarge ? "header_too_large" : "bad_request", JsonEscape(Peer).c_str());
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
            Service.Metrics.CountErrorAnswer(500, "internal");
            if (!Outgoing)
                Send(UnavailableResponse(http::status::internal_server_error, "Internal error."));
        }
    }

    void Close()
    {
        if (Closed)
            return;
        Closed = true;
        if (Bound != nullptr)
            Bound->Close();
        else
            Service.Admission.CloseConnection(Client);
        beast::error_code ignored;
        Stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        Stream.close();
    }

    // A flat buffer bounded by the header limit (plus the small body it may carry), so a
    // request that never ends cannot grow it.
    beast::tcp_stream Stream;
    MTServiceState& Service;
    MTServiceLoop& Loop;
    beast::flat_buffer Buffer{16384 + kBodyLimit};
    std::optional<http::request_parser<http::string_body>> Parser;
    std::shared_ptr<Response> Outgoing;
    int Listener = kMainListener;
    std::string Peer;
    // What admission counts the connection for (the address, an IPv6 /64).
    std::string Client;
    MTConnectionBound* Bound = nullptr;
    bool KeepAlive = false;
    bool First = true;
    bool Closed = false;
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
            c = AsciiUpper(c);
        const std::string argument =
            line.find(' ') == std::string::npos ? std::string() : line.substr(line.find(' ') + 1);
        if (verb == "EHLO" || verb == "HELO")
        {
            boost::system::error_code ec;
            const auto remote = Socket.remote_endpoint(ec);
            const std::string peer = ec ? std::string() : remote.address().to_string();
            MTJudge::Answer answer = Service.Judge.Judge(argument, {}, peer, MTJudgeDoor::Smtp);
            if (answer.Fault != MTSealFault::None)
            {
                Service.Metrics.CountJudgeRefusal(SealFaultName(answer.Fault));
                Service.Judge.LogFault("judge", answer.Fault, peer);
                Token.reset();
            }
            else
                Token = std::move(answer.Sealed);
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
        if (Closed)
            return;
        // Its place in the judge's bound is free again.
        Closed = true;
        Service.JudgeConnections.Close();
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
    bool Closed = false;
};

} // namespace

MTServiceState::MTServiceState(const MTServiceSettings& settings)
    : Settings(settings), SelfTestTimer(Io), Judge(DeploymentKeys(settings))
{
    Metrics.SetInstance(Settings.Instance);
    rlimit files{};
    DeriveConnectionLimits(Settings,
                           getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<long>(files.rlim_cur) : 1024L);
    const tcp::endpoint endpoint = ParseEndpoint(Settings.Listen);
    Front.emplace(Io, endpoint);
    const tcp::endpoint bound = Front->Bound();
    HttpPort = bound.port();
    Guard.Listeners.push_back({ToIp(bound.address()), HttpPort});
    if (Settings.PublicUrl.empty())
        Settings.PublicUrl = "http://" + EndpointText(bound.address(), bound.port());

    std::string smtpTarget;
    if (!Settings.SmtpListen.empty())
    {
        const tcp::endpoint smtp = ParseEndpoint(Settings.SmtpListen);
        SmtpDoor.emplace(Io, smtp);
        const tcp::endpoint smtpBound = SmtpDoor->Bound();
        SmtpPort = smtpBound.port();
        Guard.Listeners.push_back({ToIp(smtpBound.address()), SmtpPort});
        // A greeter on every address is reached by the proxies at the public host.
        // Instances sharing a key sit behind one address, which forwards the greeter's port too.
        smtpTarget = smtpBound.address().is_unspecified() || Judge.Shared()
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

    // The judge's own listener: on the main listener's address unless set, its port the
    // system's choice; the GET leg names it, with the public host.
    const tcp::endpoint judge = Settings.JudgeListen.empty() ? tcp::endpoint(bound.address(), 0)
                                                             : ParseEndpoint(Settings.JudgeListen);
    JudgeDoor.emplace(Io, judge);
    const tcp::endpoint judgeBound = JudgeDoor->Bound();
    Guard.Listeners.push_back({ToIp(judgeBound.address()), judgeBound.port()});
    const std::string judgeHost = UrlHost(Settings.PublicUrl);
    const std::string judgeBase = "http://" + judgeHost + ":" + std::to_string(judgeBound.port());
    const MTJudgeTargets targets{Settings.PublicUrl, judgeBase, "http://" + ReachableText(bound),
                                 "http://" + ReachableText(judgeBound), smtpTarget};
    Settings.JudgeListen = EndpointText(judgeBound.address(), judgeBound.port());

    if (!Settings.MetricsListen.empty())
    {
        const tcp::endpoint metrics = ParseEndpoint(Settings.MetricsListen);
        MetricsDoor.emplace(Io, metrics);
        const tcp::endpoint metricsBound = MetricsDoor->Bound();
        Guard.Listeners.push_back({ToIp(metricsBound.address()), metricsBound.port()});
        Settings.MetricsListen = EndpointText(metricsBound.address(), metricsBound.port());
    }

    Admission.SetLimits(AdmissionLimits());
    JudgeConnections.SetLimit(Settings.MaxConnections);
    int loops = Settings.Threads;
    if (loops <= 0)
        loops = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    loops = std::min(loops, kMaxLoops);
    for (int k = 0; k < loops; ++k)
    {
        if (k > 0)
            OtherContexts.push_back(std::make_unique<asio::io_context>());
        auto loop = std::make_unique<MTServiceLoop>(k, k == 0 ? Io : *OtherContexts.back());
        loop->Curl = std::make_unique<MTCurlLoop>(loop->Io);
        loop->Resolver = std::make_unique<MTResolver>(loop->Io, Settings.DnsServers);
        // A slot granted here to a check of another loop is started on that loop.
        auto passOn = [this](std::uint64_t id) {
            MTServiceLoop& owner = *Loops[static_cast<std::size_t>(OwnerOf(id))];
            asio::post(owner.Io, [&owner, id] { owner.Checker->TakeGrant(id); });
        };
        loop->Checker = std::make_unique<MTChecker>(*loop->Curl, *loop->Resolver, Admission, Judge, Metrics, Guard,
                                                    Settings,
                                                    targets,
                                                    MTCheckerLoop{k, passOn});
        Loops.push_back(std::move(loop));
    }
}

MTAdmissionLimits MTServiceState::AdmissionLimits() const
{
    MTAdmissionLimits limits;
    limits.MaxConnections = Settings.MaxConnections;
    limits.MaxConnectionsPerClient = Settings.MaxConnectionsPerClient;
    limits.MaxInflight = Settings.MaxInflight;
    limits.MaxPerClient = Settings.MaxPerClient;
    limits.MaxPerAddress = Settings.MaxPerTarget;
    limits.MaxPerProxy = Settings.MaxPerProxy;
    limits.FailRate = Settings.FailRate;
    limits.FailBurst = Settings.FailBurst;
    return limits;
}

void MTServiceState::Accept()
{
    // Each connection goes to the next loop in turn; the turn moves on when one is taken.
    auto next = [this]() -> asio::io_context& { return Loops[NextLoop]->Io; };
    auto failed = [this](const boost::system::error_code& ec, std::chrono::milliseconds pause) {
        LogAcceptFailure(ec, pause);
    };
    Front->Start(next, [this](tcp::socket socket) { TakeFront(std::move(socket)); }, failed);
    JudgeDoor->Start(next, [this](tcp::socket socket) { TakeBounded(std::move(socket), kJudgeListener); }, failed);
    if (MetricsDoor)
        MetricsDoor->Start(next, [this](tcp::socket socket) { TakeMetrics(std::move(socket)); }, failed);
    if (SmtpDoor)
        SmtpDoor->Start(next, [this](tcp::socket socket) { TakeSmtp(std::move(socket)); }, failed);
}

// Out of descriptors or a similar shortage: the connection waits in the backlog while the
// listener pauses.
void MTServiceState::LogAcceptFailure(const boost::system::error_code& ec, std::chrono::milliseconds pause)
{
    Metrics.CountAcceptFailure();
    std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"accept_failed\",\"error\":\"%s\",\"pause_ms\":%lld}\n",
                 UtcNow().c_str(), JsonEscape(ec.message()).c_str(), static_cast<long long>(pause.count()));
}

namespace
{

void Refuse(tcp::socket& socket)
{
    // Closed at once, so a flood holds no descriptor.
    boost::system::error_code ignored;
    socket.close(ignored);
}

} // namespace

MTServiceLoop& MTServiceState::LoopOf(tcp::socket& socket)
{
    asio::execution_context& context = socket.get_executor().context();
    for (const auto& loop : Loops)
        if (&loop->Io == &context)
            return *loop;
    return *Loops.front();
}

void MTServiceState::TakeFront(tcp::socket socket)
{
    // The loop the socket was made on when its listener began to wait, whatever turn it is now.
    MTServiceLoop& loop = LoopOf(socket);
    boost::system::error_code peerError;
    const auto remote = socket.remote_endpoint(peerError);
    if (peerError)
        return Refuse(socket);
    std::string peer = PeerText(remote);
    std::string client = ClientKey(ToIp(remote.address()));
    const int before = Admission.OpenConnections();
    MTConnectionBound* judgeOnly = nullptr;
    if (!Admission.OpenConnection(client))
    {
        // Beyond the client's share, but a leg of this instance awaits a proxy's request for
        // the judge here: the client may be that proxy's exit, so the connection may still
        // carry that request (and nothing else), within the judge's own bound.
        if (Judge.ExpectedAtMainDoor() && JudgeConnections.TryOpen())
            judgeOnly = &JudgeConnections;
        else
        {
            const bool total = Settings.MaxConnections > 0 && before >= Settings.MaxConnections;
            Metrics.CountConnection(false, total ? "total" : "client");
            return Refuse(socket);
        }
    }
    Metrics.CountConnection(true);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<HttpSession>(std::move(socket), *this, loop, kMainListener, std::move(peer),
                                                 std::move(client), judgeOnly);
    asio::post(loop.Io, [session] { session->Start(); });
    NextLoop = (NextLoop + 1) % Loops.size();
}

void MTServiceState::TakeBounded(tcp::socket socket, int kind)
{
    // The loop the socket was made on when its listener began to wait, whatever turn it is now.
    MTServiceLoop& loop = LoopOf(socket);
    MTConnectionBound& bound = kind == kMetricsListener ? MetricsConnections : JudgeConnections;
    boost::system::error_code peerError;
    const auto remote = socket.remote_endpoint(peerError);
    if (peerError)
        return Refuse(socket);
    if (!bound.TryOpen())
    {
        Metrics.CountConnection(false, kind == kMetricsListener ? "metrics" : "judge");
        return Refuse(socket);
    }
    Metrics.CountConnection(true);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<HttpSession>(std::move(socket), *this, loop, kind, PeerText(remote),
                                                 ClientKey(ToIp(remote.address())), &bound);
    asio::post(loop.Io, [session] { session->Start(); });
    NextLoop = (NextLoop + 1) % Loops.size();
}

void MTServiceState::TakeMetrics(tcp::socket socket)
{
    TakeBounded(std::move(socket), kMetricsListener);
}

void MTServiceState::TakeSmtp(tcp::socket socket)
{
    // The loop the socket was made on when its listener began to wait, whatever turn it is now.
    MTServiceLoop& loop = LoopOf(socket);
    if (!JudgeConnections.TryOpen())
    {
        Metrics.CountConnection(false, "judge");
        return Refuse(socket);
    }
    auto session = std::make_shared<SmtpSession>(std::move(socket), *this);
    asio::post(loop.Io, [session] { session->Start(); });
    NextLoop = (NextLoop + 1) % Loops.size();
}

void MTServiceState::ScheduleSelfTest(Clock::duration delay)
{
    SelfTestTimer.expires_after(delay);
    SelfTestTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec)
            SelfTestNow();
    });
}

// One self-test now, unless one runs or draining. Passing, the next is in a minute; failing,
// in two seconds, doubling up to a minute, and sooner when a probe or a check asks.
void MTServiceState::SelfTestNow()
{
    if (Draining || SelfTestRunning)
        return;
    SelfTestRunning = true;
    SelfTestStarted = Clock::now();
    try
    {
        Loops.front()->Checker->SelfTest([this](bool passed, bool publicPath) {
            SelfTestRunning = false;
            if (passed != SelfTestPassed || !SelfTestDone)
                std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"selftest\",\"passed\":%s}\n",
                             UtcNow().c_str(), passed ? "true" : "false");
            if (publicPath != PublicPathPassed || !SelfTestDone)
                std::fprintf(stderr,
                             "{\"time\":\"%s\",\"event\":\"public_path\",\"passed\":%s,\"public_url\":\"%s\"%s}\n",
                             UtcNow().c_str(), publicPath ? "true" : "false", JsonEscape(Settings.PublicUrl).c_str(),
                             publicPath ? ""
                                        : ",\"hint\":\"the public address does not lead to a judge with this "
                                          "instance's key (yet)\"");
            SelfTestDone = true;
            SelfTestPassed = passed;
            PublicPathPassed = publicPath;
            if (Draining)
                return;
            // A public path still failing is tried again soon too: behind a balancer it
            // usually mends once the instances are ready.
            if (passed && publicPath)
            {
                SelfTestRetry = kSelfTestRetryFirst;
                ScheduleSelfTest(kSelfTestPeriod);
            }
            else
            {
                ScheduleSelfTest(SelfTestRetry);
                SelfTestRetry = std::min<Clock::duration>(SelfTestRetry * 2, kSelfTestPeriod);
            }
        });
    }
    catch (const std::exception& e)
    {
        SelfTestRunning = false;
        LogError(e.what());
        ScheduleSelfTest(kSelfTestRetryFirst);
    }
}

void MTServiceState::AskSelfTest()
{
    asio::post(Io, [this] {
        if (SelfTestDone && Clock::now() - SelfTestStarted >= kSelfTestRetryOnDemand)
            SelfTestNow();
    });
}

void MTServiceState::StopLoops()
{
    for (const auto& loop : Loops)
        loop->Io.stop();
}

bool MTServiceState::WithOthersParked(const std::function<void()>& change)
{
    struct Parking
    {
        std::mutex Lock;
        std::condition_variable Changed;
        std::size_t Parked = 0;
        bool Done = false;
    };
    auto parking = std::make_shared<Parking>();
    for (std::size_t k = 1; k < Loops.size(); ++k)
        asio::post(Loops[k]->Io, [parking] {
            std::unique_lock<std::mutex> hold(parking->Lock);
            ++parking->Parked;
            parking->Changed.notify_all();
            parking->Changed.wait(hold, [&] { return parking->Done; });
        });
    std::unique_lock<std::mutex> hold(parking->Lock);
    const bool all = parking->Changed.wait_for(hold, std::chrono::seconds(5),
                                               [&] { return parking->Parked + 1 == Loops.size(); });
    if (all)
        change();
    parking->Done = true;
    parking->Changed.notify_all();
    return all;
}

void MTServiceState::Drain()
{
    {
        const std::lock_guard<std::mutex> hold(DrainLock);
        if (Draining)
            return;
        Draining = true;
    }
    // The listeners stay open: the checks still running need the judge.
    SelfTestTimer.cancel();
    std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"drain\",\"inflight\":%d}\n", UtcNow().c_str(),
                 Inflight.load());
    MaybeStop();
}

// A second stop request during the drain: every check still running is answered 503 now,
// and the service ends once those answers are written (within the write limit).
void MTServiceState::Stop()
{
    std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"stop_now\",\"inflight\":%d}\n", UtcNow().c_str(),
                 Inflight.load());
    {
        const std::lock_guard<std::mutex> hold(DrainLock);
        Draining = true;
    }
    SelfTestTimer.cancel();
    for (const auto& loop : Loops)
        asio::post(loop->Io, [this, checker = loop->Checker.get()] {
            checker->AbortAll();
            MaybeStop();
        });
    MaybeStop();
}

void MTServiceState::MaybeStop()
{
    if (Draining && Inflight == 0 && WritesPending == 0)
        StopLoops();
}

namespace
{

// "name: old -> new" for every setting that SIGHUP may change and did.
std::string ChangedSettings(const MTServiceSettings& was, const MTServiceSettings& now)
{
    std::string out;
    auto note = [&out](const char* name, const std::string& a, const std::string& b) {
        if (a == b)
            return;
        out += std::string(out.empty() ? "" : ", ") + name + ": " + a + " -> " + b;
    };
    auto list = [](const std::vector<std::string>& items) {
        std::string text;
        for (const std::string& item : items)
            text += (text.empty() ? "" : " ") + item;
        return text;
    };
    note("max-inflight", std::to_string(was.MaxInflight), std::to_string(now.MaxInflight));
    note("max-per-client", std::to_string(was.MaxPerClient), std::to_string(now.MaxPerClient));
    note("max-per-target", std::to_string(was.MaxPerTarget), std::to_string(now.MaxPerTarget));
    note("max-per-proxy", std::to_string(was.MaxPerProxy), std::to_string(now.MaxPerProxy));
    note("max-connections", std::to_string(was.MaxConnections), std::to_string(now.MaxConnections));
    note("max-connections-per-client", std::to_string(was.MaxConnectionsPerClient),
         std::to_string(now.MaxConnectionsPerClient));
    note("fail-rate", std::to_string(was.FailRate), std::to_string(now.FailRate));
    note("fail-burst", std::to_string(was.FailBurst), std::to_string(now.FailBurst));
    note("max-threads-proposal", std::to_string(was.MaxThreadsProposal),
         std::to_string(now.MaxThreadsProposal));
    note("connect-timeout", std::to_string(was.ConnectTimeoutSeconds),
         std::to_string(now.ConnectTimeoutSeconds));
    note("header-timeout", std::to_string(was.HeaderTimeoutSeconds),
         std::to_string(now.HeaderTimeoutSeconds));
    note("idle-timeout", std::to_string(was.IdleTimeoutSeconds), std::to_string(now.IdleTimeoutSeconds));
    note("news", was.News, now.News);
    note("peer-url", list(was.PeerUrls), list(now.PeerUrls));
    return out;
}

} // namespace

// SIGHUP: the command line and its settings file are read again; limits, news, peers and
// timeouts take effect for what comes next, running checks go on. Listeners and addresses
// stay as they were started (a restart changes those).
void MTServiceState::Reload()
{
    if (Arguments.empty())
    {
        // Settings given in code, not by a command line: nothing to read again.
        std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"reload_failed\",\"error\":\"no command line\"}\n",
                     UtcNow().c_str());
        return;
    }
    const MTServiceSettingsParse parsed = ParseServiceSettings(Arguments);
    if (!parsed.Error.empty())
    {
        std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"reload_failed\",\"error\":\"%s\"}\n",
                     UtcNow().c_str(), JsonEscape(parsed.Error).c_str());
        return;
    }
    MTServiceSettings next = parsed.Settings;
    rlimit files{};
    DeriveConnectionLimits(next,
                           getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<long>(files.rlim_cur) : 1024L);
    const std::string changed = ChangedSettings(Settings, next);
    const bool parked = WithOthersParked([&] {
    Settings.MaxInflight = next.MaxInflight;
    Settings.MaxPerClient = next.MaxPerClient;
    Settings.MaxPerTarget = next.MaxPerTarget;
    Settings.MaxPerProxy = next.MaxPerProxy;
    Settings.MaxConnections = next.MaxConnections;
    Settings.MaxConnectionsPerClient = next.MaxConnectionsPerClient;
    Settings.FailRate = next.FailRate;
    Settings.FailBurst = next.FailBurst;
    Settings.MaxThreadsProposal = next.MaxThreadsProposal;
    Settings.ConnectTimeoutSeconds = next.ConnectTimeoutSeconds;
    Settings.HeaderTimeoutSeconds = next.HeaderTimeoutSeconds;
    Settings.IdleTimeoutSeconds = next.IdleTimeoutSeconds;
    Settings.News = next.News;
    Settings.PeerUrls = next.PeerUrls;
    Admission.SetLimits(AdmissionLimits());
    JudgeConnections.SetLimit(Settings.MaxConnections);
    });
    if (!parked)
    {
        std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"reload_failed\",\"error\":\"a loop is busy\"}\n",
                     UtcNow().c_str());
        return;
    }
    std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"reload\",\"changed\":\"%s\"}\n", UtcNow().c_str(),
                 JsonEscape(changed).c_str());
}

void MTServiceState::WaitForSignal()
{
    Signals->async_wait([this](const boost::system::error_code& ec, int number) {
        if (ec)
            return;
        if (number == SIGHUP)
            Reload();
        else if (Draining)
            Stop();
        else
            Drain();
        WaitForSignal();
    });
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
    // The other listeners serve one thing each.
    if (session->ListenerOf() == kMetricsListener && path != "/metrics")
        return session->Send(TextResponse(http::status::not_found, "text/plain", "not found\n"));
    if ((session->ListenerOf() == kJudgeListener || session->JudgeOnly()) && path.rfind("/judge/", 0) != 0)
        return session->Send(TextResponse(http::status::not_found, "text/plain", "not found\n"));
    if (path == "/tollmarsh.cfg")
        return session->Send(
            TextResponse(http::status::ok, "text/plain; charset=windows-1251", RenderConfigFile(Settings)));
    if (path.rfind("/judge/", 0) == 0)
    {
        std::vector<MTHeader> headers;
        for (const auto& field : request.base())
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        MTJudge::Answer answer =
            Judge.Judge(path.substr(7), std::move(headers), session->PeerAddress(),
                        session->ListenerOf() == kJudgeListener ? MTJudgeDoor::JudgeListener : MTJudgeDoor::MainListener);
        if (answer.Fault != MTSealFault::None)
        {
            Metrics.CountJudgeRefusal(SealFaultName(answer.Fault));
            Judge.LogFault("judge", answer.Fault, session->PeerAddress());
            return session->Send(TextResponse(http::status::not_found, "text/plain", "unknown nonce\n"));
        }
        return session->Send(TextResponse(http::status::ok, "text/plain", std::move(answer.Sealed)));
    }
    if (path == "/check")
    {
        const auto type = ProxyTypeFromName(QueryValue(target.Query, "type").value_or(std::string()));
        if (!type)
            return session->Send(TextResponse(http::status::not_found, "text/plain", "unknown proxy type\n"));
        return HandleCheck(session, session->LoopOf(), *type, target.Query);
    }
    if (path.rfind("/check/", 0) == 0)
    {
        std::string_view name = path.substr(7);
        if (!name.empty() && name.back() == '/')
            name.remove_suffix(1);
        const auto type = ProxyTypeFromName(name);
        if (!type)
            return session->Send(TextResponse(http::status::not_found, "text/plain", "unknown proxy type\n"));
        return HandleCheck(session, session->LoopOf(), *type, target.Query);
    }
    if (path == "/")
        return session->Send(TextResponse(http::status::ok, "text/html; charset=utf-8",
                                          RenderFormPage(SmtpDoor.has_value())));
    if (path == "/livez")
        return session->Send(TextResponse(http::status::ok, "text/plain", "ok\n"));
    if (path == "/readyz")
    {
        if (SelfTestPassed && !Draining)
            return session->Send(TextResponse(http::status::ok, "text/plain", "ready\n"));
        if (SelfTestDone)
            AskSelfTest();
        return session->Send(TextResponse(http::status::service_unavailable, "text/plain",
                                          Draining       ? "draining\n"
                                          : SelfTestDone ? "judge self-test failing\n"
                                                         : "judge self-test pending\n"));
    }
    if (path == "/metrics")
        return session->Send(TextResponse(
            http::status::ok, "text/plain; version=0.0.4",
            Metrics.Render({Inflight.load(), SelfTestPassed, PublicPathPassed, Admission.OpenConnections(),
                            Admission.Queued()})));
    session->Send(TextResponse(http::status::not_found, "text/plain", "not found\n"));
}

void MTServiceState::HandleCheck(const std::shared_ptr<HttpSession>& session, MTServiceLoop& loop,
                                 MTProxyType type, std::string_view query)
{
    const MTCheckQuery parsed = ParseCheckQuery(query);
    const std::string client = session->ClientKeyText();
    bool counted = false;
    {
        // Counted before the drain can see it, or refused because the drain began.
        const std::lock_guard<std::mutex> hold(DrainLock);
        if (!Draining)
        {
            ++Inflight;
            counted = true;
        }
    }
    std::string refusal;
    if (!counted)
        refusal = "draining";
    // A check whose legs could not reach a judge would tell "not a proxy" of every proxy: not
    // tried while either way to the judge fails.
    else if (SelfTestDone && !(SelfTestPassed && PublicPathPassed))
    {
        refusal = "selftest";
        AskSelfTest();
    }
    else
    {
        switch (Admission.AdmitCheck(client))
        {
        case MTAdmission::Refusal::None:
            break;
        case MTAdmission::Refusal::Full:
            refusal = "inflight";
            break;
        case MTAdmission::Refusal::Client:
            refusal = "client";
            break;
        }
    }
    if (!refusal.empty())
    {
        // Uncounted by Send once its write is pending, so a drain never stops before it.
        Metrics.CountRefusal(refusal);
        LogRefusal(session->PeerAddress(), type, refusal, parsed);
        const bool busy = refusal == kRefusedClient || refusal == kRefusedInflight;
        return session->Send(
            UnavailableResponse(http::status::service_unavailable,
                                refusal == "selftest"
                                    ? (SelfTestPassed ? "The judge cannot be reached at the service's public address."
                                                      : "The service cannot reach its own judge.")
                                : refusal == "draining" ? "The service is stopping."
                                : refusal == kRefusedClient
                                    ? "This client has its share of checks in flight; try again "
                                      "shortly."
                                    : "The service is busy; try again shortly.",
                                busy ? refusal : std::string()),
            counted);
    }

    const Clock::time_point start = Clock::now();
    const std::string peer = session->PeerAddress();
    auto finish = [this, session, client, peer, start, type](const MTCheckReport& report,
                                                             const std::string& unavailable) {
        Admission.EndCheck(client);
        if (!unavailable.empty())
        {
            // Nothing is known of the proxy: no verdict, the program tries again later.
            const std::string reason = Draining && unavailable == "the service is stopping" ? "stopping"
                                       : unavailable == kNoSlotInTime                       ? kRefusedAddress
                                                                                            : kRefusedLocal;
            Metrics.CountRefusal(reason);
            LogRefusal(peer, type, reason, report.Query);
            return session->Send(UnavailableResponse(http::status::service_unavailable,
                                                     "The service cannot check now: " + unavailable + ".",
                                                     reason == "stopping" ? std::string() : reason),
                                 true);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        Metrics.CountCheck(report.Type, report.NotTried.empty(), report.Flags != 0, seconds);
        LogCheck(peer, report);
        session->Send(TextResponse(http::status::ok, "text/html; charset=utf-8", RenderAnswerPage(report)),
                      true);
    };
    try
    {
        loop.Checker->Run(type, parsed, finish);
    }
    catch (const std::exception& e)
    {
        Admission.EndCheck(client);
        LogError(e.what());
        Metrics.CountRefusal("local");
        session->Send(UnavailableResponse(http::status::service_unavailable, "Internal error."), true);
    }
}

void MTServiceState::LogCheck(const std::string& client, const MTCheckReport& report)
{
    std::string line;
    line.reserve(256 + 160 * report.Legs.size());
    line.append("{\"time\":\"").append(UtcNow());
    line.append("\",\"event\":\"check\",\"client\":\"").append(JsonEscape(client));
    line.append("\",\"type\":\"").append(ProxyTypeName(report.Type));
    line.append("\",\"proxy\":\"").append(JsonEscape(report.Query.Host));
    line.append("\",\"port\":").append(std::to_string(report.Query.Port));
    line.append(",\"timeout\":").append(std::to_string(report.Query.TimeoutSeconds));
    line.append(",\"flags\":").append(std::to_string(static_cast<int>(report.Flags)));
    line.append(",\"ms\":").append(std::to_string(report.Milliseconds));
    if (!report.NotTried.empty())
        line.append(",\"not_tried\":\"").append(JsonEscape(report.NotTried)).append("\"");
    line.append(",\"legs\":[");
    const char* separator = "";
    for (const MTLegReport& leg : report.Legs)
    {
        line.append(separator).append("{\"leg\":\"").append(JsonEscape(leg.Name));
        line.append("\",\"passed\":").append(leg.Passed ? "true" : "false");
        line.append(",\"ms\":").append(std::to_string(leg.Milliseconds));
        if (!leg.Failure.empty())
            line.append(",\"failure\":\"").append(JsonEscape(leg.Failure)).append("\"");
        if (!leg.ExitAddress.empty())
            line.append(",\"exit\":\"").append(JsonEscape(leg.ExitAddress)).append("\"");
        line.append("}");
        separator = ",";
    }
    line.append("]}\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void MTServiceState::LogRefusal(const std::string& client, MTProxyType type, const std::string& reason,
                                const MTCheckQuery& query)
{
    std::fprintf(stderr,
                 "{\"time\":\"%s\",\"event\":\"check\",\"client\":\"%s\",\"type\":\"%s\",\"refused\":\"%s\","
                 "\"status\":503,\"proxy\":\"%s\",\"port\":%d}\n",
                 UtcNow().c_str(), JsonEscape(client).c_str(), ProxyTypeName(type), reason.c_str(),
                 JsonEscape(query.Host).c_str(), query.Port);
}

MTService::MTService(const MTServiceSettings& settings, std::vector<std::string> arguments)
    : Self(std::make_unique<MTServiceState>(settings))
{
    Self->Arguments = std::move(arguments);
}

MTService::~MTService()
{
    // Transfers and checks go before the loops whose descriptors they use.
    for (const auto& loop : Self->Loops)
        loop->Checker.reset();
    for (const auto& loop : Self->Loops)
    {
        loop->Resolver.reset();
        loop->Curl.reset();
    }
}

int MTService::Run(bool handleSignals)
{
    MTServiceState& s = *Self;
    if (handleSignals)
    {
        s.Signals.emplace(s.Io, SIGTERM, SIGINT, SIGHUP);
        s.WaitForSignal();
    }
    s.Accept();
    s.ScheduleSelfTest(Clock::duration::zero());
    // The limits that follow from the file limit, so an operator sees what one client gets.
    rlimit files{};
    const long fileLimit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<long>(files.rlim_cur) : -1L;
    std::fprintf(
        stderr,
        "{\"time\":\"%s\",\"event\":\"start\",\"version\":\"%s\",\"listen\":\"%s\",\"public_url\":\"%s\","
        "\"file_limit\":%ld,\"max_inflight\":%d,\"max_per_client\":%d,\"max_connections\":%d,"
        "\"max_connections_per_client\":%d,\"max_threads_proposal\":%d,\"connect_timeout\":%d,"
        "\"judge_key\":\"%s\"}\n",
        UtcNow().c_str(), TOLLMARSH_VERSION,
        JsonEscape(
            EndpointText(s.Front->Bound().address(), static_cast<unsigned short>(s.HttpPort)))
            .c_str(),
        JsonEscape(s.Settings.PublicUrl).c_str(), fileLimit, s.Settings.MaxInflight, s.Settings.MaxPerClient,
        s.Settings.MaxConnections, s.Settings.MaxConnectionsPerClient, s.Settings.MaxThreadsProposal,
        s.Settings.ConnectTimeoutSeconds, s.Judge.Shared() ? "shared" : "own");
    // A handler that throws must not end the service: log it and serve on.
    auto serve = [](asio::io_context& io) {
        for (;;)
        {
            try
            {
                io.run();
                break;
            }
            catch (const std::exception& e)
            {
                LogError(e.what());
            }
        }
    };
    std::vector<std::thread> others;
    for (std::size_t k = 1; k < s.Loops.size(); ++k)
        others.emplace_back([&serve, &io = s.Loops[k]->Io] { serve(io); });
    serve(s.Io);
    s.StopLoops();
    for (std::thread& t : others)
        t.join();
    std::fprintf(stderr, "{\"time\":\"%s\",\"event\":\"stop\"}\n", UtcNow().c_str());
    return 0;
}

void MTService::RequestDrain()
{
    asio::post(Self->Io, [self = Self.get()] { self->Drain(); });
}

void MTService::RequestStop()
{
    asio::post(Self->Io, [self = Self.get()] { self->Stop(); });
}

void MTService::RequestReload()
{
    asio::post(Self->Io, [self = Self.get()] { self->Reload(); });
}

int MTService::JudgePort() const
{
    return Self->JudgeDoor->Bound().port();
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
