#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "service/CheckQuery.h"

namespace tollmarsh
{

/// Counters of the service for /metrics. Used on the event loop only.
class MTMetrics
{
public:
    /// One answered check: `classFound` when any class flag was set, `tried` when legs ran.
    void CountCheck(MTProxyType type, bool tried, bool classFound, double seconds);
    /// A check request refused with 503, by reason ("inflight", "client", "target",
    /// "draining", "selftest").
    void CountRefusal(const std::string& reason);
    /// A working proxy whose exit the databases place in `country` (empty: not placed).
    /// Only two-letter codes are kept apart; anything else counts as "unknown".
    void CountCountry(const std::string& country);
    /// How many countries /metrics names; the rest are summed as "other".
    static constexpr std::size_t kTopCountries = 10;
    /// A connection refused by the SSRF guard.
    void CountGuardRefusal() { ++GuardRefusals; }

    /// The Prometheus text exposition of every counter, with the gauges given.
    std::string Render(int inflight, bool ready) const;

private:
    static constexpr std::array<double, 8> kBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    struct TypeCounters
    {
        std::uint64_t Class = 0, NoClass = 0, NotTried = 0;
        std::array<std::uint64_t, kBuckets.size()> Buckets{};
        double Sum = 0;
        std::uint64_t Count = 0;
    };
    std::array<TypeCounters, kAllProxyTypes.size()> Types{};
    std::map<std::string, std::uint64_t> Refusals;
    // At most 26 × 26 keys: codes are two letters.
    std::map<std::string, std::uint64_t> Countries;
    std::uint64_t UnknownCountry = 0;
    std::uint64_t GuardRefusals = 0;
};

} // namespace tollmarsh
