#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/AddressGuard.h"

namespace boost::asio
{
class io_context;
}

namespace tollmarsh
{

/// Resolves host names on the event loop without ever waiting for them: the queries go out
/// on non-blocking sockets the loop watches, and their answers come back as completions.
/// The hosts file is read first, as the system's resolver does. Used on the loop's thread
/// only.
class MTResolver
{
public:
    /// The addresses of a name, IPv4 ones first; empty with `failure` set when
    /// there are none. `local` marks a failure of this machine (no memory, no descriptor),
    /// which says nothing about the name.
    using Done = std::function<void(std::vector<MTIpAddress> addresses, std::string failure, bool local)>;

    /// `servers`: "ADDR:PORT,…" to ask instead of the system's name servers; empty: those of
    /// the system. Throws std::runtime_error when the resolver cannot be set up.
    MTResolver(boost::asio::io_context& io, const std::string& servers);
    /// Drops every query still open, without its completion.
    ~MTResolver();
    MTResolver(const MTResolver&) = delete;
    MTResolver& operator=(const MTResolver&) = delete;

    /// Starts resolving `host`; `done` is called once, on the loop, never from inside this
    /// call. The returned number ends the wait with Abandon.
    std::uint64_t Resolve(const std::string& host, Done done);
    /// Forgets a query: its completion is never called. Nothing for an unknown number.
    void Abandon(std::uint64_t id);
    /// Queries whose completion is still due.
    std::size_t Pending() const;

private:
    struct Impl;
    std::unique_ptr<Impl> Self;
};

/// Reads a numeric address in any spelling a system resolver takes for one: IPv6 text, and
/// IPv4 as one to four parts, each decimal, octal (leading 0) or hexadecimal (0x), the last
/// part filling the remaining bytes ("127.1", "0x7f000001", "0177.0.0.1", "2130706433").
/// None for anything else, which is then a name.
std::optional<MTIpAddress> ParseNumericHost(std::string_view text);

} // namespace tollmarsh
