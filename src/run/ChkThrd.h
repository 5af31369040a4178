#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/ProxyTest.h"
#include "platform/Thread.h"
#include "run/GoodProxy.h"

namespace tollmarsh
{

/// Source of proxy lines: sets its argument to the next line, or to the empty text when none
/// is left.
using MTGetProxyEvent = std::function<void(std::string& line)>;
/// Sink of good-proxy lines: true when the line was accepted and output may go on.
using MTPutProxyEvent = std::function<bool(const std::string& line)>;
/// Sink of the record of a good-proxy line the output accepted.
using MTPutGoodProxyEvent = std::function<void(MTGoodProxy&& record)>;
/// Told that a worker has finished.
using MTFinishedEvent = std::function<void()>;

/// The message a worker stores in the run controller when the checking service cannot be
/// reached (each "\r" is one carriage return).
inline constexpr const char* kServiceFailureMessage =
    "Program didn't tested all proxies in proxylist because (sometimes) can't connect to our web server: "
    "\rpossible web server too much load - too many users now tests proxies.\rPlease try to test proxies "
    "again later.";

/// The class tags of a flags byte, in output order: at most one of the HTTP group ("@EliteHTTPS",
/// "@AnonHTTPS", "@EliteHTTP", "@AnonHTTP", "@HTTPS", "@HTTP"), then "@SOCKS4", then "@SOCKS5".
/// Example: ProxyClassTags(pfHttp | pfSocks4) == {"@HTTP", "@SOCKS4"}.
std::vector<std::string> ProxyClassTags(MTProxyFlags flags);

/// A check worker: takes proxy lines from `OnGetProxy` one by one, has each tested by `Test`,
/// and hands one good-proxy line ("host:port@Tag") per detected class to `OnPutProxy`. It ends
/// when the source is empty, when it is terminated (it completes the proxy in hand first), after
/// a service failure (stored in gMainThread with SetError) or when a line is refused.
///
/// Owned by the pool. The callbacks and `Test` are set before Resume and not changed while the
/// thread runs. An unexpected exception in a cycle becomes the error report (unit "ChkThrd",
/// line 138), which nothing catches: the last-resort handler ends the process with exit code 1.
class MTProxyCheckThread : public MTThread
{
public:
    /// Creates the worker suspended, with both callbacks unset. `test` (not owned) may be null:
    /// the worker then makes a private test for its run. Throws std::system_error when the
    /// system cannot create a thread.
    explicit MTProxyCheckThread(MTProxyTest* test);
    /// Terminates and waits for a running worker, then clears the callbacks and `Test` and sets
    /// `Finished`.
    ~MTProxyCheckThread() override;

    /// Sink of good-proxy lines; may be unset (then nothing is written).
    MTPutProxyEvent OnPutProxy;
    /// Receives, after each line `OnPutProxy` accepted, that line's record with what the
    /// service told of the proxy (latency, exit, country, network); may be unset (then the
    /// details are not read).
    MTPutGoodProxyEvent OnPutRecord;
    /// Source of proxy lines; a worker without it ends at once.
    MTGetProxyEvent OnGetProxy;
    /// Called on the worker's thread at the very end of its body, once `Finished` is set; may
    /// be unset. An exception out of it is ignored.
    MTFinishedEvent OnFinished;
    /// The test shared by the run's workers; not owned; may be null.
    MTProxyTest* Test = nullptr;

    /// Set once the body has ended (and by the destructor). Any thread, no lock.
    bool Finished() const { return FinishedFlag.load(); }

protected:
    void Execute() override;

private:
    /// One cycle; returns the line it took (empty when the source had none).
    std::string RunCycle(MTProxyTest& test);

    std::atomic<bool> FinishedFlag{false};
};

} // namespace tollmarsh
