/*
 * Holds two process-wide hooks and a thread base that starts suspended. Each hook lives in a
 * lazily built slot made of a mutex and a shared_ptr: the dispatcher used by Synchronize and the
 * last-resort handler used by HandleEscapedException. Readers copy the pointer under the lock and
 * call it after releasing the lock, so a replacement made meanwhile cannot destroy a function
 * while it runs. MTThread creates its system thread in the constructor. Run waits on StateChanged
 * until Resume or TerminateAndWait decides, runs Execute at most once, then sets BodyEnded.
 * StateLock guards the three flags, while the terminate flag, the priority and the system id are
 * atomics read without it.
 */
#include "platform/Thread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

#include "foundation/ErrorReport.h"

namespace tollmarsh
{

namespace
{

struct DispatcherSlot
{
    std::mutex Lock;
    std::shared_ptr<const MTSynchronizeDispatcher> Dispatcher;
    std::thread::id UiThread;
};

// A function-local static is built on first use, and C++ makes that first initialization
// thread-safe, so the slot exists before any caller locks it.
DispatcherSlot& Dispatch()
{
    static DispatcherSlot slot;
    return slot;
}

struct HandlerSlot
{
    std::mutex Lock;
    std::shared_ptr<const MTLastResortHandler> Handler;
};

HandlerSlot& LastResort()
{
    static HandlerSlot slot;
    return slot;
}

std::string ProgramFileName()
{
    char path[4096];
    // readlink writes no terminating zero, so the name is built from the returned byte count; a
    // failure (-1) or an empty result gives "unknown".
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "unknown";
    std::string name(path, static_cast<std::size_t>(n));
    const auto slash = name.rfind('/');
    // Keeps only the last path element, e.g. "/opt/app/bin/checker" becomes "checker".
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void WriteToStderr(const std::string& title, const std::string& text)
{
    // The report separates its lines with CR, which a terminal would overprint.
    std::string shown = text;
    for (char& c : shown)
        if (c == '\r')
            c = '\n';
    std::cerr << title << ": " << shown << std::endl;
}

} // namespace

void SetSynchronizeDispatcher(MTSynchronizeDispatcher dispatcher)
{
    DispatcherSlot& slot = Dispatch();
    std::lock_guard guard(slot.Lock);
    if (dispatcher)
    {
        slot.Dispatcher = std::make_shared<const MTSynchronizeDispatcher>(std::move(dispatcher));
        // The installing thread becomes the UI thread; Synchronize called from it runs the call
        // inline, since waiting for itself through the dispatcher could never finish.
        slot.UiThread = std::this_thread::get_id();
    }
    else
    {
        slot.Dispatcher.reset();
        slot.UiThread = {};
    }
}

void Synchronize(const std::function<void()>& call)
{
    std::shared_ptr<const MTSynchronizeDispatcher> dispatcher;
    {
        DispatcherSlot& slot = Dispatch();
        std::lock_guard guard(slot.Lock);
        // On the UI thread the pointer stays null, so the call runs at once below, just as it does
        // when no dispatcher is installed.
        if (slot.UiThread != std::this_thread::get_id())
            dispatcher = slot.Dispatcher;
    }
    if (!dispatcher)
    {
        call();
        return;
    }
    // The dispatcher never sees the call's exception: it is carried back to this thread.
    std::exception_ptr failure;
    (*dispatcher)([&call, &failure] {
        try
        {
            call();
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}

void SetLastResortHandler(MTLastResortHandler handler)
{
    HandlerSlot& slot = LastResort();
    std::lock_guard guard(slot.Lock);
    if (handler)
        slot.Handler = std::make_shared<const MTLastResortHandler>(std::move(handler));
    else
        slot.Handler.reset();
}

std::string LastResortText(const std::exception& e, const void* address)
{
    char shownAddress[32];
    // %p formats the pointer in an implementation-defined form; 32 bytes hold a 64-bit address
    // with room to spare.
    std::snprintf(shownAddress, sizeof shownAddress, "%p", address);
    return "Exception " + ExceptionClassName(e) + " in module " + ProgramFileName() + " at " + shownAddress +
           ".\n" + e.what();
}

void HandleEscapedException(const std::exception& e, const void* address)
{
    std::shared_ptr<const MTLastResortHandler> handler;
    {
        HandlerSlot& slot = LastResort();
        std::lock_guard guard(slot.Lock);
        handler = slot.Handler;
    }
    const std::string title = "Application Error";
    const std::string text = LastResortText(e, address);
    // If the installed handler throws, the message still reaches stderr, so it is never lost.
    try
    {
        if (handler)
            (*handler)(title, text);
        else
            WriteToStderr(title, text);
    }
    catch (...)
    {
        WriteToStderr(title, text);
    }
    // std::_Exit runs no destructors or atexit handlers, and whether it flushes streams is
    // implementation-defined; fflush(nullptr) flushes every C stdio output stream.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(1);
}

MTThread::MTThread()
{
    // The body thread starts before a derived constructor has finished, but Run only calls the
    // virtual Execute after Resume, by which time the object is complete.
    Handle = std::thread([this] { Run(); });
}

MTThread::~MTThread()
{
    TerminateAndWait();
}

void MTThread::Resume()
{
    {
        std::lock_guard guard(StateLock);
        // A second Resume, or a Resume after the thread was discarded, changes nothing and wakes
        // nobody.
        if (ResumeRequested || Discarded)
            return;
        ResumeRequested = true;
    }
    StateChanged.notify_all();
}

void MTThread::Terminate()
{
    TerminatedFlag.store(true);
}

void MTThread::WaitFor()
{
    // Waiting on its own thread would never return, so that case returns at once.
    if (Handle.get_id() == std::this_thread::get_id())
        return;
    std::unique_lock guard(StateLock);
    // For a thread never resumed the predicate is already true; a resumed one waits here until Run
    // sets BodyEnded.
    StateChanged.wait(guard, [this] { return BodyEnded || !ResumeRequested; });
}

bool MTThread::Started() const
{
    std::lock_guard guard(StateLock);
    return ResumeRequested;
}

bool MTThread::Ended() const
{
    std::lock_guard guard(StateLock);
    return BodyEnded;
}

void MTThread::SetPriority(MTThreadPriority priority)
{
    // Stored before the lock, so that a thread not yet resumed picks the value up in Run.
    Priority.store(priority);
    std::lock_guard guard(StateLock);
    // A thread that has ended may have handed its system id on to another thread.
    if (!BodyEnded && SystemId.load() != 0)
        ApplyPriority();
}

void MTThread::TerminateAndWait()
{
    // After a join or a detach the handle is no longer joinable, so later calls, including the
    // base destructor's, return here.
    if (!Handle.joinable())
        return;
    Terminate();
    {
        std::lock_guard guard(StateLock);
        // Only a thread never resumed is discarded; Run then wakes and returns without calling
        // Execute.
        if (!ResumeRequested)
            Discarded = true;
    }
    StateChanged.notify_all();
    if (Handle.get_id() == std::this_thread::get_id())
    {
        // Destroyed by its own body: the system thread cannot join itself.
        Handle.detach();
        return;
    }
    Handle.join();
}

void MTThread::ApplyPriority()
{
    const int id = SystemId.load();
    if (id == 0)
        return;
    // The nice value is per thread on Linux; "one step below normal" is the value of the
    // process's main thread + 1, whichever thread applies it and however often.
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    // getpriority may legitimately return -1, so only a set errno marks a failure. Example: the
    // main thread at nice 5 gives 6 for tpLower and 5 for tpNormal.
    if (base == -1 && errno != 0)
        return;
    const int wanted = Priority.load() == MTThreadPriority::tpLower ? base + 1 : base;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(id), wanted);
}

void MTThread::Run()
{
    // The id is stored before the wait, so SetPriority can apply a priority even to a thread not
    // yet resumed.
    SystemId.store(static_cast<int>(::gettid()));
    {
        std::unique_lock guard(StateLock);
        StateChanged.wait(guard, [this] { return ResumeRequested || Discarded; });
        // Discarded: returns without setting BodyEnded, so Ended stays false.
        if (!ResumeRequested)
            return;
    }
    if (Priority.load() != MTThreadPriority::tpNormal)
        ApplyPriority();
    try
    {
        Execute();
    }
    catch (const std::exception& e)
    {
        // The builtin gives the address that Run returns to; it only serves the message text.
        HandleEscapedException(e, __builtin_return_address(0));
    }
    catch (...)
    {
        HandleEscapedException(std::runtime_error("unknown exception"), __builtin_return_address(0));
    }
    {
        std::lock_guard guard(StateLock);
        BodyEnded = true;
    }
    StateChanged.notify_all();
}

} // namespace tollmarsh
