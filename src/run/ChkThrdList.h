#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "run/GoodProxy.h"

namespace tollmarsh
{

class MTProxyCheckThread;
class MTProxyTest;
class MTStringStream;

/// The pool of check workers of one run: creates `ThreadCount` workers over the shared test,
/// feeds them from the attached input stream and collects their lines in the attached output
/// stream, starts, stops and waits for them.
///
/// Owned by the run controller, which attaches the streams (not owned) before CreateThreads and
/// detaches them after WaitForAll. The controller's thread calls CreateThreads, StartAll,
/// AllFinished and WaitForAll; StopAll may come from any thread at any time; the workers call
/// GetProxy and PutGoodProxy. InputLock and OutputLock are taken outside the streams' own locks;
/// only StartAll holds both, InputLock first.
class MTProxyCheckThreadList
{
public:
    /// An empty pool over `test` (not owned; may be null).
    explicit MTProxyCheckThreadList(MTProxyTest* test);
    /// StopAll, then destroys every worker in creation order (each waits for its thread), then
    /// detaches the streams. Failures on the way are ignored.
    ~MTProxyCheckThreadList();

    MTProxyCheckThreadList(const MTProxyCheckThreadList&) = delete;
    MTProxyCheckThreadList& operator=(const MTProxyCheckThreadList&) = delete;

    /// Sets how many workers CreateThreads makes; no effect once workers exist. Owner's thread.
    void SetThreadCount(std::int32_t n);
    /// How many workers CreateThreads makes.
    std::int32_t GetThreadCount() const { return ThreadCount; }

    /// Where GetProxy takes lines; null when none is attached. Set by the owner while no worker runs.
    MTStringStream* InputStream = nullptr;
    /// Where PutGoodProxy puts lines; null when none is attached. Set by the owner while no worker runs.
    MTStringStream* OutputStream = nullptr;
    /// Given to every worker CreateThreads makes: called on a worker's thread when it has
    /// finished (AllFinished may have become true). May be unset. Set by the owner before
    /// CreateThreads.
    std::function<void()> OnWorkerFinished;

    /// Whether the workers keep a record of every good-proxy line (GoodProxies). Set by the
    /// owner before CreateThreads.
    bool KeepRecords = false;
    /// The records of the good-proxy lines the output stream accepted, in the order they came
    /// (KeepRecords). Owner's thread, once every worker has ended.
    std::vector<MTGoodProxy> TakeGoodProxies();
    /// Creates the workers, suspended, until ThreadCount exist or a stop is requested; a worker
    /// that cannot be created is tried again, with short pauses, until the system has refused
    /// every thread for CreationPatience: then the pool keeps the workers made so far
    /// (WorkerCount tells how many). A stop requested meanwhile is carried out at the end: every
    /// worker made so far is terminated. Owner's thread.
    void CreateThreads();
    /// How long CreateThreads goes on trying while the system refuses every new thread; 5 s
    /// unless changed. Owner's thread, before CreateThreads.
    void SetCreationPatience(std::chrono::milliseconds patience) { CreationPatience = patience; }
    /// Makes one worker for CreateThreads; unset, a plain MTProxyCheckThread over the pool's test.
    /// Set by the owner before CreateThreads (a test uses it to have creation fail).
    std::function<std::unique_ptr<MTProxyCheckThread>(MTProxyTest*)> MakeWorker;
    /// Resumes every worker in creation order while holding both locks, so that the first
    /// GetProxy calls start together. Owner's thread.
    void StartAll();
    /// Asks every worker to terminate, from the last to the first; during CreateThreads it only
    /// records the request. Any thread; returns at once.
    void StopAll();
    /// Waits, worker by worker in creation order, until each worker's thread has ended. Owner's
    /// thread; call it holding no lock a worker may need.
    void WaitForAll();
    /// True when every worker has finished (also when there is none). Owner's thread.
    bool AllFinished() const;

    /// The next proxy line of the input stream, or the empty text when none is left or none is
    /// attached; under InputLock. Any worker.
    void GetProxy(std::string& line);
    /// Puts a good-proxy line into the output stream under OutputLock; true when the stream's
    /// state is ssOk afterwards, false without an output stream. Any worker.
    bool PutGoodProxy(const std::string& line);
    /// Proxy lines handed out so far (the input stream's Count), 0 without an input stream.
    /// Without the pool's locks; the caller keeps the attached stream alive.
    std::int32_t GetCheckedCount() const;

    /// Whether CreateThreads is under way. Any thread.
    bool Creating() const { return CreatingFlag.load(); }
    /// Whether a stop is under way or pending. Any thread.
    bool Stopping() const { return StoppingFlag.load(); }
    /// How many workers exist. Owner's thread, not during CreateThreads.
    std::size_t WorkerCount() const { return Workers.size(); }
    /// The worker at `index` (creation order). Owner's thread, not during CreateThreads.
    MTProxyCheckThread& Worker(std::size_t index) const { return *Workers.at(index); }

private:
    void TerminateAllFromLast();

    std::mutex InputLock;
    std::mutex OutputLock;
    std::int32_t ThreadCount = 0;
    MTProxyTest* Test = nullptr;
    std::chrono::milliseconds CreationPatience{5000};
    std::vector<std::unique_ptr<MTProxyCheckThread>> Workers;
    // Guarded by OutputLock.
    std::vector<MTGoodProxy> GoodProxies;
    std::atomic<bool> CreatingFlag{false};
    std::atomic<bool> StoppingFlag{false};
};

} // namespace tollmarsh
