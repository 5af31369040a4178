// The running service on loopback: real sockets, real proxies, the whole event loop.
#include "service/ServiceServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/TextUtils.h"
#include "service/AnswerPage.h"
#include "support/LoopbackProxy.h"
#include "support/LoopbackTcpServer.h"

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

class ServiceServerTest : public ::testing::Test
{
protected:
    void Start(int maxInflight = 64, bool allowPrivate = true, int maxPerTarget = 0)
    {
        MTServiceSettings settings;
        settings.Listen = "127.0.0.1:0";
        settings.SmtpListen = "127.0.0.1:0";
        settings.AllowPrivate = allowPrivate;
        settings.MaxInflight = maxInflight;
        if (maxPerTarget > 0)
            settings.MaxPerTarget = maxPerTarget;
        settings.HeaderTimeoutSeconds = 1;
        Service = std::make_unique<MTService>(settings);
        Port = Service->HttpPort();
        Runner = std::thread([this] { ExitCode = Service->Run(false); });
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
        EXPECT_TRUE(Shows(page, "no answer within the time budget"));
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
    EXPECT_TRUE(Shows(running.get(), kTestingMarker));
    Runner.join();
    EXPECT_EQ(ExitCode, 0);
}

} // namespace
} // namespace tollmarsh
