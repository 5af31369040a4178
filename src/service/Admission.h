#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/AddressGuard.h"

namespace tollmarsh
{

/// The limits admission enforces; 0 in a connection limit means none.
struct MTAdmissionLimits
{
    /// Client connections open at once, in all and per client (address, IPv6 /64).
    int MaxConnections = 0;
    int MaxConnectionsPerClient = 0;
    /// Checks in flight (queued ones included), in all and per client.
    int MaxInflight = 1024;
    int MaxPerClient = 64;
    /// Checks running at once against one destination address, and one address and port.
    int MaxPerAddress = 64;
    int MaxPerProxy = 8;
    /// Failing connections per second to one destination address once its allowance of
    /// `FailBurst` is used up; 0: no limit.
    double FailRate = 20;
    int FailBurst = 40;
};

/// The client a connection or check is counted for: an IPv4 address by itself, an IPv6
/// address by its /64 (one customer usually holds a whole /64). IPv4-mapped addresses count
/// as IPv4.
std::string ClientKey(const MTIpAddress& address);

/// Who may do what, when: client connections, checks per client and in all, and which
/// checks may run now against which destination. Fed with events and the time; it holds no
/// socket and no timer. A check over a destination's limit waits in arrival order until a
/// slot is free and, for an address whose connections keep failing, until its failure
/// allowance has grown back (Grant, NextGrant). An address none of whose connections got
/// through lately has as many connections of unknown outcome at once as its allowance; once
/// one gets through it is live and only its failures count.
///
/// With several event loops there is one admission for all of them, every call under one
/// lock, so that every limit and queue counts across loops. Each loop owns its client
/// connections and its checks: it opens, admits, enters, withdraws and leaves for them only.
/// Enter and Grant may hand out checks of any loop (check ids name their loop); the loop that
/// got them passes each on to its owner. A check that ends while its grant is on the way
/// learns so from Withdraw and leaves the slot it was given.
class MTAdmission
{
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    explicit MTAdmission(const MTAdmissionLimits& limits = {});

    /// New limits; what is open or running stays, only later arrivals see them.
    void SetLimits(const MTAdmissionLimits& limits);
    MTAdmissionLimits Limits() const;

    /// A client connection arrives: false when it must be closed at once.
    bool OpenConnection(const std::string& client);
    void CloseConnection(const std::string& client);
    int OpenConnections() const;

    /// Why a check request is refused outright (503).
    enum class Refusal
    {
        None,
        Full,
        Client,
    };
    /// A check request arrives; on None it counts until EndCheck.
    Refusal AdmitCheck(const std::string& client);
    void EndCheck(const std::string& client);
    int Inflight() const;

    /// Check `id` wants to make `connections` connections to `address`:`port`. It waits in
    /// arrival order; gives the waiting checks (it among them or not) that may start now,
    /// each holding a slot until its Leave.
    std::vector<std::uint64_t> Enter(std::uint64_t id, const MTIpAddress& address, int port, int connections,
                                     Time now);
    /// A waiting check gives up (its budget is over): true when it was still waiting, false
    /// when it had been granted a slot already, which it now holds until its Leave.
    bool Withdraw(std::uint64_t id);
    /// One connection of a running check got through: the address is live for a while.
    void Connected(const MTIpAddress& address, Time now);
    /// A check that held a slot ends; `unsettled` of its connections neither got through nor
    /// were reported failed before, `failedConnections` never got through (refused,
    /// unreachable, unanswered).
    void Leave(const MTIpAddress& address, int port, int unsettled, int failedConnections, Time now);
    /// The waiting checks that may start now, in arrival order; each holds a slot from now.
    std::vector<std::uint64_t> Grant(Time now);
    /// When a waiting check held back only by a failure allowance may go; none when nothing
    /// waits for that.
    std::optional<Time> NextGrant(Time now) const;
    std::size_t Queued() const;

private:
    struct Bucket
    {
        double Tokens = 0;
        Time Updated;
    };
    struct Waiter
    {
        std::uint64_t Id = 0;
        MTIpAddress Address;
        int Port = 0;
        int Connections = 1;
    };
    // Connections started to an address whose outcome is not known yet, and until when the
    // address counts as live (a connection got through lately).
    struct Destination
    {
        int Unsettled = 0;
        Time LiveUntil{};
    };
    // The failure allowance of an address now; addresses with a full allowance have no bucket.
    double Allowance(const MTIpAddress& address, Time now) const;
    void Take(const MTIpAddress& address, int port, int connections);
    // The allowance a waiting check needs to start.
    double Needed(const Waiter& w, Time now) const;
    std::vector<std::uint64_t> GrantHeld(Time now);
    // How long an address counts as live after a connection to it got through.
    static constexpr std::chrono::seconds kLiveFor{30};

    mutable std::mutex Lock;
    MTAdmissionLimits Set;
    int Connections = 0;
    std::map<std::string, int> ConnectionsByClient;
    int Checks = 0;
    std::map<std::string, int> ChecksByClient;
    std::map<std::array<std::uint8_t, 17>, int> ByAddress;
    std::map<std::pair<std::array<std::uint8_t, 17>, int>, int> ByProxy;
    std::map<std::array<std::uint8_t, 17>, Bucket> Buckets;
    std::map<std::array<std::uint8_t, 17>, Destination> Destinations;
    std::deque<Waiter> Waiting;
};

} // namespace tollmarsh
