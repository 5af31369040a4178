#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/AddressGuard.h"
#include "service/AnswerPage.h"
#include "service/CheckQuery.h"

namespace tollmarsh
{

class MTCurlLoop;
class MTJudge;
class MTMetrics;
struct MTServiceSettings;

/// Where the proxies under test are sent: the judge's HTTP base address and, for the mail
/// types, the SMTP greeter as "host:port" (empty when there is none).
struct MTJudgeTargets
{
    std::string HttpBase;
    std::string Smtp;
};

/// Runs checks: one leg per way the type is tried (GET through an HTTP proxy, CONNECT,
/// SOCKS4, SOCKS5, or the SMTP greeting through one of those), all at once, each on a fresh
/// connection, within the check's one deadline. A leg passes only when the judge recorded
/// its nonce and the exact token came back through the proxy. Every connection goes through
/// the guard at connect time. Used on the event loop's thread only.
class MTChecker
{
public:
    using Done = std::function<void(const MTCheckReport&)>;

    MTChecker(MTCurlLoop& curl, MTJudge& judge, MTMetrics& metrics, const MTGuardSettings& guard,
              const MTServiceSettings& settings, MTJudgeTargets targets);
    /// Abandons the checks still running; their completions are not called.
    ~MTChecker();
    MTChecker(const MTChecker&) = delete;
    MTChecker& operator=(const MTChecker&) = delete;

    /// Checks the proxy of `query` as `type`; `done` is called once, on the loop, within the
    /// query's timeout (or at once when the proxy cannot be tried).
    void Run(MTProxyType type, const MTCheckQuery& query, Done done);

    /// Fetches the judge directly (no proxy, no guard) at its public address; `done(true)`
    /// when the nonce was recorded and the token came back.
    void SelfTest(std::function<void(bool)> done);

    /// Checks running now.
    std::size_t Running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> Self;
};

} // namespace tollmarsh
