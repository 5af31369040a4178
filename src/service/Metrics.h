#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "service/CheckQuery.h"

namespace tollmarsh
{

/// Counters of the service for /metrics, shared by the service's loops under one lock.
class MTMetrics
{
public:
    /// One answered check: `classFound` when any class flag was set, `tried` when legs ran.
    void CountCheck(MTProxyType type, bool tried, bool classFound, double seconds);
    /// A check request refused with 503, by reason ("inflight", "client", "draining",
    /// "selftest", "local", "stopping").
    void CountRefusal(const std::string& reason);
    /// A working proxy whose exit the databases place in `country` (empty: not placed).
    /// Only two-letter codes are kept apart; anything else counts as "unknown".
    void CountCountry(const std::string& country);
    /// How many countries /metrics names; the rest are summed as "other".
    static constexpr std::size_t kTopCountries = 10;
    /// An answer that is no check's result: 400, 431, 503…, by status and reason.
    void CountErrorAnswer(int status, const std::string& reason);
    /// A client connection taken or closed at once ("total" or "client" limit); an accept
    /// that failed (e.g. out of descriptors).
    void CountConnection(bool accepted, const std::string& refusedBy = std::string());
    void CountAcceptFailure()
    {
        const std::lock_guard<std::mutex> hold(Lock);
        ++AcceptFailures;
    }
    /// A connection refused by the SSRF guard.
    void CountGuardRefusal()
    {
        const std::lock_guard<std::mutex> hold(Lock);
        ++GuardRefusals;
    }

    /// A judge request refused: its nonce is not this deployment's ("forged"), not a nonce
    /// ("malformed") or of another door ("wrong_door").
    void CountJudgeRefusal(const std::string& fault);
    /// A sealed record that came back to a leg and did not open ("forged", "malformed").
    void CountRecordRejected(const std::string& fault);
    /// The name every sample carries as its `instance` label, so that the replicas' figures
    /// can be told apart and summed. Set once before the loops start.
    void SetInstance(const std::string& name);

    /// The gauges, read from the loop's state when rendering.
    struct Gauges
    {
        int Inflight = 0;
        bool Ready = false;
        /// Whether the judge answered at the public addresses at the last self-test.
        bool PublicPath = false;
        int OpenConnections = 0;
        std::size_t QueuedChecks = 0;
    };
    /// The Prometheus text exposition of every counter, with the gauges given.
    std::string Render(const Gauges& gauges) const;

    /// A number as Prometheus reads it back exactly (shortest round-trip form).
    static std::string Number(double value);

private:
    mutable std::mutex Lock;
    // Up to the longest budget a check may ask for.
    static constexpr std::array<double, 11> kBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 20, 30};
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
    std::map<std::pair<int, std::string>, std::uint64_t> ErrorAnswers;
    std::uint64_t ConnectionsAccepted = 0;
    std::map<std::string, std::uint64_t> ConnectionsRefused;
    std::uint64_t AcceptFailures = 0;
    std::uint64_t GuardRefusals = 0;
    std::map<std::string, std::uint64_t> JudgeRefusals;
    std::map<std::string, std::uint64_t> RecordsRejected;
    std::string Instance;
};

/// `text` (Prometheus exposition) with `label="value"` added to every sample line; the value
/// is escaped as the format asks.
std::string WithLabel(const std::string& text, const std::string& label, const std::string& value);

} // namespace tollmarsh
