/*
 * Runs the pool of check workers for one run. CreateThreads builds workers whose callbacks lead
 * back into this pool's GetProxy, PutGoodProxy and GoodProxies, so the pool must outlive every
 * worker body. StartAll resumes the workers, StopAll terminates them, and WaitForAll and
 * AllFinished watch them end. CreatingFlag and StoppingFlag carry a stop that arrives during
 * creation over to the end of CreateThreads, which then terminates the workers that exist.
 */
#include "run/ChkThrdList.h"

#include <algorithm>
#include <thread>

#include "input/StringStream.h"
#include "run/ChkThrd.h"

namespace tollmarsh
{

MTProxyCheckThreadList::MTProxyCheckThreadList(MTProxyTest* test) : Test(test) {}

MTProxyCheckThreadList::~MTProxyCheckThreadList()
{
    try
    {
        // Each worker's destructor joins its thread; resetting them one by one destroys them in
        // creation order before the vector is emptied.
        StopAll();
        for (auto& worker : Workers)
            worker.reset();
        Workers.clear();
    }
    catch (...)
    {}
    // The streams are detached only after no worker can reach them.
    InputStream = nullptr;
    OutputStream = nullptr;
}

void MTProxyCheckThreadList::SetThreadCount(std::int32_t n)
{
    if (Workers.empty())
        ThreadCount = n;
}

void MTProxyCheckThreadList::CreateThreads()
{
    // exchange makes a second, overlapping CreateThreads return at once.
    if (CreatingFlag.exchange(true))
        return;
    std::size_t i = 0;
    // A refusal is often passing (other processes end, memory comes back), but a limit of the
    // system or a thread count far above it is not: the pool waits a while, then gives up.
    auto lastProgress = std::chrono::steady_clock::now();
    std::chrono::milliseconds pause{1};
    while (static_cast<std::int64_t>(i) < ThreadCount && !StoppingFlag.load())
    {
        try
        {
            auto worker = MakeWorker ? MakeWorker(Test) : std::make_unique<MTProxyCheckThread>(Test);
            worker->OnPutProxy = [this](const std::string& line) { return PutGoodProxy(line); };
            if (KeepRecords)
                worker->OnPutRecord = [this](MTGoodProxy&& record) {
                    const std::lock_guard<std::mutex> guard(OutputLock);
                    GoodProxies.push_back(std::move(record));
                };
            worker->OnGetProxy = [this](std::string& line) { GetProxy(line); };
            worker->OnFinished = OnWorkerFinished;
            Workers.push_back(std::move(worker));
            ++i;
            lastProgress = std::chrono::steady_clock::now();
            pause = std::chrono::milliseconds{1};
        }
        catch (...)
        {
            // Keeps Workers at exactly the i completed workers, whichever step threw.
            Workers.resize(i);
            // Patience counts from the last success. With 5000 ms the pauses go 1, 2, 4 … 64, then
            // 100 ms, until 5 s pass with no new worker.
            if (std::chrono::steady_clock::now() - lastProgress >= CreationPatience)
                break;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds{100});
        }
    }
    CreatingFlag.store(false);
    // StopAll only recorded a request that came while workers were being made.
    if (StoppingFlag.load())
    {
        TerminateAllFromLast();
        StoppingFlag.store(false);
    }
}

void MTProxyCheckThreadList::StartAll()
{
    // Input first, then output; released in the reverse order.
    std::lock_guard input(InputLock);
    std::lock_guard output(OutputLock);
    // Resumed workers block in GetProxy on InputLock until every worker is resumed and the locks
    // are released.
    for (auto& worker : Workers)
        worker->Resume();
}

void MTProxyCheckThreadList::StopAll()
{
    // Of overlapping StopAll calls, only the first does the work; the others return.
    if (StoppingFlag.exchange(true))
        return;
    // While workers are being made the array may grow: CreateThreads carries the stop out.
    if (CreatingFlag.load())
        return;
    TerminateAllFromLast();
    StoppingFlag.store(false);
}

void MTProxyCheckThreadList::TerminateAllFromLast()
{
    // `i-- > 0` also handles an empty vector without the unsigned index wrapping.
    for (std::size_t i = Workers.size(); i-- > 0;)
        Workers[i]->Terminate();
}

void MTProxyCheckThreadList::WaitForAll()
{
    for (auto& worker : Workers)
        worker->WaitFor();
}

bool MTProxyCheckThreadList::AllFinished() const
{
    for (const auto& worker : Workers)
        if (!worker->Finished())
            return false;
    return true;
}

void MTProxyCheckThreadList::GetProxy(std::string& line)
{
    std::lock_guard guard(InputLock);
    // Without an input stream the worker gets an empty line and ends.
    line = InputStream != nullptr ? InputStream->GetString() : std::string();
}

std::vector<MTGoodProxy> MTProxyCheckThreadList::TakeGoodProxies()
{
    const std::lock_guard<std::mutex> guard(OutputLock);
    std::vector<MTGoodProxy> taken;
    // The swap leaves the pool's list empty for later records.
    taken.swap(GoodProxies);
    return taken;
}

bool MTProxyCheckThreadList::PutGoodProxy(const std::string& line)
{
    std::lock_guard guard(OutputLock);
    if (OutputStream == nullptr)
        return false;
    OutputStream->PutString(line);
    // A false answer makes the worker terminate after that proxy.
    return OutputStream->GetState() == ssOk;
}

std::int32_t MTProxyCheckThreadList::GetCheckedCount() const
{
    return InputStream != nullptr ? InputStream->Count() : 0;
}

} // namespace tollmarsh
