#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace tollmarsh
{

/// SIGINT (Ctrl-C), SIGTERM and SIGHUP for tollmarsh-cli. The signals are blocked in the main
/// thread and in every thread started after it, and a watcher thread takes them one by one, so
/// that they never interrupt a worker's request and their handling may use locks.
///
/// Outside a checking run (reading the configuration, --extract-only) a signal ends the process
/// at once with 128 + its number: the reserved temporary files are deleted, the destination
/// keeps its previous contents. During a run (EnterRun) the first signal asks for a stop, which
/// the main thread carries out like the window's Stop; a second one ends the process at once in
/// the same way.
///
/// Construct it first thing in main, before any other thread exists; destroy it last.
class MTStopSignals
{
public:
    /// Blocks the three signals in the calling thread and starts the watcher. Throws
    /// std::system_error when the watcher cannot be set up.
    MTStopSignals();
    /// Ends and joins the watcher; the signals stay blocked (a late one is ignored).
    ~MTStopSignals();
    MTStopSignals(const MTStopSignals&) = delete;
    MTStopSignals& operator=(const MTStopSignals&) = delete;

    /// From now on the first signal is a stop request: `onStop` runs on the watcher thread (it
    /// must return at once, e.g. wake the main thread). Main thread.
    void EnterRun(std::function<void()> onStop);
    /// Back to ending at once; `onStop` is never called after this returns. Main thread.
    void LeaveRun();
    /// The first signal taken during a run, 0 when none came. Any thread.
    int StopSignal() const { return FirstSignal.load(); }

private:
    void Watch();

    std::mutex Lock;
    bool InRun = false;
    std::function<void()> OnStop;
    std::atomic<int> FirstSignal{0};
    int SignalFd = -1;
    int QuitFd = -1;
    std::thread Watcher;
};

/// Blocks the three stop signals in the calling thread: one that comes now stays pending, for
/// the MTStopSignals of this process or of the program it executes next.
void BlockStopSignals();

/// The exit code of a process ended or stopped by `signal`: 128 + its number (130 for SIGINT,
/// 143 for SIGTERM, 129 for SIGHUP).
int StopSignalExitCode(int signal);

} // namespace tollmarsh
