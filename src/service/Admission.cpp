/*
 * Counts client connections and check requests per client and in all, and queues checks against
 * destinations until the per-address and per-address-and-port limits and a failure allowance let
 * them start. Destinations are keyed by their unwrapped address, so a tunnelled IPv6 form shares
 * counts with its IPv4 address. A check is entered, may report Connected for connections that got
 * through, then leaves; Leave frees its slot and turns failures into debt on the address's token
 * bucket. Public methods take the one lock, while Allowance, Take, Needed and GrantHeld expect it
 * held.
 */
#include "service/Admission.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace tollmarsh
{

namespace
{

// One destination, whatever form it was given in: mapped and tunnelled IPv6 forms count as
// the IPv4 address they carry.
std::array<std::uint8_t, 17> Key(const MTIpAddress& address)
{
    // The family tag 4 or 6 comes first, then all sixteen bytes, with the unused ones of IPv4
    // zero, so the two families never share a key.
    const MTIpAddress plain = UnwrapIpAddress(address);
    std::array<std::uint8_t, 17> key{};
    key[0] = plain.V6 ? 6 : 4;
    std::copy(plain.Bytes.begin(), plain.Bytes.end(), key.begin() + 1);
    return key;
}

// An absent key is ignored, and a count reaching zero removes its entry, so the map holds only
// clients with something open.
void Decrement(std::map<std::string, int>& counts, const std::string& key)
{
    const auto it = counts.find(key);
    if (it != counts.end() && --it->second <= 0)
        counts.erase(it);
}

} // namespace

std::string ClientKey(const MTIpAddress& address)
{
    // Only the IPv4-mapped form becomes IPv4 here, whereas destination keys also unwrap NAT64 and
    // 6to4.
    const MTIpAddress plain = address.V6 && std::all_of(address.Bytes.begin(), address.Bytes.begin() + 10,
                                                        [](std::uint8_t b) { return b == 0; }) &&
                                      address.Bytes[10] == 0xff && address.Bytes[11] == 0xff
                                  ? [&] {
                                        MTIpAddress v4;
                                        std::copy(address.Bytes.begin() + 12, address.Bytes.end(), v4.Bytes.begin());
                                        return v4;
                                    }()
                                  : address;
    if (!plain.V6)
        return FormatIpAddress(plain);
    MTIpAddress prefix = plain;
    // Zeroing the low 64 bits gives every address of one /64 the same key: 2001:db8:1:2::5 becomes
    // "2001:db8:1:2::/64".
    std::fill(prefix.Bytes.begin() + 8, prefix.Bytes.end(), 0);
    return FormatIpAddress(prefix) + "/64";
}

MTAdmission::MTAdmission(const MTAdmissionLimits& limits) : Set(limits) {}

void MTAdmission::SetLimits(const MTAdmissionLimits& limits)
{
    const std::lock_guard<std::mutex> hold(Lock);
    Set = limits;
}

bool MTAdmission::OpenConnection(const std::string& client)
{
    const std::lock_guard<std::mutex> hold(Lock);
    // The total is checked before the client's entry is created; 0 means no limit.
    if (Set.MaxConnections > 0 && Connections >= Set.MaxConnections)
        return false;
    int& mine = ConnectionsByClient[client];
    if (Set.MaxConnectionsPerClient > 0 && mine >= Set.MaxConnectionsPerClient)
    {
        if (mine == 0)
            ConnectionsByClient.erase(client);
        return false;
    }
    ++mine;
    ++Connections;
    return true;
}

void MTAdmission::CloseConnection(const std::string& client)
{
    const std::lock_guard<std::mutex> hold(Lock);
    --Connections;
    Decrement(ConnectionsByClient, client);
}

MTAdmission::Refusal MTAdmission::AdmitCheck(const std::string& client)
{
    const std::lock_guard<std::mutex> hold(Lock);
    // These check limits have no zero-means-none rule: MaxInflight 0 refuses every check with
    // Full.
    if (Checks >= Set.MaxInflight)
        return Refusal::Full;
    int& mine = ChecksByClient[client];
    if (mine >= Set.MaxPerClient)
    {
        // Reached with an entry operator[] has just made when MaxPerClient is 0 or less; erasing
        // it leaves the map as it was.
        if (mine == 0)
            ChecksByClient.erase(client);
        return Refusal::Client;
    }
    ++mine;
    ++Checks;
    return Refusal::None;
}

void MTAdmission::EndCheck(const std::string& client)
{
    const std::lock_guard<std::mutex> hold(Lock);
    --Checks;
    Decrement(ChecksByClient, client);
}

// Tokens regrow at FailRate per second since Updated and are capped at FailBurst: -10 set 2 s ago
// at rate 20 gives 30, under a burst of 40.
double MTAdmission::Allowance(const MTIpAddress& address, Time now) const
{
    const auto it = Buckets.find(Key(address));
    if (it == Buckets.end())
        return Set.FailBurst;
    const double seconds = std::chrono::duration<double>(now - it->second.Updated).count();
    return std::min<double>(Set.FailBurst, it->second.Tokens + seconds * Set.FailRate);
}

// Runs under GrantHeld's lock; the connections stay unsettled until Connected or Leave subtract
// them.
void MTAdmission::Take(const MTIpAddress& address, int port, int connections)
{
    const auto key = Key(address);
    ++ByAddress[key];
    ++ByProxy[{key, port}];
    Destinations[key].Unsettled += connections;
}

void MTAdmission::Connected(const MTIpAddress& address, Time now)
{
    const std::lock_guard<std::mutex> hold(Lock);
    Destination& d = Destinations[Key(address)];
    // Unsettled never drops below zero, and each connection that got through extends liveness to
    // kLiveFor past now.
    d.Unsettled = std::max(0, d.Unsettled - 1);
    d.LiveUntil = now + kLiveFor;
}

double MTAdmission::Needed(const Waiter& w, Time now) const
{
    const auto key = Key(w.Address);
    const auto it = Destinations.find(key);
    const bool live = it != Destinations.end() && it->second.LiveUntil > now;
    // No allowance is needed when failure limiting is off or the address is live without debt.
    if (Set.FailRate <= 0 || (live && Buckets.count(key) == 0))
        return 0;
    const int unsettled = it == Destinations.end() ? 0 : it->second.Unsettled;
    // With nothing unsettled one token suffices; otherwise the need is the unsettled connections
    // plus this check's own, so 3 unsettled and a 2-connection check need 5.
    return unsettled == 0 ? 1 : unsettled + w.Connections;
}

std::vector<std::uint64_t> MTAdmission::Enter(std::uint64_t id, const MTIpAddress& address, int port,
                                              int connections, Time now)
{
    const std::lock_guard<std::mutex> hold(Lock);
    // Zero or fewer connections are counted as one.
    Waiting.push_back({id, address, port, std::max(1, connections)});
    return GrantHeld(now);
}

bool MTAdmission::Withdraw(std::uint64_t id)
{
    const std::lock_guard<std::mutex> hold(Lock);
    const auto it = std::find_if(Waiting.begin(), Waiting.end(), [id](const Waiter& w) { return w.Id == id; });
    if (it == Waiting.end())
        return false;
    Waiting.erase(it);
    return true;
}

MTAdmissionLimits MTAdmission::Limits() const
{
    const std::lock_guard<std::mutex> hold(Lock);
    return Set;
}

int MTAdmission::OpenConnections() const
{
    const std::lock_guard<std::mutex> hold(Lock);
    return Connections;
}

int MTAdmission::Inflight() const
{
    const std::lock_guard<std::mutex> hold(Lock);
    return Checks;
}

std::size_t MTAdmission::Queued() const
{
    const std::lock_guard<std::mutex> hold(Lock);
    return Waiting.size();
}

void MTAdmission::Leave(const MTIpAddress& address, int port, int unsettled, int failedConnections, Time now)
{
    const std::lock_guard<std::mutex> hold(Lock);
    const auto key = Key(address);
    if (const auto d = Destinations.find(key); d != Destinations.end())
        d->second.Unsettled = std::max(0, d->second.Unsettled - unsettled);
    if (const auto a = ByAddress.find(key); a != ByAddress.end() && --a->second <= 0)
        ByAddress.erase(a);
    if (const auto p = ByProxy.find({key, port}); p != ByProxy.end() && --p->second <= 0)
        ByProxy.erase(p);
    // Unsettled and slot counts drop whatever the outcome; debt is added only for failures, and
    // only with limiting on.
    if (failedConnections <= 0 || Set.FailRate <= 0)
        return;
    // The debt is kept in full: an address that failed a lot waits until it is paid back.
    Bucket& bucket = Buckets[key];
    // The result may go negative: a full 40 less 50 failures leaves -10, back to 0 after 0.5 s at
    // rate 20 and full after 2.5 s, when GrantHeld erases the bucket.
    bucket.Tokens = Allowance(address, now) - failedConnections;
    bucket.Updated = now;
}

std::vector<std::uint64_t> MTAdmission::Grant(Time now)
{
    const std::lock_guard<std::mutex> hold(Lock);
    return GrantHeld(now);
}

std::vector<std::uint64_t> MTAdmission::GrantHeld(Time now)
{
    // Allowances that have grown back in full are forgotten.
    for (auto it = Buckets.begin(); it != Buckets.end();)
    {
        const double seconds = std::chrono::duration<double>(now - it->second.Updated).count();
        if (it->second.Tokens + seconds * Set.FailRate >= Set.FailBurst)
            it = Buckets.erase(it);
        else
            ++it;
    }
    // With nothing unsettled and liveness expired, the entry says nothing more and is dropped.
    for (auto it = Destinations.begin(); it != Destinations.end();)
    {
        if (it->second.Unsettled == 0 && it->second.LiveUntil <= now)
            it = Destinations.erase(it);
        else
            ++it;
    }
    std::vector<std::uint64_t> granted;
    // An address that is failing or not known to be live has no more connections of unknown
    // outcome at once than its allowance, so that a queue of checks does not fail all at once.
    // Arrival order: a check that must wait holds back the later ones of its address (or of
    // its address and port, when only that is full).
    std::set<std::array<std::uint8_t, 17>> blockedAddresses;
    std::set<std::pair<std::array<std::uint8_t, 17>, int>> blockedProxies;
    for (auto it = Waiting.begin(); it != Waiting.end();)
    {
        const auto key = Key(it->Address);
        // Once a waiter of an address or address-and-port pair is held back, later ones with that
        // key are skipped even if they would fit.
        if (blockedAddresses.count(key) > 0 || blockedProxies.count({key, it->Port}) > 0)
        {
            ++it;
            continue;
        }
        const auto a = ByAddress.find(key);
        // The address limit and the allowance block the whole address, while a full
        // address-and-port pair blocks just that pair.
        const bool addressFull = a != ByAddress.end() && a->second >= Set.MaxPerAddress;
        const double needed = Needed(*it, now);
        const bool allowanceLeft = needed == 0 || Allowance(it->Address, now) >= needed;
        if (addressFull || !allowanceLeft)
        {
            blockedAddresses.insert(key);
            ++it;
            continue;
        }
        const auto p = ByProxy.find({key, it->Port});
        if (p != ByProxy.end() && p->second >= Set.MaxPerProxy)
        {
            blockedProxies.insert({key, it->Port});
            ++it;
            continue;
        }
        Take(it->Address, it->Port, it->Connections);
        granted.push_back(it->Id);
        // erase returns the next waiter, which keeps the scan in arrival order.
        it = Waiting.erase(it);
    }
    return granted;
}

std::optional<MTAdmission::Time> MTAdmission::NextGrant(Time now) const
{
    const std::lock_guard<std::mutex> hold(Lock);
    if (Set.FailRate <= 0)
        return std::nullopt;
    std::optional<Time> next;
    for (const Waiter& w : Waiting)
    {
        // Only what time alone brings: an allowance growing back to what the check needs.
        const double needed = Needed(w, now);
        // A waiter that needs nothing, or whose allowance already suffices, adds no time, whatever
        // else holds it back.
        if (needed == 0)
            continue;
        // The need is capped at FailBurst, the allowance's ceiling, and the wait is the shortfall
        // over FailRate: an allowance of -9 and a need of 1 give 10 / 20 = 0.5 s.
        const double missing = std::min<double>(needed, Set.FailBurst) - Allowance(w.Address, now);
        if (missing <= 0)
            continue;
        const Time at = now + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(missing / Set.FailRate));
        if (!next || at < *next)
            next = at;
    }
    return next;
}

} // namespace tollmarsh
