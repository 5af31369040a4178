#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tollmarsh
{

/// Runs `call` on the UI thread and returns once it has run there. Installed by the front end.
using MTSynchronizeDispatcher = std::function<void(const std::function<void()>& call)>;

/// Installs the process-wide dispatcher behind Synchronize and makes the calling thread the UI
/// thread; an empty dispatcher removes it. Call it from the UI thread while no thread is inside
/// Synchronize (normally once at start, and with {} before the UI thread goes away).
void SetSynchronizeDispatcher(MTSynchronizeDispatcher dispatcher);

/// Runs `call` on the UI thread through the installed dispatcher and waits for it. Without a
/// dispatcher, or when called on the UI thread itself, `call` runs at once on the calling thread.
/// An exception thrown by `call` is passed back to the caller of Synchronize. Any thread.
/// The UI thread must keep serving the dispatcher while it waits for a thread that may call this.
void Synchronize(const std::function<void()>& call);

/// Shows an exception that no code of the program caught, then the process ends. `title` is
/// "Application Error", `text` the full message (see LastResortText). Runs on the thread where
/// the exception escaped. It need not return; if it does, the process ends with exit code 1.
using MTLastResortHandler = std::function<void(const std::string& title, const std::string& text)>;

/// Installs the last-resort handler (an empty one restores the default, which writes the
/// message to stderr). Call it at start, before any thread of the program runs.
void SetLastResortHandler(MTLastResortHandler handler);

/// The message of the last-resort handler for `e`: "Exception <class> in module <program file
/// name> at <address>.", a line feed, then the exception's own text.
std::string LastResortText(const std::exception& e, const void* address);

/// Hands an escaped exception to the last-resort handler and ends the process with exit code 1
/// (std::_Exit after deleting the reserved temporary files and flushing the standard streams).
/// Any thread; never returns.
[[noreturn]] void HandleEscapedException(const std::exception& e, const void* address);

/// Thread priorities the system offers: normal, or one step below normal (nice + 1).
enum class MTThreadPriority
{
    tpNormal,
    tpLower,
};

/// The thread base of the run controller and the check workers: a thread created suspended that
/// runs `Execute` once after `Resume`. `Terminate` only sets the `Terminated` flag that the body
/// polls. An exception escaping `Execute` goes to the last-resort handler (the process ends).
///
/// Owned by whoever creates it; the owner's thread calls Resume, Terminate, WaitFor and the
/// destructor, Terminate and Terminated may be called from any thread. A derived class whose
/// `Execute` uses its own members must call `TerminateAndWait()` first thing in its destructor,
/// so that the body has ended before those members go away.
class MTThread
{
public:
    /// Creates the system thread in the suspended state: it waits until Resume.
    /// Throws std::system_error when the system cannot create a thread.
    MTThread();
    /// Terminates and joins a running body; a thread never resumed ends without running Execute.
    virtual ~MTThread();

    MTThread(const MTThread&) = delete;
    MTThread& operator=(const MTThread&) = delete;

    /// Lets the suspended thread run `Execute`. Later calls have no effect.
    void Resume();
    /// Asks the body to end: sets `Terminated`. Any thread; returns at once.
    void Terminate();
    /// Whether Terminate was called. Any thread, no lock.
    bool Terminated() const { return TerminatedFlag.load(); }
    /// The flag behind Terminated, for waits of the body that end when it is set. Lives as long
    /// as the thread object.
    const std::atomic<bool>* TerminatedSignal() const { return &TerminatedFlag; }
    /// Waits until `Execute` has ended. Returns at once for a thread that was never resumed or
    /// when called by the thread itself. Never call it while holding a lock the body may need.
    void WaitFor();
    /// Whether Resume has been called.
    bool Started() const;
    /// Whether `Execute` has run to its end (false for a thread never resumed). Any thread; a
    /// front end polls it while it keeps serving Synchronize, instead of blocking in WaitFor.
    bool Ended() const;
    /// Sets the scheduling priority of the thread (now, or when it starts); failures are ignored.
    void SetPriority(MTThreadPriority priority);

protected:
    /// The body; runs once on the thread after Resume.
    virtual void Execute() = 0;
    /// Terminates a running body and waits for it, or discards a thread never resumed; then joins
    /// the system thread. For destructors of derived classes; later calls do nothing.
    void TerminateAndWait();

private:
    void Run();
    void ApplyPriority();

    mutable std::mutex StateLock;
    std::condition_variable StateChanged;
    bool ResumeRequested = false;
    bool Discarded = false;
    bool BodyEnded = false;
    std::atomic<bool> TerminatedFlag{false};
    std::atomic<MTThreadPriority> Priority{MTThreadPriority::tpNormal};
    std::atomic<int> SystemId{0};
    std::thread Handle;
};

} // namespace tollmarsh
