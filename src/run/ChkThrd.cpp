/*
 * Implements the check worker's body and the mapping from test flags to class tags. Execute loops
 * over RunCycle until the source returns an empty line or the worker is terminated. Each cycle
 * takes one line through OnGetProxy, has it tested, and for each detected class hands a tagged
 * line to OnPutProxy and, if OnPutRecord is set, a record. FinishOnExit is built first in Execute,
 * so on every way out of it the private test is released and Finished is set before OnFinished
 * runs.
 */
#include "run/ChkThrd.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "foundation/ErrorReport.h"
#include "foundation/NotValid.h"
#include "net/ProxyDetails.h"
#include "platform/Internet.h"
#include "run/MainThrd.h"

namespace tollmarsh
{

namespace
{

// The end of every Execute, however it ends: a private test goes, then Finished is set and
// told.
class FinishOnExit
{
public:
    // Holds references only; it is a local of Execute, and the objects it refers to outlive it
    // there.
    FinishOnExit(std::unique_ptr<MTProxyTest>& privateTest, std::atomic<bool>& finished,
                 const MTFinishedEvent& onFinished)
        : PrivateTest(privateTest), FinishedFlag(finished), OnFinished(onFinished)
    {}
    ~FinishOnExit()
    {
        // The private test goes first, so that a listener reacting to OnFinished never sees it
        // still alive.
        PrivateTest.reset();
        FinishedFlag.store(true);
        if (OnFinished)
        {
            // An exception leaving a destructor during unwinding would call std::terminate, so it
            // is swallowed.
            try
            {
                OnFinished();
            }
            catch (...)
            {}
        }
    }
    FinishOnExit(const FinishOnExit&) = delete;
    FinishOnExit& operator=(const FinishOnExit&) = delete;

private:
    std::unique_ptr<MTProxyTest>& PrivateTest;
    std::atomic<bool>& FinishedFlag;
    const MTFinishedEvent& OnFinished;
};

} // namespace

// `has` needs every bit of the argument, and combined classes are tried before single ones.
// Example: pfHighAnonymous|pfHttps|pfSocks5 gives {"@EliteHTTPS", "@SOCKS5"}.
std::vector<std::string> ProxyClassTags(MTProxyFlags flags)
{
    std::vector<std::string> tags;
    const auto has = [flags](MTProxyFlags bits) { return (flags & bits) == bits; };
    if (has(pfHighAnonymous | pfHttps))
        tags.emplace_back("@EliteHTTPS");
    else if (has(pfAnonymous | pfHttps))
        tags.emplace_back("@AnonHTTPS");
    else if (has(pfHighAnonymous))
        tags.emplace_back("@EliteHTTP");
    else if (has(pfAnonymous))
        tags.emplace_back("@AnonHTTP");
    else if (has(pfHttps))
        tags.emplace_back("@HTTPS");
    else if (has(pfHttp))
        tags.emplace_back("@HTTP");
    if (has(pfSocks4))
        tags.emplace_back("@SOCKS4");
    if (has(pfSocks5))
        tags.emplace_back("@SOCKS5");
    return tags;
}

MTProxyCheckThread::MTProxyCheckThread(MTProxyTest* test) : Test(test) {}

MTProxyCheckThread::~MTProxyCheckThread()
{
    TerminateAndWait();
    // Cleared only after TerminateAndWait, because the body may still call these until it has
    // ended.
    OnPutProxy = nullptr;
    OnGetProxy = nullptr;
    OnPutRecord = nullptr;
    OnFinished = nullptr;
    Test = nullptr;
    FinishedFlag.store(true);
}

void MTProxyCheckThread::Execute()
{
    std::unique_ptr<MTProxyTest> privateTest;
    FinishOnExit finish(privateTest, FinishedFlag, OnFinished);
    // Returning here still runs the guard, so a worker without a source is Finished at once.
    if (!OnGetProxy)
        return;
    MTProxyTest* test = Test;
    if (test == nullptr)
    {
        // The private test lives in `privateTest`, which the guard resets when Execute ends.
        privateTest = std::make_unique<MTProxyTest>();
        test = privateTest.get();
    }
    // The checks of a worker follow each other closely, all to the same service: each goes
    // over the connection the one before left open, until the worker ends.
    const MTInternetKeepAlive keepAlive;
    // The stop test follows the cycle: even a worker terminated before it started takes and
    // tests one proxy.
    std::string line;
    do
        line = RunCycle(*test);
    while (!Terminated() && !line.empty());
}

std::string MTProxyCheckThread::RunCycle(MTProxyTest& test)
{
    std::string line;
    try
    {
        OnGetProxy(line);
        if (line.empty())
            return line;
        std::int32_t status = 0;
        MTProxyDetails details;
        // The details are only asked for when a record sink would use them.
        const MTProxyFlags flags = test.TestProxy(line, status, OnPutRecord ? &details : nullptr);
        // A non-zero status means the service could not be used; the controller is told and the
        // worker stops.
        if (status != 0)
        {
            if (MTMainThread* controller = gMainThread.get())
                controller->SetError(kServiceFailureMessage);
            Terminate();
            RaiseNotValid();
        }
        if (flags != 0 && OnPutProxy)
        {
            const std::vector<std::string> tags = ProxyClassTags(flags);
            bool accepted = true;
            // Computed once, so every tag line of one proxy carries the same check time.
            const std::int64_t checkedAt =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            for (const std::string& tag : tags)
            {
                accepted = OnPutProxy(line + tag);
                if (accepted && OnPutRecord)
                    OnPutRecord(MakeGoodProxy(line, tag, DetailsForTag(details, tag), checkedAt));
            }
            // Only the answer for the proxy's last line decides.
            if (!tags.empty() && !accepted)
                Terminate();
        }
    }
    catch (const ENotValid&)
    {
        // ENotValid ends the worker quietly, with no report.
        Terminate();
    }
    catch (const std::exception& e)
    {
        Terminate();
        RaiseErrorReport(e, "ChkThrd", 138);
    }
    catch (...)
    {
        Terminate();
        RaiseErrorReport(std::runtime_error("unknown exception"), "ChkThrd", 138);
    }
    // The line is returned even after a failure, so Execute stops on an empty line or on the
    // Terminated flag.
    return line;
}

} // namespace tollmarsh
