/*
 * Turns host names into addresses with c-ares, driven from one Boost.Asio loop. It also reads
 * numeric IPv4 hosts given in one to four parts, each decimal, octal or hexadecimal. Resolve
 * stores a completion under a fresh id, starts an ares_getaddrinfo query and sets the timeout
 * timer. c-ares names each socket it wants watched through OnSocketState, which wraps the
 * descriptor and arms read or write waits; each wake-up feeds ares_process_fd. OnAnswer posts the
 * result to the loop, and the completion runs only if Abandon has not erased it first. Nothing
 * here takes a lock: Resolve, Abandon and the handlers all change the same maps.
 */
#include "service/Resolver.h"

#include <algorithm>
#include <ares.h>
#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <stdexcept>

#include "foundation/AsciiText.h"

namespace tollmarsh
{

namespace asio = boost::asio;

namespace
{

// Each try of a name server waits this long; the check's own deadline abandons the wait
// much earlier when its budget is shorter.
constexpr int kTryTimeoutMs = 2000;
constexpr int kTries = 2;

// One IPv4 part: decimal, octal with a leading 0, hexadecimal with 0x.
bool ParsePart(std::string_view text, std::uint64_t& value)
{
    // "0x1F" reads as 31 and "017" as 15, while a lone "0" stays decimal. "0x" alone is too short
    // for the hex branch, so it is read as octal "x", which is no digit.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        base = 16;
        text.remove_prefix(2);
    }
    else if (text.size() > 1 && text[0] == '0')
    {
        base = 8;
        text.remove_prefix(1);
    }
    // An empty part, from "1..2" or a trailing dot, fails here. Twelve digits even in base 16 stay
    // below 2^48, so value never overflows its 64 bits.
    if (text.empty() || text.size() > 12)
        return false;
    value = 0;
    for (char c : text)
    {
        const int digit = HexDigitValue(c);
        if (digit < 0 || digit >= base)
            return false;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return true;
}

} // namespace

std::optional<MTIpAddress> ParseNumericHost(std::string_view text)
{
    // Any colon means IPv6 text, which is passed whole to ParseIpAddress.
    if (text.find(':') != std::string_view::npos)
        return ParseIpAddress(text);
    std::uint64_t parts[4];
    std::size_t count = 0;
    for (std::size_t start = 0;;)
    {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // A fifth part fails, as does any part that does not parse.
        if (count == 4 || !ParsePart(part, parts[count]))
            return std::nullopt;
        ++count;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // Every part but the last is one byte; the last fills what is left.
    std::uint64_t value = 0;
    // "127.1" puts 127 in the top byte and lets 1 fill the low 24 bits, giving 127.0.0.1. A single
    // part, 2130706433, is the whole 32-bit value and also gives 127.0.0.1.
    for (std::size_t i = 0; i + 1 < count; ++i)
    {
        if (parts[i] > 255)
            return std::nullopt;
        value |= parts[i] << (8 * (3 - i));
    }
    const std::uint64_t lastLimit = (std::uint64_t{1} << (8 * (5 - count))) - 1;
    if (parts[count - 1] > lastLimit)
        return std::nullopt;
    value |= parts[count - 1];
    MTIpAddress out;
    for (int i = 0; i < 4; ++i)
        out.Bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
    return out;
}

struct MTResolver::Impl
{
    // What a query's completion needs; c-ares calls back with it, also when the channel is
    // destroyed.
    struct Query
    {
        // Query is created on the heap and handed to c-ares as the callback argument; OnAnswer
        // takes it back. Its Id lets the answer find its completion, or find it gone.
        Impl* Owner = nullptr;
        std::uint64_t Id = 0;
    };
    // Read and Write hold what c-ares last asked for. Reading and Writing show a wait is pending,
    // so Arm never stacks a second wait of the same kind. Removed tells pending handlers that
    // c-ares is done with the descriptor. Handlers hold the shared_ptr, so a Watch outlives its
    // map entry.
    struct Watch
    {
        explicit Watch(asio::io_context& io) : Descriptor(io) {}
        asio::posix::stream_descriptor Descriptor;
        bool Read = false, Write = false;
        bool Reading = false, Writing = false;
        bool Removed = false;
    };

    Impl(asio::io_context& io, const std::string& servers) : Io(io), Timer(io)
    {
        ares_options options{};
        options.sock_state_cb = &Impl::OnSocketState;
        options.sock_state_cb_data = this;
        options.timeout = kTryTimeoutMs;
        options.tries = kTries;
        const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
        if (ares_init_options(&Channel, &options, mask) != ARES_SUCCESS)
            throw std::runtime_error("the name resolver cannot be set up");
        if (!servers.empty() && ares_set_servers_ports_csv(Channel, servers.c_str()) != ARES_SUCCESS)
        {
            // The channel is destroyed here because a throwing constructor never runs ~Impl.
            ares_destroy(Channel);
            throw std::runtime_error("not a list of name servers: " + servers);
        }
    }

    ~Impl()
    {
        // Destroying is set first because ares_destroy calls back into OnSocketState and OnAnswer;
        // both then return without touching Watches or posting work. Clearing Completions means no
        // Done runs after this point.
        Destroying = true;
        Completions.clear();
        Timer.cancel();
        // Calls every open query back (they find nothing to complete) and closes its sockets.
        ares_destroy(Channel);
        for (auto& [fd, watch] : Watches)
        {
            watch->Removed = true;
            // release() leaves the descriptor open; as in OnSocketState, the closing is left to
            // c-ares.
            watch->Descriptor.release();
        }
    }

    static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable)
    {
        auto* self = static_cast<Impl*>(data);
        if (self->Destroying)
            return;
        // Both flags at zero means c-ares no longer uses this socket.
        if (!readable && !writable)
        {
            const auto it = self->Watches.find(fd);
            if (it != self->Watches.end())
            {
                it->second->Removed = true;
                // c-ares closes the descriptor itself.
                it->second->Descriptor.release();
                self->Watches.erase(it);
            }
            return;
        }
        // operator[] makes an empty entry for a new descriptor. If assign fails, the entry is
        // erased again, so no null pointer stays in the map.
        std::shared_ptr<Watch>& watch = self->Watches[fd];
        if (!watch)
        {
            watch = std::make_shared<Watch>(self->Io);
            boost::system::error_code ec;
            watch->Descriptor.assign(fd, ec);
            if (ec)
            {
                self->Watches.erase(fd);
                return;
            }
        }
        // The flags are replaced, not combined, so a socket that wanted writing and now only wants
        // reading gets no new write wait.
        watch->Read = readable != 0;
        watch->Write = writable != 0;
        self->Arm(fd, watch);
    }

    void Arm(ares_socket_t fd, const std::shared_ptr<Watch>& watch)
    {
        if (watch->Read && !watch->Reading)
        {
            watch->Reading = true;
            watch->Descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         [this, fd, watch](const boost::system::error_code& ec) {
                                             watch->Reading = false;
                                             if (ec || watch->Removed)
                                                 return;
                                             // Process may call OnSocketState and mark the watch
                                             // removed, so Removed is checked again before
                                             // re-arming.
                                             Process(fd, ARES_SOCKET_BAD);
                                             if (!watch->Removed)
                                                 Arm(fd, watch);
                                         });
        }
        if (watch->Write && !watch->Writing)
        {
            watch->Writing = true;
            watch->Descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                         [this, fd, watch](const boost::system::error_code& ec) {
                                             watch->Writing = false;
                                             if (ec || watch->Removed)
                                                 return;
                                             Process(ARES_SOCKET_BAD, fd);
                                             if (!watch->Removed)
                                                 Arm(fd, watch);
                                         });
        }
    }

    void Process(ares_socket_t readFd, ares_socket_t writeFd)
    {
        ares_process_fd(Channel, readFd, writeFd);
        ScheduleTimeouts();
    }

    // c-ares's own retry and timeout times run on one timer of the loop.
    void ScheduleTimeouts()
    {
        timeval limit{};
        // With no cap given, ares_timeout returns the time until c-ares's next retry or timeout,
        // or null when nothing is pending. Each Process and each Resolve computes it again.
        timeval* next = ares_timeout(Channel, nullptr, &limit);
        if (next == nullptr)
        {
            Timer.cancel();
            return;
        }
        const auto wait = std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);
        // expires_after cancels the pending wait; its handler then gets an error and does nothing.
        Timer.expires_after(wait);
        Timer.async_wait([this](const boost::system::error_code& ec) {
            if (!ec)
                Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        });
    }

    static void OnAnswer(void* arg, int status, int, ares_addrinfo* result)
    {
        // The unique_ptr takes ownership back, so the Query is freed on every path, including the
        // early return while destroying.
        std::unique_ptr<Query> query(static_cast<Query*>(arg));
        Impl* self = query->Owner;
        std::vector<MTIpAddress> addresses;
        if (status == ARES_SUCCESS && result != nullptr)
        {
            for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next)
            {
                if (const auto a = IpAddressOf(node->ai_addr, node->ai_addrlen))
                    addresses.push_back(*a);
            }
        }
        if (result != nullptr)
            ares_freeaddrinfo(result);
        // One address is connected to: IPv4 first, where proxies of lists listen (a name of
        // this machine gives ::1 first, a proxy on 127.0.0.1 is meant).
        std::stable_partition(addresses.begin(), addresses.end(), [](const MTIpAddress& a) { return !a.V6; });
        if (self->Destroying)
            return;
        std::string failure;
        // Addresses are collected only on success, so any failing status leaves the list empty and
        // gets one of these two texts.
        if (addresses.empty())
            failure = status == ARES_ETIMEOUT ? "host name not resolved within the time budget"
                                              : "host name not found";
        // `local` is set only when c-ares ran out of memory, as apart from the name itself
        // failing.
        const bool local = status == ARES_ENOMEM;
        const std::uint64_t id = query->Id;
        // Never from inside Resolve or c-ares itself: the completion may start more queries.
        asio::post(self->Io, [self, id, addresses = std::move(addresses), failure, local]() mutable {
            const auto it = self->Completions.find(id);
            if (it == self->Completions.end())
                return;
            // The entry is erased before Done runs, so a Done that calls Abandon or Resolve does
            // not meet its own entry.
            Done done = std::move(it->second);
            self->Completions.erase(it);
            done(std::move(addresses), std::move(failure), local);
        });
    }

    asio::io_context& Io;
    asio::steady_timer Timer;
    ares_channel Channel = nullptr;
    std::map<ares_socket_t, std::shared_ptr<Watch>> Watches;
    std::map<std::uint64_t, Done> Completions;
    std::uint64_t NextId = 1;
    bool Destroying = false;
};

MTResolver::MTResolver(asio::io_context& io, const std::string& servers)
    : Self(std::make_unique<Impl>(io, servers))
{}

MTResolver::~MTResolver() = default;

std::uint64_t MTResolver::Resolve(const std::string& host, Done done)
{
    // Ids start at 1 and only grow, so a late answer never reaches a newer query's completion.
    const std::uint64_t id = Self->NextId++;
    // c-ares may call OnAnswer from inside ares_getaddrinfo. Its posted lookup still runs after
    // Resolve returns, and by then the entry stored here is in place.
    Self->Completions.emplace(id, std::move(done));
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    auto query = std::make_unique<Impl::Query>();
    query->Owner = Self.get();
    query->Id = id;
    // No service is named, and only stream sockets of either family are asked for. release() hands
    // the Query to c-ares until OnAnswer.
    ares_getaddrinfo(Self->Channel, host.c_str(), nullptr, &hints, &Impl::OnAnswer, query.release());
    // A new query may need an earlier timeout than the timer holds, so the timer is set again.
    Self->ScheduleTimeouts();
    return id;
}

void MTResolver::Abandon(std::uint64_t id)
{
    // The query itself runs on inside c-ares until its own tries are over; only its answer
    // is no longer wanted.
    Self->Completions.erase(id);
}

std::size_t MTResolver::Pending() const
{
    // This counts completions still wanted, not queries c-ares is running: an abandoned query
    // drops out of the count at once, though c-ares keeps trying it.
    return Self->Completions.size();
}

} // namespace tollmarsh
