#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/AddressGuard.h"
#include "service/AnswerPage.h"
#include "service/CheckQuery.h"

namespace tollmarsh
{

class MTAdmission;
class MTCurlLoop;
class MTJudge;
class MTResolver;
class MTMetrics;
struct MTServiceSettings;

/// Where the proxies under test are sent: the judge's HTTP base address and, for the mail
/// types, the SMTP greeter as "host:port" (empty when there is none).
struct MTJudgeTargets
{
    std::string HttpBase;
    /// The judge's own listener, for the GET leg ("http://host:port"); empty: HttpBase.
    std::string JudgeBase;
    /// This instance's own main and judge listeners as reached from the machine itself
    /// (loopback for a listener on every address), for the self-test that readiness needs.
    std::string LocalBase;
    std::string LocalJudgeBase;
    std::string Smtp;
};

/// Which of the service's loops a checker runs on, and how a slot admission granted to a
/// check of another loop reaches it: `passOn(id)` is called on this loop and must hand the id
/// to the owner's TakeGrant on the owner's loop. Check ids name their loop (OwnerOf).
struct MTCheckerLoop
{
    int Index = 0;
    std::function<void(std::uint64_t id)> PassOn;
};

/// What a check answered as unavailable says when it found no free slot for its proxy's
/// address within its time budget: the proxy was not tried.
inline constexpr const char* kNoSlotInTime = "no free slot for this proxy address within the time budget";

/// The loop that owns check `id`.
inline int OwnerOf(std::uint64_t id)
{
    return static_cast<int>(id & 0xff);
}
/// Loops a service may run (check ids keep a byte for their loop).
constexpr int kMaxLoops = 256;

/// Runs checks: one leg per way the type is tried (GET through an HTTP proxy, CONNECT,
/// SOCKS4, SOCKS5, or the SMTP greeting through one of those), all at once, each on a fresh
/// connection, within the check's one deadline. A leg passes only when a sealed record of a
/// judge of this deployment, made for exactly its nonce, came back through the proxy. Every connection goes through
/// the guard at connect time. Used on the event loop's thread only.
class MTChecker
{
public:
    /// The report, or with `unavailable` set a failure of this machine (no descriptor, no
    /// memory, a transfer that cannot be set up) that says nothing about the proxy.
    using Done = std::function<void(const MTCheckReport& report, const std::string& unavailable)>;

    /// The proxy's host is resolved by `resolver` and connected to by number; the check
    /// waits for its destination's slot in `admission` within its own budget.
    MTChecker(MTCurlLoop& curl, MTResolver& resolver, MTAdmission& admission, MTJudge& judge,
              MTMetrics& metrics, const MTGuardSettings& guard, const MTServiceSettings& settings,
              MTJudgeTargets targets, MTCheckerLoop loop = {});
    /// Abandons the checks still running; their completions are not called.
    ~MTChecker();
    MTChecker(const MTChecker&) = delete;
    MTChecker& operator=(const MTChecker&) = delete;

    /// Checks the proxy of `query` as `type`; `done` is called once, on the loop, within the
    /// query's timeout (or at once when the proxy cannot be tried).
    void Run(MTProxyType type, const MTCheckQuery& query, Done done);

    /// Fetches the judge directly (no proxy, no guard) at this instance's own main and judge
    /// listeners and at the public addresses; `done(own, publicPath)`: whether a judge of this
    /// deployment answered both own ones, and both public ones (behind a balancer, possibly
    /// another instance's judge).
    void SelfTest(std::function<void(bool own, bool publicPath)> done);

    /// Admission granted check `id` (of this loop) a slot on another loop: it starts now, or
    /// nothing when it has ended meanwhile (and left the slot). On this checker's loop.
    void TakeGrant(std::uint64_t id);

    /// Checks running now (resolving, waiting or connected).
    std::size_t Running() const;
    /// Ends every check at once, each answered as unavailable (a forced stop).
    void AbortAll();

private:
    struct Impl;
    std::unique_ptr<Impl> Self;
};

} // namespace tollmarsh
