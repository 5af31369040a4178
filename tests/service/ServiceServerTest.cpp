// The running service on loopback: real sockets, real proxies, the whole event loop.
#include "service/ServiceServer.h"

#include <arpa/inet.h>
#include <fstream>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/TextUtils.h"
#include "service/AnswerPage.h"
#include "service/judge/SealedRecord.h"
#include "support/LoopbackProxy.h"
#include "support/LoopbackTcpServer.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int ConnectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the service");
    timeval limit{40, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Everything the service sends until it closes (or 40 s pass).
std::string ReadAll(int fd)
{
    std::string out;
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// One GET on its own connection, whole answer (status line, header and body).
std::string Get(int port, const std::string& target)
{
    const int fd = ConnectLoopback(port);
    test::SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answer = ReadAll(fd);
    close(fd);
    return answer;
}

bool Shows(const std::string& page, const char* marker)
{
    return FindStr(UpperStr(page), UpperStr(marker)) != 0;
}

std::uint8_t ShownFlags(const std::string& page)
{
    std::uint8_t flags = 0;
    for (std::uint8_t flag : {pfHttp, pfAnonymous, pfHighAnonymous, pfHttps, pfSocks4, pfSocks5})
    {
        if (Shows(page, ClassMarker(flag)))
            flags |= flag;
    }
    return flags;
}

// A port that accepts connections (the kernel completes them) but never answers.
class SilentListener
{
public:
    SilentListener()
    {
        Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(Fd, 64) != 0 ||
            getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        Port = ntohs(address.sin_port);
    }
    ~SilentListener() { close(Fd); }
    int Fd = -1;
    int Port = 0;
};

// A port nobody listens on: bound once, then closed.
int RefusedPort()
{
    const SilentListener taken;
    return taken.Port;
}

// A listener on 127.0.0.1 that runs `handler` for each connection on a thread of its own,
// so that connections overlap; at most `limit` connections. Joins everything when destroyed.
class ThreadedListener
{
public:
    explicit ThreadedListener(std::function<void(int fd)> handler, std::size_t limit = 256)
        : Handler(std::move(handler)), Limit(limit)
    {
        Accepting = std::thread([this] {
            for (std::size_t n = 0; n < Limit; ++n)
            {
                const int fd = accept4(Socket.Fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                Connections.emplace_back([this, fd] {
                    Handler(fd);
                    close(fd);
                });
            }
        });
    }
    ~ThreadedListener()
    {
        shutdown(Socket.Fd, SHUT_RDWR);
        Accepting.join();
        for (std::thread& t : Connections)
            t.join();
    }
    int Port() const { return Socket.Port; }

private:
    SilentListener Socket;
    std::function<void(int)> Handler;
    std::size_t Limit;
    std::thread Accepting;
    std::vector<std::thread> Connections;
};

// Relays bytes between `a` and `b` until either side closes or `limit` passes.
void Relay(int a, int b, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    char buffer[4096];
    while (Clock::now() < until)
    {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(fds, 2, 100) < 0)
            return;
        for (int i = 0; i < 2; ++i)
        {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0 ||
                !test::SendAll(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got))))
                return;
        }
    }
}

// A plain TCP forwarder to 127.0.0.1:`port`, passing bytes while `Enabled`, closing at once
// otherwise.
class Forwarder
{
public:
    explicit Forwarder(int port = 0)
        : Target(port), Listener([this](int fd) {
              if (!Enabled)
                  return;
              const int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
              sockaddr_in address{};
              address.sin_family = AF_INET;
              address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              address.sin_port = htons(static_cast<std::uint16_t>(Target.load()));
              if (connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                  Relay(fd, out, 5s);
              close(out);
          })
    {}
    int Port() const { return Listener.Port(); }
    std::atomic<int> Target;
    std::atomic<bool> Enabled = true;

private:
    ThreadedListener Listener;
};

class ServiceServerTest : public ::testing::Test
{
protected:
    void Start(int maxInflight = 64, bool allowPrivate = true, int maxPerTarget = 0)
    {
        StartWith([&](MTServiceSettings& settings) {
            settings.AllowPrivate = allowPrivate;
            settings.MaxInflight = maxInflight;
            if (maxPerTarget > 0)
            {
                settings.MaxPerTarget = maxPerTarget;
                settings.MaxPerProxy = maxPerTarget;
            }
        });
    }

    void StartWith(const std::function<void(MTServiceSettings&)>& adjust, bool waitUntilReady = true)
    {
        MTServiceSettings settings;
        settings.Listen = "127.0.0.1:0";
        settings.SmtpListen = "127.0.0.1:0";
        settings.AllowPrivate = true;
        settings.HeaderTimeoutSeconds = 1;
        settings.IdleTimeoutSeconds = 1;
        // Two loops whatever the machine: connections, checks and judge requests land on
        // either, so every test here also holds across loops.
        settings.Threads = 2;
        adjust(settings);
        Service = std::make_unique<MTService>(settings);
        StartRunning(waitUntilReady);
    }

    void StartRunning(bool waitUntilReady)
    {
        Port = Service->HttpPort();
        Runner = std::thread([this] { ExitCode = Service->Run(false); });
        if (!waitUntilReady)
            return;
        // Ready once the first judge self-test has passed.
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until && Get(Port, "/readyz").find(" 200 ") == std::string::npos)
            std::this_thread::sleep_for(20ms);
    }

    void TearDown() override
    {
        if (Runner.joinable())
        {
            Service->RequestDrain();
            Runner.join();
        }
    }

    std::string Check(const std::string& type, const std::string& proxy, int port, int timeout = 5)
    {
        return Get(Port, "/check/" + type + "?proxy=" + proxy + "&port=" + std::to_string(port) +
                             "&timeout=" + std::to_string(timeout));
    }

    std::unique_ptr<MTService> Service;
    std::thread Runner;
    int Port = 0;
    int ExitCode = -1;
};

TEST_F(ServiceServerTest, ServesItsConfigurationAndHealth)
{
    Start();
    const std::string cfg = Get(Port, "/tollmarsh.cfg");
    const std::string base = "http://127.0.0.1:" + std::to_string(Port);
    EXPECT_NE(cfg.find(" 200 "), std::string::npos);
    EXPECT_NE(cfg.find("\r\n\r\nTollmarsh\r\n[2.2]\r\nhttp-0 = " + base + "/check/http\r\n"),
              std::string::npos);
    EXPECT_NE(cfg.find("emailhttps-0 = " + base + "/check/emailhttps\r\n"), std::string::npos);
    EXPECT_NE(cfg.find("[end]\r\n"), std::string::npos);
    EXPECT_NE(Get(Port, "/livez").find(" 200 "), std::string::npos);
    EXPECT_NE(Get(Port, "/readyz").find(" 200 "), std::string::npos);
    EXPECT_NE(Get(Port, "/").find("<form"), std::string::npos);
    EXPECT_NE(Get(Port, "/metrics").find("tollmarsh_checks_in_flight 0"), std::string::npos);
    EXPECT_NE(Get(Port, "/nothing").find(" 404 "), std::string::npos);
}

TEST_F(ServiceServerTest, ClassifiesRealProxies)
{
    Start();
    const test::LoopbackProxy socks5(test::ProxyKind::Socks5);
    const test::LoopbackProxy http(test::ProxyKind::Http);
    const test::LoopbackProxy dante(test::ProxyKind::Socks4And5);

    // microsocks speaks SOCKS 5 only.
    EXPECT_EQ(ShownFlags(Check("socks", "127.0.0.1", socks5.Port())), pfSocks5);
    // tinyproxy adds Via (anonymous) and tunnels CONNECT.
    const std::string page = Check("http", "127.0.0.1", http.Port());
    EXPECT_TRUE(Shows(page, kTestingMarker));
    EXPECT_EQ(ShownFlags(page), pfHttp | pfAnonymous | pfHttps);
    EXPECT_EQ(ShownFlags(Check("https", "127.0.0.1", http.Port())), pfHttps);
    // dante, both SOCKS versions, also to the mail greeter.
    EXPECT_EQ(ShownFlags(Check("socks", "127.0.0.1", dante.Port())), pfSocks4 | pfSocks5);
    EXPECT_EQ(ShownFlags(Check("emailsocks4", "127.0.0.1", dante.Port())), pfSocks4);
    EXPECT_EQ(ShownFlags(Check("emailhttps", "127.0.0.1", http.Port())), pfHttps);
    // A proxy of the wrong kind passes nothing.
    EXPECT_EQ(ShownFlags(Check("http", "127.0.0.1", socks5.Port())), 0);
}

TEST_F(ServiceServerTest, CannedAnswersPassNothing)
{
    Start();
    // Answers every request, the CONNECT too, with the same page, as a captive portal does.
    const test::LoopbackTcpServer canned([](int fd, std::size_t) {
        test::ReadRequestHead(fd, 2s);
        test::SendAll(fd, test::HttpAnswer("200 OK", "hello"));
    });
    const std::string page = Check("http", "127.0.0.1", canned.Port());
    EXPECT_TRUE(Shows(page, kTestingMarker));
    EXPECT_EQ(ShownFlags(page), 0);
}

TEST_F(ServiceServerTest, UntestableRequestsGetAGenuineAnswerWithoutClass)
{
    Start();
    const std::string base = "/check/socks5?";
    for (const std::string& target :
         {"/check/socks5?proxy=127.0.0.1&port=" + std::to_string(RefusedPort()) + "&timeout=3",
          base + "proxy=127.0.0.1&port=0", base + "proxy=127.0.0.1&port=99999", base + "port=80",
          base + "proxy=%zz&port=abc&timeout=xyz", base + "proxy=a%20b&port=80",
          base + "proxy=127.0.0.1&port=" + std::to_string(Port), base + "proxy=169.254.169.254&port=80",
          base + "proxy=::ffff:127.0.0.1&port=" + std::to_string(Port),
          base + "proxy=nosuch.invalid&port=1080&timeout=3"})
    {
        SCOPED_TRACE(target);
        const std::string page = Get(Port, target);
        EXPECT_NE(page.find(" 200 "), std::string::npos);
        EXPECT_TRUE(Shows(page, kTestingMarker));
        EXPECT_EQ(ShownFlags(page), 0);
    }
    const std::string unknownType = Get(Port, "/check/socks6?proxy=127.0.0.1&port=80");
    EXPECT_NE(unknownType.find(" 404 "), std::string::npos);
    EXPECT_FALSE(Shows(unknownType, kTestingMarker));

    const int fd = ConnectLoopback(Port);
    test::SendAll(fd, "NONSENSE\r\n\r\n");
    EXPECT_NE(ReadAll(fd).find(" 400 "), std::string::npos);
    close(fd);
}

TEST_F(ServiceServerTest, GuardRefusesLoopbackNamesAtConnectTime)
{
    Start(64, false);
    const test::LoopbackProxy socks5(test::ProxyKind::Socks5);
    // A host name that resolves to loopback passes the query but not the connect-time guard.
    const std::string page = Check("socks5", "localhost", socks5.Port());
    EXPECT_TRUE(Shows(page, kTestingMarker));
    EXPECT_EQ(ShownFlags(page), 0);
    EXPECT_NE(page.find("loopback address"), std::string::npos);
    EXPECT_EQ(socks5.Log().find("connected"), std::string::npos);
    EXPECT_EQ(Get(Port, "/metrics").find("tollmarsh_guard_refusals_total 0"), std::string::npos);
}

TEST_F(ServiceServerTest, NeverAnsweringProxyIsAnsweredWithinItsTimeout)
{
    Start();
    const SilentListener silent;
    const auto begin = Clock::now();
    const std::string page = Check("http", "127.0.0.1", silent.Port, 2);
    const auto took = Clock::now() - begin;
    EXPECT_TRUE(Shows(page, kTestingMarker));
    EXPECT_EQ(ShownFlags(page), 0);
    EXPECT_LT(took, 3s);
    EXPECT_GT(took, 1s);
}

// The connect phase: a proxy that accepts and then says nothing fails a SOCKS leg at the end
// of it (a SOCKS proxy answers the greeting at once), while an HTTP leg keeps the whole
// budget for the proxy's answer. A proxy that never completes the handshake (its backlog
// full, so its SYNs go unanswered) fails every leg at the end of the connect phase.
TEST_F(ServiceServerTest, ConnectPhaseEndsLegsThatGotNowhere)
{
    StartWith([](MTServiceSettings& s) { s.ConnectTimeoutSeconds = 1; });
    const SilentListener mute;
    auto timed = [&](const std::string& type, int port, int timeout) {
        const auto begin = Clock::now();
        std::string page = Check(type, "127.0.0.1", port, timeout);
        return std::make_pair(std::move(page), Clock::now() - begin);
    };
    const auto [socks, socksTook] = timed("socks", mute.Port, 10);
    EXPECT_TRUE(Shows(socks, kTestingMarker));
    EXPECT_EQ(ShownFlags(socks), 0);
    EXPECT_TRUE(Shows(socks, "no answer to the SOCKS greeting within the connect time")) << socks;
    EXPECT_LT(socksTook, 3s);

    const auto [http, httpTook] = timed("http", mute.Port, 4);
    EXPECT_TRUE(Shows(http, kTestingMarker));
    EXPECT_GT(httpTook, 3s);

    // Backlog 0 takes one connection; two more fill what the kernel queues beyond it.
    const int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(full, 0), 0);
    ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int fullPort = ntohs(address.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i)
    {
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }
    std::this_thread::sleep_for(100ms);
    const auto [unreached, unreachedTook] = timed("http", fullPort, 10);
    EXPECT_TRUE(Shows(unreached, kTestingMarker));
    EXPECT_TRUE(Shows(unreached, "no connection within the connect time")) << unreached;
    EXPECT_LT(unreachedTook, 3s);
    for (int filler : fillers)
        close(filler);
    close(full);
}

// A check that found no free slot for its proxy's address within its budget was not tried:
// 503 with Retry-After and the reason, never the testing marker.
TEST_F(ServiceServerTest, NoSlotInTimeIsABusyAnswerNotAVerdict)
{
    StartWith([](MTServiceSettings& s) {
        s.MaxPerTarget = 1;
        s.MaxPerProxy = 1;
    });
    const SilentListener mute;
    auto holder = std::async(std::launch::async, [&] { return Check("socks5", "127.0.0.1", mute.Port, 4); });
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until &&
           Get(Port, "/metrics").find("tollmarsh_checks_in_flight 1") == std::string::npos)
        std::this_thread::sleep_for(10ms);
    const std::string waited = Check("socks5", "127.0.0.1", mute.Port, 1);
    EXPECT_NE(waited.find(" 503 "), std::string::npos) << waited;
    EXPECT_NE(waited.find("Retry-After: "), std::string::npos);
    EXPECT_NE(waited.find("X-Tollmarsh-Refused: address"), std::string::npos);
    EXPECT_FALSE(Shows(waited, kTestingMarker));
    EXPECT_TRUE(Shows(holder.get(), kTestingMarker));
}

// Many checks at once against a proxy that never answers (more connections than its backlog,
// so some never even connect): each one is answered within its timeout plus a second.
TEST_F(ServiceServerTest, ConcurrentNeverAnsweredChecksAllEndWithinTheirTimeout)
{
    constexpr int kChecks = 40;
    Start(64, true, kChecks);
    const SilentListener silent;
    std::vector<std::future<std::pair<std::string, Clock::duration>>> checks;
    for (int i = 0; i < kChecks; ++i)
        checks.push_back(std::async(std::launch::async, [&] {
            const auto begin = Clock::now();
            std::string page = Check("socks", "127.0.0.1", silent.Port, 2);
            return std::make_pair(std::move(page), Clock::now() - begin);
        }));
    for (auto& check : checks)
    {
        const auto [page, took] = check.get();
        EXPECT_TRUE(Shows(page, kTestingMarker));
        EXPECT_EQ(ShownFlags(page), 0);
        EXPECT_TRUE(Shows(page, "no answer within the time budget")) << page;
        EXPECT_LT(took, 3s);
    }
    EXPECT_NE(Get(Port, "/metrics").find("tollmarsh_checks_in_flight 0"), std::string::npos);
}

TEST_F(ServiceServerTest, OverTheCapIsRefusedWithoutTheTestingMarker)
{
    Start(1);
    const SilentListener silent;
    auto first = std::async(std::launch::async, [&] { return Check("socks5", "127.0.0.1", silent.Port, 3); });
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until &&
           Get(Port, "/metrics").find("tollmarsh_checks_in_flight 1") == std::string::npos)
        std::this_thread::sleep_for(10ms);

    const std::string refused = Check("socks5", "127.0.0.1", silent.Port, 3);
    EXPECT_NE(refused.find(" 503 "), std::string::npos);
    EXPECT_NE(refused.find("Retry-After: "), std::string::npos);
    EXPECT_NE(refused.find("X-Tollmarsh-Refused: inflight"), std::string::npos) << refused;
    EXPECT_FALSE(Shows(refused, kTestingMarker));
    EXPECT_TRUE(Shows(first.get(), kTestingMarker));
    EXPECT_NE(Get(Port, "/metrics").find("tollmarsh_refusals_total{reason=\"inflight\"} 1"),
              std::string::npos);
}

TEST_F(ServiceServerTest, StalledHeaderIsCutWhileOthersAreServed)
{
    Start();
    const int stalled = ConnectLoopback(Port);
    test::SendAll(stalled, "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    const auto begin = Clock::now();
    EXPECT_NE(Get(Port, "/livez").find(" 200 "), std::string::npos);
    EXPECT_LT(Clock::now() - begin, 500ms);
    // The header deadline is 1 s here: the service closes the connection without an answer.
    EXPECT_EQ(ReadAll(stalled), "");
    EXPECT_LT(Clock::now() - begin, 3s);
    close(stalled);

    const int huge = ConnectLoopback(Port);
    test::SendAll(huge, "GET /livez HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_NE(ReadAll(huge).find(" 431 "), std::string::npos);
    close(huge);
}

TEST_F(ServiceServerTest, DrainAnswersRunningChecksThenEnds)
{
    Start();
    const SilentListener silent;
    auto running =
        std::async(std::launch::async, [&] { return Check("socks5", "127.0.0.1", silent.Port, 2); });
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until &&
           Get(Port, "/metrics").find("tollmarsh_checks_in_flight 1") == std::string::npos)
        std::this_thread::sleep_for(10ms);
    Service->RequestDrain();
    std::this_thread::sleep_for(100ms);
    const std::string late = Check("socks5", "127.0.0.1", silent.Port, 2);
    EXPECT_NE(late.find(" 503 "), std::string::npos);
    // Stopping is not busy: the program is not told to come back.
    EXPECT_EQ(late.find("Retry-After"), std::string::npos) << late;
    EXPECT_TRUE(Shows(running.get(), kTestingMarker));
    Runner.join();
    EXPECT_EQ(ExitCode, 0);
}

// The most a /livez took while `busy` ran, asked every 20 ms.
std::chrono::milliseconds SlowestLivez(int port, const std::future<void>& busy)
{
    Clock::duration slowest{};
    while (busy.wait_for(20ms) != std::future_status::ready)
    {
        const auto begin = Clock::now();
        EXPECT_NE(Get(port, "/livez").find(" 200 "), std::string::npos);
        slowest = std::max(slowest, Clock::now() - begin);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(slowest);
}

// A name server that takes the queries and never answers: the checks of names give up at
// their budget, everything else is served meanwhile.
TEST_F(ServiceServerTest, SilentNameServerStallsNothing)
{
    const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(dns, reinterpret_cast<sockaddr*>(&address), &length), 0);
    StartWith(
        [&](MTServiceSettings& s) { s.DnsServers = "127.0.0.1:" + std::to_string(ntohs(address.sin_port)); });
    const test::LoopbackProxy socks5(test::ProxyKind::Socks5);

    std::future<void> slow = std::async(std::launch::async, [&] {
        std::vector<std::future<std::pair<std::string, Clock::duration>>> checks;
        for (const char* name : {"slow.example", "slower.example", "slowest.example"})
            checks.push_back(std::async(std::launch::async, [&, name] {
                const auto begin = Clock::now();
                std::string page = Check("socks5", name, 1080, 2);
                return std::make_pair(std::move(page), Clock::now() - begin);
            }));
        for (auto& check : checks)
        {
            const auto [page, took] = check.get();
            EXPECT_TRUE(Shows(page, kTestingMarker));
            EXPECT_EQ(ShownFlags(page), 0);
            EXPECT_TRUE(Shows(page, "host name not resolved within the time budget")) << page;
            EXPECT_LT(took, 2500ms);
        }
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ShownFlags(Check("socks5", "127.0.0.1", socks5.Port())), pfSocks5);
    const auto slowest = SlowestLivez(Port, slow);
    slow.get();
    EXPECT_LT(slowest, 50ms);
    RecordProperty("slowest_livez_ms", static_cast<int>(slowest.count()));
    close(dns);
}

// Every spelling of one address is that address: with one slot per address they run one
// after another, each answered genuinely. (Four parts with leading zeros are read as decimal,
// as lists mean them, so "0177.0.0.1" would be another address.)
TEST_F(ServiceServerTest, SpellingsOfOneAddressShareItsLimit)
{
    std::atomic<int> now = 0;
    std::atomic<int> most = 0;
    ThreadedListener counting([&](int) {
        most = std::max(most.load(), ++now);
        std::this_thread::sleep_for(200ms);
        --now;
    });
    StartWith([](MTServiceSettings& s) {
        s.MaxPerTarget = 1;
        s.MaxPerProxy = 1;
    });
    const std::vector<std::string> spellings = {"127.0.0.1", "2130706433", "0x7f000001", "0177.1",
                                                "127.1",     "127.0.1",    "0x7f.1",     "::ffff:127.0.0.1",
                                                "localhost"};
    std::vector<std::future<std::string>> checks;
    for (const std::string& host : spellings)
        checks.push_back(
            std::async(std::launch::async, [&, host] { return Check("socks5", host, counting.Port(), 10); }));
    for (auto& check : checks)
    {
        const std::string page = check.get();
        EXPECT_NE(page.find(" 200 "), std::string::npos);
        EXPECT_TRUE(Shows(page, kTestingMarker));
    }
    EXPECT_EQ(most.load(), 1);
}

// Several loops: the per-address limit holds across them (a slot freed on one loop goes to
// a check waiting on another), and a leg's judge request counts whichever loop it reaches.
TEST_F(ServiceServerTest, SeveralLoopsShareLimitsAndTheJudge)
{
    std::atomic<int> now = 0;
    std::atomic<int> most = 0;
    ThreadedListener counting([&](int) {
        const int open = ++now;
        int seen = most.load();
        while (open > seen && !most.compare_exchange_weak(seen, open))
        {
        }
        std::this_thread::sleep_for(100ms);
        --now;
    });
    StartWith([](MTServiceSettings& s) {
        s.Threads = 4;
        s.MaxPerTarget = 2;
        s.MaxPerProxy = 2;
    });
    const test::LoopbackProxy http(test::ProxyKind::Http);
    constexpr int kEach = 12;
    std::vector<std::future<std::string>> slow;
    std::vector<std::future<std::string>> proxied;
    for (int i = 0; i < kEach; ++i)
    {
        slow.push_back(std::async(std::launch::async, [&] { return Check("socks5", "127.0.0.1", counting.Port(), 10); }));
        proxied.push_back(std::async(std::launch::async, [&] { return Check("http", "127.0.0.1", http.Port(), 10); }));
    }
    for (auto& check : slow)
    {
        const std::string page = check.get();
        EXPECT_NE(page.find(" 200 "), std::string::npos) << page;
        EXPECT_TRUE(Shows(page, kTestingMarker));
    }
    for (auto& check : proxied)
        EXPECT_EQ(ShownFlags(check.get()), pfHttp | pfAnonymous | pfHttps);
    EXPECT_GE(most.load(), 1);
    EXPECT_LE(most.load(), 2);
    const std::string metrics = Get(Port, "/metrics");
    EXPECT_NE(metrics.find("tollmarsh_checks_in_flight 0"), std::string::npos);
    EXPECT_NE(metrics.find("tollmarsh_checks_total{type=\"http\",result=\"class\"} 12"), std::string::npos) << metrics;
}

// With a key file, the judge answers a nonce of its deployment at its door with a record any
// instance holding the key opens; a nonce of another key, made up, or at another door gets
// nothing, and each is counted.
TEST_F(ServiceServerTest, JudgeAnswersOnlyNoncesOfItsDeploymentAtTheirDoor)
{
    test::TempDir dir;
    const std::string key = "forty-eight bytes of a key this deployment shares";
    const std::string keyFile = dir.Write("judge.key", key).string();
    chmod(keyFile.c_str(), 0600);
    StartWith([&](MTServiceSettings& s) { s.JudgeKeyFiles = {keyFile}; });
    const int judgePort = Service->JudgePort();
    const std::string random(32, '7');
    const std::string ours = MakeNonce(key, MTJudgeDoor::JudgeListener, random);

    const std::string answer = Get(judgePort, "/judge/" + ours);
    ASSERT_NE(answer.find(" 200 "), std::string::npos) << answer;
    const MTOpenedRecord opened = OpenRecord({key}, ours, answer.substr(answer.find("\r\n\r\n") + 4));
    ASSERT_EQ(opened.Fault, MTSealFault::None) << answer;
    EXPECT_EQ(opened.Record.Peer, "127.0.0.1");
    for (const MTHeader& header : opened.Record.Headers)
        EXPECT_NE(header.first, "Host") << "the service's own headers stay out of the record";

    const struct
    {
        int Port;
        std::string Nonce;
        const char* Fault;
    } refused[] = {
        {judgePort, MakeNonce("another deployment's key, also long enough", MTJudgeDoor::JudgeListener, random),
         "forged"},
        {judgePort, "0123456789abcdef0123456789abcdef", "malformed"},
        {Port, ours, "wrong_door"},
    };
    for (const auto& r : refused)
    {
        SCOPED_TRACE(r.Fault);
        EXPECT_NE(Get(r.Port, "/judge/" + r.Nonce).find(" 404 "), std::string::npos);
        EXPECT_NE(Get(Port, "/metrics").find(std::string("tollmarsh_judge_refusals_total{fault=\"") + r.Fault + "\"} 1\n"),
                  std::string::npos);
    }
}

// A plain TCP forwarder to the service carries the judge's requests to it unchanged, but
// not to the judge's own listener the GET leg asks for: it is no proxy.
TEST_F(ServiceServerTest, PlainForwarderToTheServiceIsNoProxy)
{
    Start();
    const Forwarder forwarder(Port);
    const std::string page = Check("http", "127.0.0.1", forwarder.Port());
    EXPECT_TRUE(Shows(page, kTestingMarker));
    EXPECT_EQ(ShownFlags(page), 0);
}

// While the judge cannot be reached at the public address (a balancer in front that routes
// to no one yet) the instance is ready, since its own judge answers, but refuses checks and
// says so in /metrics; once the public path works, checks run within seconds.
TEST_F(ServiceServerTest, FailingPublicPathKeepsReadyRefusesChecksAndRecovers)
{
    Forwarder front;
    front.Enabled = false;
    StartWith([&](MTServiceSettings& s) { s.PublicUrl = "http://127.0.0.1:" + std::to_string(front.Port()); },
              false);
    front.Target = Port;
    auto until = Clock::now() + 10s;
    while (Clock::now() < until && Get(Port, "/readyz").find(" 200 ") == std::string::npos)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(Get(Port, "/readyz").find(" 200 "), std::string::npos);
    EXPECT_NE(Get(Port, "/metrics").find("tollmarsh_public_path_ok 0\n"), std::string::npos);
    const std::string refused = Check("socks5", "127.0.0.1", 1080);
    EXPECT_NE(refused.find(" 503 "), std::string::npos);
    EXPECT_NE(refused.find("public address"), std::string::npos) << refused;
    EXPECT_FALSE(Shows(refused, kTestingMarker));

    front.Enabled = true;
    const auto fixed = Clock::now();
    until = fixed + 10s;
    while (Clock::now() < until && Get(Port, "/metrics").find("tollmarsh_public_path_ok 1\n") == std::string::npos)
        std::this_thread::sleep_for(200ms);
    EXPECT_LT(Clock::now() - fixed, 5s);
    EXPECT_NE(Check("socks5", "127.0.0.1", 1080).find(" 200 "), std::string::npos);
}

// A key file that cannot be a deployment's key ends the start, naming the file and never a
// byte of it; the one next to it is fine.
TEST_F(ServiceServerTest, JudgeKeyFilesThatCannotBeUsedEndTheStart)
{
    test::TempDir dir;
    const auto write = [&](const std::string& name, const std::string& content, mode_t mode) {
        const std::string path = (dir.Path() / name).string();
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
        return path;
    };
    const std::string good(40, 'k');
    const struct
    {
        std::string Path;
        const char* Expect;
    } cases[] = {
        {write("empty", "", 0600), "is empty"},
        {write("short", std::string(31, 'k'), 0600), "fewer than 32"},
        {write("long", std::string(4097, 'k'), 0600), "more than 4096"},
        {write("others", good, 0604), "others may read"},
        {write("groupwrite", good, 0620), "others may read or change"},
        {(dir.Path() / "missing").string(), "cannot be read"},
        {dir.Path().string(), "not a regular file"},
    };
    for (const auto& c : cases)
    {
        MTServiceSettings s;
        s.Listen = "127.0.0.1:0";
        s.JudgeKeyFiles = {write("fine", good, 0600), c.Path};
        try
        {
            MTService service(s);
            ADD_FAILURE() << c.Path << " was taken";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.Expect), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("kkkk"), std::string::npos) << "key bytes in the message";
        }
    }
}

// Closed ports of one address: after the burst, its failing connections come at the set
// rate. A live proxy of another address is checked at full speed meanwhile.
TEST_F(ServiceServerTest, ScanOfClosedPortsIsSlowedLiveProxiesAreNot)
{
    StartWith([](MTServiceSettings& s) {
        s.FailRate = 20;
        s.FailBurst = 40;
    });
    const test::LoopbackProxy socks5(test::ProxyKind::Socks5);
    constexpr int kPorts = 100;
    std::vector<int> closed;
    for (int i = 0; i < kPorts; ++i)
        closed.push_back(RefusedPort());

    auto run = [&](int checks, const std::function<std::string(int)>& one) {
        std::atomic<int> next = 0;
        std::vector<std::future<void>> workers;
        for (int w = 0; w < 10; ++w)
            workers.push_back(std::async(std::launch::async, [&] {
                for (int i = next++; i < checks; i = next++)
                {
                    const std::string page = one(i);
                    EXPECT_TRUE(Shows(page, kTestingMarker)) << page;
                }
            }));
        const auto begin = Clock::now();
        for (auto& w : workers)
            w.get();
        return Clock::now() - begin;
    };
    // The live proxy on 127.0.0.1, the closed ports on 127.0.0.5 (nothing listens there).
    const auto farm = run(kPorts, [&](int) {
        const std::string page = Check("socks5", "127.0.0.1", socks5.Port());
        EXPECT_EQ(ShownFlags(page), pfSocks5);
        return page;
    });
    const auto scan = run(
        kPorts, [&](int i) { return Check("socks5", "127.0.0.5", closed[static_cast<std::size_t>(i)], 10); });
    // 100 failing connections at 20 a second after a burst of 40: at least three seconds.
    EXPECT_GT(scan, 2500ms);
    EXPECT_LT(farm, 2500ms);
    RecordProperty("farm_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(farm).count()));
    RecordProperty("scan_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(scan).count()));
}

int ConnectFrom(const char* source, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the service");
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// One address opening connections by the dozen keeps its share; the surplus is closed at
// once and counted, and other clients are served.
TEST_F(ServiceServerTest, ConnectionsBeyondAClientsShareAreClosedAtOnce)
{
    // A client's connections are never limited below its checks in flight and the slack: the
    // limit set here (4) becomes 1 + kConnectionSlack.
    constexpr int kLimit = 1 + kConnectionSlack;
    StartWith([](MTServiceSettings& s) {
        s.MaxPerClient = 1;
        s.MaxThreadsProposal = 1;
        s.MaxConnectionsPerClient = 4;
        s.HeaderTimeoutSeconds = 10;
    });
    std::vector<int> idle;
    for (int i = 0; i < kLimit + 6; ++i)
        idle.push_back(ConnectFrom("127.0.0.7", Port));
    // Those closed at once, seen within 300 ms all together.
    int closedAtOnce = 0;
    std::vector<pollfd> watched;
    for (int fd : idle)
        watched.push_back({fd, POLLIN, 0});
    const auto until = Clock::now() + 300ms;
    while (Clock::now() < until)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (poll(watched.data(), watched.size(), static_cast<int>(left.count()) + 1) <= 0)
            break;
        for (pollfd& p : watched)
        {
            char byte = 0;
            if ((p.revents & (POLLIN | POLLHUP)) != 0 && read(p.fd, &byte, 1) == 0)
                ++closedAtOnce;
            if (p.revents != 0)
                p.fd = -1;
        }
    }
    EXPECT_EQ(closedAtOnce, 6);
    EXPECT_NE(Get(Port, "/livez").find(" 200 "), std::string::npos);
    const std::string metrics = Get(Port, "/metrics");
    EXPECT_NE(metrics.find("tollmarsh_connections_total{result=\"refused\",limit=\"client\"} 6"),
              std::string::npos);
    EXPECT_NE(metrics.find("tollmarsh_connections_open " + std::to_string(kLimit + 1)), std::string::npos)
        << metrics;
    for (int fd : idle)
        close(fd);
}

// A new connection's header is due within the header timeout of its start; a kept-alive
// connection ends after the idle timeout. Neither adds to the other.
TEST_F(ServiceServerTest, HeaderAndIdleDeadlinesDoNotAddUp)
{
    Start();
    const int slow = ConnectLoopback(Port);
    const auto begin = Clock::now();
    std::this_thread::sleep_for(700ms);
    test::SendAll(slow, "GET /livez HTTP/1.1\r\n");
    EXPECT_EQ(ReadAll(slow), "");
    EXPECT_LT(Clock::now() - begin, 1400ms);
    close(slow);

    const int kept = ConnectLoopback(Port);
    test::SendAll(kept, "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto answered = Clock::now();
    const std::string answer = ReadAll(kept);
    EXPECT_NE(answer.find(" 200 "), std::string::npos);
    EXPECT_GT(Clock::now() - answered, 800ms);
    EXPECT_LT(Clock::now() - answered, 1400ms);
    close(kept);
}

TEST_F(ServiceServerTest, MetricsCountErrorsAndServeOnTheirOwnListener)
{
    const int metricsPort = RefusedPort();
    StartWith([&](MTServiceSettings& s) { s.MetricsListen = "127.0.0.1:" + std::to_string(metricsPort); });
    const int bad = ConnectLoopback(Port);
    test::SendAll(bad, "NONSENSE\r\n\r\n");
    ReadAll(bad);
    close(bad);
    Check("socks5", "127.0.0.1", RefusedPort(), 2);
    const std::string metrics = Get(metricsPort, "/metrics");
    EXPECT_NE(metrics.find("tollmarsh_error_answers_total{status=\"400\",reason=\"bad request\"} 1"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("le=\"30\""), std::string::npos);
    EXPECT_NE(metrics.find("tollmarsh_checks_queued 0"), std::string::npos);
    EXPECT_NE(metrics.find("tollmarsh_accept_failures_total 0"), std::string::npos);
    // The sum is printed exactly, not rounded to a few digits.
    const std::string key = "tollmarsh_check_duration_seconds_sum{type=\"socks5\"} ";
    const auto sum = metrics.find(key);
    ASSERT_NE(sum, std::string::npos);
    const std::string value = metrics.substr(sum + key.size(), metrics.find('\n', sum) - sum - key.size());
    EXPECT_GT(value.size(), 8u) << value;
    EXPECT_NE(Get(metricsPort, "/livez").find(" 404 "), std::string::npos);
}

// A proxy's exit address that is also a client using up its share of connections (a farm
// exiting from one address, or a flood meant to make the proxy look dead): the proxy's own
// requests for the judge still get through, at the judge's listener and at the front door.
TEST_F(ServiceServerTest, FloodFromAProxysExitDoesNotFailItsChecks)
{
    constexpr int kShare = 1 + kConnectionSlack;
    constexpr int kBeyond = 4;
    StartWith([](MTServiceSettings& s) {
        s.MaxPerClient = 1;
        s.MaxConnectionsPerClient = 4;
        s.HeaderTimeoutSeconds = 20;
    });
    const char* exitAddress = "127.0.0.9";
    const test::LoopbackProxy socks5(test::ProxyKind::Socks5, test::ProxyPlacement("127.0.0.1", exitAddress, true));
    const test::LoopbackProxy http(test::ProxyKind::Http, test::ProxyPlacement("127.0.0.1", exitAddress, true));
    std::vector<int> flood;
    for (int i = 0; i < kShare + kBeyond; ++i)
        flood.push_back(ConnectFrom(exitAddress, Port));
    // The exit's share is full once those beyond it have been closed.
    const std::string refused =
        "tollmarsh_connections_total{result=\"refused\",limit=\"client\"} " + std::to_string(kBeyond);
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until && Get(Port, "/metrics").find(refused) == std::string::npos)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(Get(Port, "/metrics").find(refused), std::string::npos);

    // SOCKS 5 asks for the judge at the front door; the HTTP proxy's GET at the judge's
    // listener, its CONNECT tunnel at the front door.
    EXPECT_EQ(ShownFlags(Check("socks", "127.0.0.1", socks5.Port())), pfSocks5);
    EXPECT_EQ(ShownFlags(Check("http", "127.0.0.1", http.Port())) & (pfHttp | pfHttps), pfHttp | pfHttps);

    // With no leg waiting for the judge, a connection beyond the share is closed at once.
    const int extra = ConnectFrom(exitAddress, Port);
    test::SendAll(extra, "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(ReadAll(extra).find(" 200 "), std::string::npos);
    close(extra);
    for (int fd : flood)
        close(fd);
}

// Out of descriptors, the greeter's listener pauses between attempts instead of spinning, and
// greets the waiting connection once descriptors are free again.
TEST_F(ServiceServerTest, GreeterListenerBacksOffWhileOutOfDescriptors)
{
    Start();
    const int smtpPort = Service->SmtpPort();
    ASSERT_GT(smtpPort, 0);
    const int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    // Every descriptor taken, under a limit lowered for the while (the service shares this
    // process's table).
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
        fillers.push_back(fd);
    const int exhausted = errno;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(smtpPort));
    const int connected = connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::this_thread::sleep_for(1500ms);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(exhausted, EMFILE);
    ASSERT_EQ(connected, 0);
    const auto cpu = [](const rusage& u) {
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    EXPECT_LT(cpu(after) - cpu(before), 300ms);

    timeval limit{10, 0};
    setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char greeting[64] = {};
    EXPECT_GT(read(waiting, greeting, sizeof greeting - 1), 0);
    EXPECT_EQ(std::string(greeting).rfind("220 ", 0), 0u) << greeting;
    close(waiting);
    // A few attempts, each after a longer pause (100 ms doubling to 1 s).
    const std::string metrics = Get(Port, "/metrics");
    const std::string key = "\ntollmarsh_accept_failures_total ";
    const auto at = metrics.find(key);
    ASSERT_NE(at, std::string::npos);
    const int failures = std::stoi(metrics.substr(at + key.size()));
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 8);
}

} // namespace
} // namespace tollmarsh
