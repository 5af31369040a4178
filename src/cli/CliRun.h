#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <utility>

#include "cli/CliOptions.h"
#include "run/RunFrontEnd.h"

namespace tollmarsh
{

class MTStopSignals;

/// The command line's stand-in for the window's message loop: other threads hand it calls
/// (Synchronize), and the main thread runs them in order of arrival while it waits for the run.
///
/// Any thread may call Call; only the thread that serves the queue may call Serve. Call blocks
/// until the serving thread has run the call, so the serving thread must never wait for a
/// thread that may be inside Call (it serves instead, see Serve).
class MTCallQueue
{
public:
    /// Hands `call` to the serving thread and waits until it has run there.
    void Call(const std::function<void()>& call);
    /// Runs the calls waiting, or waits up to `wait` for one (or for Wake) and runs what came.
    void Serve(std::chrono::milliseconds wait);
    /// Ends a Serve that is waiting. Any thread, not from a signal handler.
    void Wake();

private:
    struct Pending
    {
        const std::function<void()>* Function;
        bool Done = false;
    };

    std::mutex Lock;
    std::condition_variable Arrived;
    std::condition_variable Finished;
    std::deque<Pending*> Calls;
    bool Woken = false;
};

/// The figures of one progress report.
struct MTProgressFigures
{
    double ElapsedSeconds = 0;
    std::int32_t Tested = 0;
    std::int32_t Good = 0;
    /// Proxies the run will check in all; -1 while they are being counted (or cannot be).
    std::int64_t Total = -1;
    /// Checks a second, over the last seconds.
    double Rate = 0;
    /// Requests to the service under way now, and proxies asked for again because the
    /// service was busy.
    std::int32_t InFlight = 0;
    std::int64_t BusyWaits = 0;
};

/// Seconds the run has left at its rate, -1 when that cannot be told (no total, no rate).
double EstimateSecondsLeft(const MTProgressFigures& figures);
/// The progress line: "tested 1200 of 10000, good 57, 98.5/s, about 1 min 30 s left". Pure.
std::string FormatProgressLine(const MTProgressFigures& figures);
/// One JSON object on one line (no line end): {"elapsed_s":…,"tested":…,"good":…,"total":…,
/// "rate":…,"eta_s":…,"in_flight":…,"busy_waits":…}; total and eta_s are null while unknown.
std::string FormatProgressJson(const MTProgressFigures& figures);

/// What the command line shows of a run: progress on `err` when asked, the run's message
/// exactly as the window would show it (its CR line breaks as line feeds), and whether one
/// was shown. Its calls arrive on the main thread through the call queue.
class MTCliFrontEnd : public MTRunFrontEnd
{
public:
    /// `err` is the stream for progress and messages (not owned); `progress` turns the
    /// once-a-second display of the counters on.
    MTCliFrontEnd(std::ostream& err, bool progress);

    void ShowStatusChecking() override;
    void ShowError(const std::string& text) override;
    void ResetAfterRun() override;

    /// Shows the counters of gMainThread when progress is on. Main thread.
    void ShowProgress();
    /// Ends the progress line, if one is shown, so that the next output starts on a new line.
    void EndProgressLine();
    /// Writes one line of the program's own (a notice), after ending the progress line.
    void ShowNotice(const std::string& text);

    /// Progress as one JSON object a line (FormatProgressJson) instead of the progress line;
    /// turns progress on. Main thread, before the run.
    void SetJsonProgress() { Json = Progress = true; }
    /// The number of proxies of the run once counted (-1: unknown). Any thread.
    void SetTotal(std::int64_t total) { Total.store(total); }

    /// Whether ShowError was called.
    bool MessageShown() const { return ShownMessage; }
    /// Whether ResetAfterRun was called.
    bool WasReset() const { return Reset; }

private:
    std::ostream& Err;
    bool Progress;
    bool ProgressLineOpen = false;
    bool ShownMessage = false;
    bool Reset = false;
    bool Json = false;
    std::int32_t LastTested = 0;
    std::int32_t LastGood = 0;
    std::atomic<std::int64_t> Total{-1};
    const std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
    // Counts of the last seconds, the rate's window.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::int32_t>> Samples;
};

/// The window's text when no configuration could be loaded, naming the maker's web site host.
std::string NoConfigurationMessage();

/// Runs the checks the options ask for, headlessly, like the window's Run: loads the
/// configuration from the mirrors (ceNoConfiguration when none delivers one), fills
/// gProxySettings and gRunningOptions, runs one MTMainThread while the calling thread serves
/// its Synchronize calls, and shows progress and the run's message on `err`. The first stop
/// signal of `signals` (Ctrl-C, SIGTERM, SIGHUP) stops the run like the window's Stop; the good
/// proxies found so far are written and the exit code is then 128 + the signal's number (130,
/// 143, 129). A second one ends the process at once (MTStopSignals). Returns the exit code.
/// Main thread only, once per process.
/// For tests only: the environment variable TOLLMARSH_RETRY_WAIT_MS (0 to 15000) replaces the
/// 15-second wait after an answer without the testing marker.
int RunChecks(const MTCliOptions& options, std::ostream& err, bool errIsTerminal, MTStopSignals& signals);

} // namespace tollmarsh
