// The curl-multi glue on a real loop: transfers that end only by curl's own timeouts must
// end on time, whatever order their timeouts were asked for in.
#include "service/CurlLoop.h"

#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace tollmarsh
{
namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 that never accepts: connections complete in the backlog and never
// hear a byte, so only a transfer's timeout ends it.
class SilentListener
{
public:
    SilentListener()
    {
        Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(Fd, 128) != 0 ||
            getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        Port = ntohs(address.sin_port);
    }
    ~SilentListener() { close(Fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port) + "/"; }

private:
    int Fd = -1;
    int Port = 0;
};

struct Transfer
{
    ~Transfer() { curl_easy_cleanup(Easy); }
    CURL* Easy = nullptr;
    long TimeoutMs = 0;
    int Code = -1;
    Clock::duration Took{};
};

struct Case
{
    const char* Name;
    // Each transfer's timeout, in the order they are started.
    std::vector<long> TimeoutsMs;
    // Started this long after the previous one (0: in the same turn of the loop).
    long GapMs;
};

// A later transfer with a shorter timeout must pull the timer in; one with a longer timeout
// must not be forgotten when the timer fires for an earlier one (or early, for a timeout
// curl no longer wants).
TEST(CurlLoopTest, TransfersEndByTheirOwnTimeoutsInAnyOrder)
{
    const SilentListener silent;
    const std::vector<Case> cases = {
        {"shortest last", {900, 600, 300}, 0},
        {"longest last", {300, 600, 900}, 0},
        {"mixed, started apart", {700, 200, 1000, 400}, 50},
        {"one alone", {400}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        boost::asio::io_context io;
        // Declared before the loop, so that the loop lets go of the handles before they are freed.
        std::vector<std::unique_ptr<Transfer>> transfers;
        MTCurlLoop loop(io);
        const Clock::time_point begin = Clock::now();
        boost::asio::steady_timer pace(io);
        std::size_t next = 0;
        std::function<void()> startNext = [&] {
            auto t = std::make_unique<Transfer>();
            t->Easy = curl_easy_init();
            t->TimeoutMs = c.TimeoutsMs[next++];
            curl_easy_setopt(t->Easy, CURLOPT_URL, silent.Url().c_str());
            curl_easy_setopt(t->Easy, CURLOPT_TIMEOUT_MS, t->TimeoutMs);
            curl_easy_setopt(t->Easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(t->Easy, CURLOPT_PROXY, "");
            Transfer* raw = t.get();
            loop.Start(raw->Easy, [raw, &begin](int code) {
                raw->Code = code;
                raw->Took = Clock::now() - begin;
            });
            transfers.push_back(std::move(t));
            if (next == c.TimeoutsMs.size())
                return;
            if (c.GapMs == 0)
                return startNext();
            pace.expires_after(std::chrono::milliseconds(c.GapMs));
            pace.async_wait([&](const boost::system::error_code& ec) {
                if (!ec)
                    startNext();
            });
        };
        startNext();
        // The loop ends by itself once nothing is left to wait for; a lost timeout would
        // leave it waiting on the silent connections, so it is bounded.
        io.run_for(5s);
        ASSERT_EQ(transfers.size(), c.TimeoutsMs.size());
        for (std::size_t i = 0; i < transfers.size(); ++i)
        {
            const Transfer& t = *transfers[i];
            SCOPED_TRACE("transfer " + std::to_string(i));
            EXPECT_EQ(t.Code, CURLE_OPERATION_TIMEDOUT);
            const auto startedAt = std::chrono::milliseconds(c.GapMs * static_cast<long>(i));
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(t.Took);
            EXPECT_GE(took.count(), (startedAt + std::chrono::milliseconds(t.TimeoutMs)).count() - 5);
            EXPECT_LE(took.count(), (startedAt + std::chrono::milliseconds(t.TimeoutMs)).count() + 400);
        }
        EXPECT_EQ(loop.Running(), 0U);
    }
}

} // namespace
} // namespace tollmarsh
