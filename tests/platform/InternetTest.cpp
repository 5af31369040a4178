#include "platform/Internet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/LoopbackTcpServer.h"
#include "support/ScopedEnvironment.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;
using test::LoopbackHttpServer;
using test::LoopbackProxy;
using test::LoopbackTcpServer;
using test::ProxyKind;
using test::ScopedSystemProxy;

// Every byte value, several times over, so that nothing is decoded or cut at a zero byte.
std::string AllBytes(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 7) % 256);
    return bytes;
}

struct Fetched
{
    long Status = 0;
    std::string Body;
    std::size_t LargestRead = 0;
};

// The whole body through the layer, or nothing when opening or a read fails.
std::optional<Fetched> Fetch(std::int32_t accessType, const std::string& url,
                             MTInternetRequestOptions options = {}, const std::string& agent = "TestAgent/1")
{
    const auto session = MTInternetSession::Open(agent, accessType);
    if (!session)
        return std::nullopt;
    const auto request = session->OpenUrl(url, options);
    if (!request)
        return std::nullopt;
    Fetched result;
    char buffer[1000];
    for (;;)
    {
        std::size_t got = 0;
        if (!request->Read(buffer, sizeof buffer, got))
            return std::nullopt;
        if (got == 0)
            break;
        result.LargestRead = std::max(result.LargestRead, got);
        result.Body.append(buffer, got);
    }
    result.Status = request->StatusCode();
    return result;
}

class InternetTest : public ::testing::Test
{
protected:
    ScopedSystemProxy Direct;
    LoopbackHttpServer Server;
};

TEST_F(InternetTest, BodyArrivesUnchangedInReadsOfAtMostTheSizeAsked)
{
    for (std::size_t length : {0u, 1u, 999u, 1000u, 1001u, 70000u})
    {
        Server.Server().Get("/" + std::to_string(length),
                            [length](const httplib::Request&, httplib::Response& res) {
                                res.set_content(AllBytes(length), "application/octet-stream");
                            });
    }
    Server.Start();
    for (std::size_t length : {0u, 1u, 999u, 1000u, 1001u, 70000u})
    {
        SCOPED_TRACE(length);
        const auto fetched = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/" + std::to_string(length)));
        ASSERT_TRUE(fetched);
        EXPECT_EQ(fetched->Body, AllBytes(length));
        EXPECT_LE(fetched->LargestRead, 1000u);
        EXPECT_EQ(fetched->Status, 200);
    }
}

TEST_F(InternetTest, ChunkedBodyFasterThanItsReaderArrivesUnchanged)
{
    // The server writes far ahead of the 1000-byte reads, in pieces that fit neither the
    // reads nor curl's buffer, so the transfer is held back and resumed many times, also in
    // the middle of a chunk.
    constexpr std::size_t kLength = 3 * 1024 * 1024 + 5;
    static constexpr std::size_t kPiece = 40009;
    const std::string body = AllBytes(kLength);
    Server.Server().Get("/chunked", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&body](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body.size())
                {
                    sink.done();
                    return true;
                }
                return sink.write(body.data() + offset, std::min(kPiece, body.size() - offset));
            });
    });
    Server.Start();
    const auto fetched = Fetch(INTERNET_OPEN_TYPE_DIRECT, Server.Url("/chunked"));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->Body.size(), kLength);
    EXPECT_TRUE(fetched->Body == body);
    EXPECT_LE(fetched->LargestRead, 1000u);
}

TEST_F(InternetTest, ReadAfterTheEndKeepsReportingTheEnd)
{
    Server.Server().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "text/plain"); });
    Server.Start();
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_DIRECT);
    ASSERT_TRUE(session);
    const auto request = session->OpenUrl(Server.Url());
    ASSERT_TRUE(request);
    char buffer[2];
    std::size_t got = 0;
    ASSERT_TRUE(request->Read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 2u);
    ASSERT_TRUE(request->Read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 1u);
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(request->Read(buffer, sizeof buffer, got));
        EXPECT_EQ(got, 0u);
    }
    EXPECT_FALSE(request->Read(buffer, 0, got));
}

TEST_F(InternetTest, RequestCarriesAgentAndPragmaAndFollowsRedirects)
{
    Server.Server().Get("/start", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "session=1; Path=/");
        res.set_redirect(Server.Url("/end"));
    });
    Server.Server().Get("/end", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("end", "text/plain");
    });
    Server.Start();

    const auto fetched = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/start"));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->Body, "end");
    const auto requests = Server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests)
    {
        EXPECT_EQ(request.Method, "GET");
        EXPECT_EQ(request.Header("User-Agent"), "TestAgent/1");
        EXPECT_EQ(request.Header("Pragma"), "no-cache");
        EXPECT_FALSE(request.HasHeader("Via"));
    }
    // The flag keeps the cookie the first answer set from being sent to the second.
    EXPECT_FALSE(requests[1].HasHeader("Cookie"));
}

TEST_F(InternetTest, CookiesLiveForOneRequestOnlyWithoutTheNoCookiesFlag)
{
    Server.Server().Get("/start", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "session=1; Path=/");
        res.set_redirect(Server.Url("/end"));
    });
    Server.Server().Get("/end", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("end", "text/plain");
    });
    Server.Start();

    MTInternetRequestOptions options;
    options.Flags = kStandardRequestFlags & ~INTERNET_FLAG_NO_COOKIES & ~INTERNET_FLAG_PRAGMA_NOCACHE;
    ASSERT_TRUE(Fetch(INTERNET_OPEN_TYPE_DIRECT, Server.Url("/start"), options));
    ASSERT_TRUE(Fetch(INTERNET_OPEN_TYPE_DIRECT, Server.Url("/end"), options));
    const auto requests = Server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].Header("Cookie"), "session=1");
    EXPECT_FALSE(requests[1].HasHeader("Pragma"));
    EXPECT_FALSE(requests[2].HasHeader("Cookie"));
}

TEST_F(InternetTest, AnErrorPageIsAnAnswer)
{
    Server.Server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<html>not here</html>", "text/html");
    });
    Server.Start();
    const auto fetched = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/missing"));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->Status, 404);
    EXPECT_EQ(fetched->Body, "<html>not here</html>");
}

TEST_F(InternetTest, NoAnswerMeansNoUrlHandle)
{
    Server.Start();
    // A port that nothing listens on any more.
    const int closedPort = [] {
        LoopbackHttpServer gone;
        return gone.Port();
    }();
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);
    for (const std::string& url :
         {"http://127.0.0.1:" + std::to_string(closedPort) + "/", std::string("http://"),
          std::string("not a url"), "ftp://127.0.0.1:" + std::to_string(Server.Port()) + "/",
          std::string("file:///etc/hostname")})
    {
        SCOPED_TRACE(url);
        EXPECT_FALSE(session->OpenUrl(url));
    }
    EXPECT_EQ(Server.RequestCount(), 0u);
}

TEST_F(InternetTest, RedirectToAnotherSchemeIsNotFollowed)
{
    Server.Server().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/hostname");
    });
    Server.Start();
    EXPECT_FALSE(Fetch(INTERNET_OPEN_TYPE_DIRECT, Server.Url()));
}

TEST(InternetSessionTest, OnlyKnownAccessTypesOpen)
{
    EXPECT_TRUE(MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG));
    EXPECT_TRUE(MTInternetSession::Open("a", INTERNET_OPEN_TYPE_DIRECT));
    EXPECT_FALSE(MTInternetSession::Open("a", 3));
    EXPECT_FALSE(MTInternetSession::Open("a", -1));
}

TEST_F(InternetTest, AnswerCutOffInTheBodyFailsTheRead)
{
    LoopbackTcpServer cut([](int socket, std::size_t) {
        test::ReadRequestHead(socket);
        test::SendAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'x'));
    });
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);
    const auto request = session->OpenUrl(cut.Url());
    ASSERT_TRUE(request);
    char buffer[1000];
    std::size_t got = 0;
    std::string body;
    while (request->Read(buffer, sizeof buffer, got) && got > 0)
        body.append(buffer, got);
    EXPECT_EQ(body, std::string(100, 'x'));
    EXPECT_FALSE(request->Read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
}

TEST_F(InternetTest, ConnectionClosedWithoutAnswerFailsToOpen)
{
    LoopbackTcpServer silent([](int socket, std::size_t) { test::ReadRequestHead(socket); });
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->OpenUrl(silent.Url()));
    EXPECT_EQ(silent.ConnectionCount(), 1u);
}

TEST_F(InternetTest, TotalTimeOutEndsAStalledRequest)
{
    LoopbackTcpServer stalled([](int socket, std::size_t) { test::WaitForPeerClose(socket); });
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);
    MTInternetRequestOptions options;
    options.TotalTimeoutMs = 200;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->OpenUrl(stalled.Url(), options));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(InternetTest, AbortEndsAWaitingCallAndAnyLaterOne)
{
    LoopbackTcpServer stalled([](int socket, std::size_t index) {
        test::ReadRequestHead(socket);
        // The second connection gets a body that starts and then stops.
        if (index == 1)
            test::SendAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        test::WaitForPeerClose(socket);
    });
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);

    std::atomic<bool> abort = false;
    MTInternetRequestOptions options;
    options.Abort = &abort;
    {
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            abort = true;
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(session->OpenUrl(stalled.Url(), options));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        stopper.join();
        EXPECT_FALSE(session->OpenUrl(stalled.Url(), options));
    }

    // A read waiting for the rest of a body that has begun gives up too.
    abort = false;
    const auto request = session->OpenUrl(stalled.Url(), options);
    ASSERT_TRUE(request);
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        abort = true;
    });
    char buffer[1000];
    std::size_t got = 0;
    EXPECT_FALSE(request->Read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
    stopper.join();
}

// ---------------------------------------------------------------------------------------------
// Kept connections

// The whole body of an open request, or "<failed>" when a read fails.
std::string ReadToEnd(MTInternetRequest& request)
{
    std::string body;
    char buffer[1000];
    for (;;)
    {
        std::size_t got = 0;
        if (!request.Read(buffer, sizeof buffer, got))
            return "<failed>";
        if (got == 0)
            return body;
        body.append(buffer, got);
    }
}

// The path of a request head's request line.
std::string RequestPath(std::string_view head)
{
    const std::size_t start = head.find(' ') + 1;
    return std::string(head.substr(start, head.find(' ', start) - start));
}

// The values of every header line called `name` (letter case ignored) in a request head.
std::vector<std::string> HeaderValues(std::string_view head, std::string_view name)
{
    std::vector<std::string> values;
    for (std::size_t start = head.find("\r\n"); start != std::string_view::npos && start + 2 < head.size();)
    {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            values.emplace_back(line.substr(line.find_first_not_of(' ', colon + 1)));
        start = end;
    }
    return values;
}

// A keep-alive answer with `body`, and `headers` (whole lines) before the empty line.
std::string KeepAliveAnswer(std::string_view body, std::string_view headers = {})
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(headers) + "\r\n" + std::string(body);
}

// An HTTP/1.1 server that serves every request a client sends on a connection until the
// client closes it, and records the requests and the connections the client closed. Raw
// sockets, so that the test sees every header line exactly as sent and which connection
// carried it. Connections are served one at a time, in order (see LoopbackTcpServer).
class KeepAliveServer
{
public:
    struct Reply
    {
        /// The bytes sent back; none for no answer.
        std::string Bytes;
        /// Whether the server closes the connection after sending them.
        bool Close = false;
    };
    using Handler =
        std::function<Reply(std::size_t connection, std::size_t request, const std::string& head)>;

    struct Seen
    {
        std::size_t Connection;
        std::string Head;
    };

    /// `handler` (default: the request's path as the body) answers each request.
    explicit KeepAliveServer(Handler handler = {}) : OnRequest(std::move(handler)) {}

    std::string Url(std::string_view path) const { return Tcp.Url(path); }
    std::size_t ConnectionCount() const { return Tcp.ConnectionCount(); }

    std::vector<Seen> Requests() const
    {
        const std::lock_guard guard(Lock);
        return Requested;
    }

    std::size_t ClosedByClient() const
    {
        const std::lock_guard guard(Lock);
        return Closed;
    }

    /// Waits until the client has closed `count` connections; false when `limit` passed first.
    bool WaitClosedByClient(std::size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock guard(Lock);
        return Wake.wait_for(guard, limit, [&] { return Closed >= count; });
    }

private:
    void Serve(int socket, std::size_t connection)
    {
        for (std::size_t request = 0; request < 100; ++request)
        {
            pollfd waiting{socket, POLLIN, 0};
            if (::poll(&waiting, 1, 10000) <= 0)
                return;
            char first = 0;
            if (::recv(socket, &first, 1, MSG_PEEK) <= 0)
            {
                {
                    const std::lock_guard guard(Lock);
                    ++Closed;
                }
                Wake.notify_all();
                return;
            }
            const std::string head = test::ReadRequestHead(socket);
            {
                const std::lock_guard guard(Lock);
                Requested.push_back({connection, head});
            }
            const Reply reply = OnRequest ? OnRequest(connection, request, head)
                                          : Reply{KeepAliveAnswer(RequestPath(head)), false};
            if (!test::SendAll(socket, reply.Bytes) || reply.Close)
                return;
        }
    }

    Handler OnRequest;
    mutable std::mutex Lock;
    std::condition_variable Wake;
    std::vector<Seen> Requested;
    std::size_t Closed = 0;
    // Last, so that its thread starts after the members above exist and ends before they go.
    LoopbackTcpServer Tcp{[this](int socket, std::size_t connection) { Serve(socket, connection); }};
};

TEST(KeepAliveTest, RequestsOfAThreadShareAConnectionButSendOnlyTheirOwnHeaders)
{
    const ScopedSystemProxy direct;
    // Every answer sets a cookie, which no later request may send back.
    KeepAliveServer server([](std::size_t, std::size_t, const std::string& head) {
        const std::string path = RequestPath(head);
        return KeepAliveServer::Reply{
            KeepAliveAnswer(path, "Set-Cookie: seen" + path.substr(1) + "=1; Path=/\r\n")};
    });
    constexpr std::uint32_t withCookies = kStandardRequestFlags & ~INTERNET_FLAG_NO_COOKIES;
    constexpr std::uint32_t withoutPragma = kStandardRequestFlags & ~INTERNET_FLAG_PRAGMA_NOCACHE;
    struct Step
    {
        const char* Path;
        const char* Agent;
        std::uint32_t Flags;
    };
    const Step steps[] = {
        {"/first", "First/1", kStandardRequestFlags},
        {"/other-agent", "Second/2", kStandardRequestFlags},
        {"/no-agent-no-pragma", "", withoutPragma},
        {"/cookie-engine", "Cookies/3", withCookies},
        {"/cookie-engine-again", "Cookies/3", withCookies},
        {"/standard-again", "Last/4", kStandardRequestFlags},
    };
    {
        const MTInternetKeepAlive keepAlive;
        for (const Step& step : steps)
        {
            MTInternetRequestOptions options;
            options.Flags = step.Flags;
            const auto fetched =
                Fetch(INTERNET_OPEN_TYPE_PRECONFIG, server.Url(step.Path), options, step.Agent);
            ASSERT_TRUE(fetched) << step.Path;
            EXPECT_EQ(fetched->Body, step.Path);
        }
        EXPECT_EQ(server.ClosedByClient(), 0u) << "the connection stays open while the scope lives";
    }
    EXPECT_TRUE(server.WaitClosedByClient(1, 5s)) << "the end of the scope closes it";
    EXPECT_EQ(server.ConnectionCount(), 1u);

    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), std::size(steps));
    for (std::size_t i = 0; i < seen.size(); ++i)
    {
        const Step& step = steps[i];
        SCOPED_TRACE(step.Path);
        EXPECT_EQ(RequestPath(seen[i].Head), step.Path);
        EXPECT_EQ(HeaderValues(seen[i].Head, "User-Agent"),
                  *step.Agent ? std::vector<std::string>{step.Agent} : std::vector<std::string>{});
        EXPECT_EQ(HeaderValues(seen[i].Head, "Pragma"), (step.Flags & INTERNET_FLAG_PRAGMA_NOCACHE)
                                                            ? std::vector<std::string>{"no-cache"}
                                                            : std::vector<std::string>{});
        EXPECT_EQ(HeaderValues(seen[i].Head, "Cookie"), std::vector<std::string>{});
    }
}

TEST(KeepAliveTest, WithoutAScopeEveryRequestClosesItsConnection)
{
    const ScopedSystemProxy direct;
    KeepAliveServer server;
    for (const char* path : {"/one", "/two"})
    {
        const auto fetched = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, server.Url(path));
        ASSERT_TRUE(fetched);
        EXPECT_EQ(fetched->Body, path);
    }
    EXPECT_TRUE(server.WaitClosedByClient(2, 5s));
    EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST(KeepAliveTest, AKeptConnectionTheServerDroppedIsReplaced)
{
    const ScopedSystemProxy direct;
    struct Case
    {
        const char* Name;
        // The request of the first connection after whose reading the server closes it, with
        // no answer to it (0: it answers the first request, then closes).
        std::size_t ClosedAt;
    };
    for (const Case& c :
         {Case{"closed after its first answer", 0}, Case{"closed when the next request came", 1}})
    {
        SCOPED_TRACE(c.Name);
        KeepAliveServer server([&c](std::size_t connection, std::size_t request, const std::string& head) {
            const bool drop = connection == 0 && request == c.ClosedAt;
            const bool answer = !drop || c.ClosedAt == 0;
            return KeepAliveServer::Reply{answer ? KeepAliveAnswer(RequestPath(head)) : std::string(), drop};
        });
        const MTInternetKeepAlive keepAlive;
        for (const char* path : {"/first", "/second"})
        {
            const auto fetched = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, server.Url(path));
            ASSERT_TRUE(fetched) << path;
            EXPECT_EQ(fetched->Body, path);
        }
        EXPECT_EQ(server.ConnectionCount(), 2u);
        const auto seen = server.Requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().Connection, 1u);
        EXPECT_EQ(RequestPath(seen.back().Head), "/second");
    }
}

TEST(KeepAliveTest, AnAnswerNotReadToItsEndLeavesNothingForTheNextRequest)
{
    const ScopedSystemProxy direct;
    struct Case
    {
        const char* Name;
        // Whether the server sends the whole body at once; otherwise its first 100 bytes,
        // and it waits.
        bool Whole;
        // What the client reads of it before closing the request; with a stalled body, a read
        // of more than has arrived waits and is aborted.
        std::size_t Read;
    };
    const Case cases[] = {
        {"closed with the rest of the body still to come", false, 100},
        {"aborted while waiting for the rest of the body", false, 1000},
        {"closed after one read of a body sent whole", true, 1000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const std::string big(70000, 'x');
        KeepAliveServer server([&](std::size_t, std::size_t, const std::string& head) {
            if (RequestPath(head) != "/big")
                return KeepAliveServer::Reply{KeepAliveAnswer(RequestPath(head))};
            std::string answer = KeepAliveAnswer(big);
            if (!c.Whole)
                answer.resize(answer.size() - big.size() + 100);
            return KeepAliveServer::Reply{answer};
        });
        const MTInternetKeepAlive keepAlive;
        const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
        ASSERT_TRUE(session);
        std::atomic<bool> abort = false;
        MTInternetRequestOptions options;
        options.Abort = &abort;
        {
            const auto request = session->OpenUrl(server.Url("/big"), options);
            ASSERT_TRUE(request);
            const bool waits = !c.Whole && c.Read > 100;
            std::thread stopper;
            if (waits)
                stopper = std::thread([&] {
                    std::this_thread::sleep_for(100ms);
                    abort = true;
                });
            std::string buffer(c.Read, '\0');
            std::size_t got = 0;
            EXPECT_EQ(request->Read(buffer.data(), buffer.size(), got), !waits);
            if (stopper.joinable())
                stopper.join();
        }
        abort = false;
        const auto next = session->OpenUrl(server.Url("/next"), options);
        ASSERT_TRUE(next);
        EXPECT_EQ(ReadToEnd(*next), "/next");
        // A whole answer curl has taken in may leave its connection fit for the next request.
        if (!c.Whole)
        {
            EXPECT_EQ(server.ConnectionCount(), 2u) << "the unfinished answer's connection was closed";
        }
    }
}

TEST_F(InternetTest, TwoRequestsOpenAtOnceOnOneThreadEachGetTheirOwnAnswer)
{
    for (const char digit : {'1', '2', '3'})
    {
        Server.Server().Get(std::string("/") + digit,
                            [digit](const httplib::Request&, httplib::Response& res) {
                                res.set_content(std::string(5000, digit), "text/plain");
                            });
    }
    Server.Start();
    const MTInternetKeepAlive keepAlive;
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);
    auto first = session->OpenUrl(Server.Url("/1"));
    auto second = session->OpenUrl(Server.Url("/2"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    std::string bodies[2];
    char buffer[1000];
    for (int turn = 0; turn < 5; ++turn)
    {
        for (int which = 0; which < 2; ++which)
        {
            std::size_t got = 0;
            ASSERT_TRUE((which == 0 ? first : second)->Read(buffer, sizeof buffer, got));
            bodies[which].append(buffer, got);
        }
    }
    EXPECT_EQ(ReadToEnd(*second), "");
    EXPECT_EQ(ReadToEnd(*first), "");
    EXPECT_EQ(bodies[0], std::string(5000, '1'));
    EXPECT_EQ(bodies[1], std::string(5000, '2'));
    first.reset();
    second.reset();
    const auto third = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/3"));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->Body, std::string(5000, '3'));
}

TEST(KeepAliveTest, HandlesGoToTheThreadThatClosesTheRequestAndEndWithItsScope)
{
    const ScopedSystemProxy direct;
    KeepAliveServer server;
    const auto session = MTInternetSession::Open("a", INTERNET_OPEN_TYPE_PRECONFIG);
    ASSERT_TRUE(session);
    // Opened on this thread, which keeps nothing; read and closed on a thread that keeps its
    // connections, so the next request there goes over the same connection.
    auto opened = session->OpenUrl(server.Url("/opened-here"));
    ASSERT_TRUE(opened);
    std::string first;
    std::optional<Fetched> second;
    std::thread worker([&] {
        const MTInternetKeepAlive keepAlive;
        first = ReadToEnd(*opened);
        opened.reset();
        second = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, server.Url("/fetched-there"));
    });
    worker.join();
    EXPECT_EQ(first, "/opened-here");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Body, "/fetched-there");
    EXPECT_TRUE(server.WaitClosedByClient(1, 5s)) << "the scope ended with the thread's body";
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(ServiceLookupTest, EachThreadKeepsItsOwnAnswer)
{
    // libproxy reads a scheme's port this way on every thread that asks for a proxy.
    const servent* http = getservbyname("http", "tcp");
    if (http == nullptr)
        GTEST_SKIP() << "no services database here";
    const int httpPort = http->s_port;
    EXPECT_EQ(ntohs(static_cast<std::uint16_t>(httpPort)), 80);
    int httpsPort = 0;
    const servent* https = nullptr;
    std::thread other([&] {
        https = getservbyname("https", "tcp");
        if (https != nullptr)
            httpsPort = https->s_port;
    });
    other.join();
    ASSERT_NE(https, nullptr);
    EXPECT_EQ(ntohs(static_cast<std::uint16_t>(httpsPort)), 443);
    EXPECT_NE(http, https);
    EXPECT_EQ(http->s_port, httpPort) << "the other thread's lookup left this thread's answer alone";
    EXPECT_EQ(getservbyname("no-such-service-here", "tcp"), nullptr);
}

TEST(LoopbackUrlTest, HostsThatNameThisMachineAreKnownWithoutAResolver)
{
    struct Case
    {
        const char* Url;
        bool Loopback;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8460/tollmarsh.cfg", true},
        {"http://127.255.3.4/", true},
        {"https://127.1/", true},
        {"http://2130706433/", true},
        {"http://0x7f.0.0.1/", true},
        {"http://0177.0.0.1/", true},
        {"http://127.0.0.1./", true},
        {"http://user:secret@127.0.0.1/", true},
        {"127.0.0.1:8080/check", true},
        {"http://[::1]:8460/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://[::ffff:127.0.0.2]/", true},
        {"http://localhost/", true},
        {"http://LocalHost.:80/", true},
        {"http://checker.localhost/", true},
        {"http://128.0.0.1/", false},
        {"http://126.255.255.255/", false},
        {"http://10.0.0.1/", false},
        {"http://0.0.0.0/", false},
        {"http://[::2]/", false},
        {"http://[::ffff:10.0.0.1]/", false},
        {"http://localhost.example.com/", false},
        {"http://mylocalhost/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://checker.tollmarsh.test/", false},
        {"http://example.com/?next=http://127.0.0.1/", false},
        {"http://example.com@/", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsLoopbackUrl(c.Url), c.Loopback) << c.Url;
}

// The corporate proxy is the only way to the test server under kCorporateOnlyHost; the
// server's loopback address is reached directly.
class SystemProxyTest : public InternetTest
{
protected:
    void SetUp() override
    {
        Server.Server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("through", "text/plain");
        });
        Server.Start();
    }

    std::string ProxiedUrl() const { return test::CorporateOnlyUrl(Server.Port(), "/page"); }
};

TEST_F(SystemProxyTest, PreconfiguredAccessGoesThroughTheSystemHttpProxy)
{
    LoopbackProxy proxy(ProxyKind::Corporate);
    const ScopedSystemProxy configured(proxy.Url());

    const auto viaProxy = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, ProxiedUrl());
    ASSERT_TRUE(viaProxy);
    EXPECT_EQ(viaProxy->Body, "through");
    EXPECT_NE(Server.LastRequest().Header("Via").find("tollmarsh-test"), std::string::npos);
    EXPECT_EQ(Server.LastRequest().Header("Pragma"), "no-cache");
    EXPECT_EQ(Server.LastRequest().Header("User-Agent"), "TestAgent/1");
    EXPECT_TRUE(proxy.WaitForAccessLog(ProxiedUrl())) << proxy.AccessLog();

    // Direct access ignores the system's proxy: only the proxy knows that name.
    EXPECT_FALSE(Fetch(INTERNET_OPEN_TYPE_DIRECT, ProxiedUrl()));
    EXPECT_EQ(Server.RequestCount(), 1u);
}

TEST_F(SystemProxyTest, LoopbackUrlsGoDirectWhateverProxyIsConfigured)
{
    LoopbackProxy http(ProxyKind::Corporate);
    LoopbackProxy socks(ProxyKind::Socks5);
    const std::string port = std::to_string(Server.Port());
    for (const std::string& configuredProxy : {http.Url(), "socks://" + socks.Address()})
    {
        SCOPED_TRACE(configuredProxy);
        const ScopedSystemProxy configured(configuredProxy);
        for (const std::string& url : {Server.Url("/page"), "http://localhost:" + port + "/page",
                                       "http://2130706433:" + port + "/page"})
        {
            SCOPED_TRACE(url);
            std::string chosen = "unset";
            ASSERT_TRUE(SystemProxyFor(url, chosen));
            EXPECT_EQ(chosen, "");
            const auto fetched = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, url);
            ASSERT_TRUE(fetched);
            EXPECT_EQ(fetched->Body, "through");
            EXPECT_FALSE(Server.LastRequest().HasHeader("Via"));
        }
    }
    EXPECT_EQ(socks.Log().find("connected to"), std::string::npos) << socks.Log();
    // A request through the proxy afterwards, so that the log is known to be written: it is
    // the only one there.
    {
        const ScopedSystemProxy configured(http.Url());
        ASSERT_TRUE(Fetch(INTERNET_OPEN_TYPE_PRECONFIG, ProxiedUrl()));
    }
    ASSERT_TRUE(http.WaitForAccessLog(ProxiedUrl()));
    const std::string log = http.AccessLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(SystemProxyTest, SystemBypassListIsHonoured)
{
    LoopbackProxy proxy(ProxyKind::Corporate);
    const ScopedSystemProxy configured(proxy.Url());
    std::string chosen;
    ASSERT_TRUE(SystemProxyFor(ProxiedUrl(), chosen));
    EXPECT_EQ(chosen, proxy.Url());
    test::ScopedEnvironment bypass;
    bypass.Set("no_proxy", test::kCorporateOnlyHost);
    ASSERT_TRUE(SystemProxyFor(ProxiedUrl(), chosen));
    EXPECT_EQ(chosen, "");
    // Straight to a name no resolver here knows: the request fails without the proxy.
    EXPECT_FALSE(Fetch(INTERNET_OPEN_TYPE_PRECONFIG, ProxiedUrl()));
    EXPECT_EQ(Server.RequestCount(), 0u);
}

TEST_F(SystemProxyTest, SocksProxyOfUnstatedVersionIsUsedAsSocks5)
{
    // No SOCKS daemon here can be told a name of its own, so the request itself goes to a
    // loopback address and thus direct (shown above); the choice is what is checked.
    LoopbackProxy proxy(ProxyKind::Socks5);
    const ScopedSystemProxy configured("socks://" + proxy.Address());
    std::string chosen;
    ASSERT_TRUE(SystemProxyFor(ProxiedUrl(), chosen));
    EXPECT_EQ(chosen, "socks5://" + proxy.Address());
    ASSERT_TRUE(SystemProxyFor("https://example.com/", chosen));
    EXPECT_EQ(chosen, "socks5://" + proxy.Address());
}

TEST_F(SystemProxyTest, ProxyNamedByAPacFileIsUsed)
{
    LoopbackProxy proxy(ProxyKind::Corporate);
    LoopbackHttpServer pacServer;
    const std::string script = "function FindProxyForURL(url, host) {\n"
                               "    if (dnsDomainIs(host, \".tollmarsh.test\"))\n"
                               "        return \"PROXY " +
                               proxy.Address() +
                               "\";\n"
                               "    return \"DIRECT\";\n"
                               "}\n";
    pacServer.Server().Get("/proxy.pac", [&script](const httplib::Request&, httplib::Response& res) {
        res.set_content(script, "application/x-ns-proxy-autoconfig");
    });
    pacServer.Start();
    const ScopedSystemProxy configured("pac+" + pacServer.Url("/proxy.pac"));

    std::string chosen;
    ASSERT_TRUE(SystemProxyFor(ProxiedUrl(), chosen));
    EXPECT_EQ(chosen, proxy.Url());
    ASSERT_TRUE(SystemProxyFor("http://example.com/", chosen));
    EXPECT_EQ(chosen, "");

    const auto fetched = Fetch(INTERNET_OPEN_TYPE_PRECONFIG, ProxiedUrl());
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->Body, "through");
    EXPECT_NE(Server.LastRequest().Header("Via").find("tollmarsh-test"), std::string::npos);
    EXPECT_TRUE(proxy.WaitForAccessLog(ProxiedUrl())) << proxy.AccessLog();
    EXPECT_GE(pacServer.RequestCount(), 1u);
}

TEST_F(SystemProxyTest, UnreachableSystemProxyFailsTheRequest)
{
    const int closedPort = [] {
        LoopbackHttpServer gone;
        return gone.Port();
    }();
    const ScopedSystemProxy configured("http://127.0.0.1:" + std::to_string(closedPort));
    EXPECT_FALSE(Fetch(INTERNET_OPEN_TYPE_PRECONFIG, ProxiedUrl()));
    EXPECT_EQ(Server.RequestCount(), 0u);
}

TEST_F(SystemProxyTest, AKeptConnectionServesOnlyRequestsOfTheSameRoute)
{
    LoopbackProxy proxy(ProxyKind::Corporate);
    const MTInternetKeepAlive keepAlive;
    const auto viaProxy = [&] {
        const ScopedSystemProxy configured(proxy.Url());
        return Fetch(INTERNET_OPEN_TYPE_PRECONFIG, ProxiedUrl());
    };
    ASSERT_TRUE(Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/page")));
    EXPECT_FALSE(Server.LastRequest().HasHeader("Via"));
    ASSERT_TRUE(viaProxy());
    EXPECT_NE(Server.LastRequest().Header("Via").find("tollmarsh-test"), std::string::npos);
    // The kept connection to the proxy is not used for a direct request, nor the other way.
    ASSERT_TRUE(Fetch(INTERNET_OPEN_TYPE_PRECONFIG, Server.Url("/page")));
    EXPECT_FALSE(Server.LastRequest().HasHeader("Via"));
    ASSERT_TRUE(viaProxy());
    EXPECT_NE(Server.LastRequest().Header("Via").find("tollmarsh-test"), std::string::npos);
    EXPECT_EQ(Server.RequestCount(), 4u);
}

} // namespace
} // namespace tollmarsh
