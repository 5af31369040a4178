#include "cli/StopSignals.h"

#include <cerrno>
#include <ctime>

#include <signal.h>

#include "platform/ReservedFile.h"

namespace tollmarsh
{
namespace
{

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

int StopSignalExitCode(int signal)
{
    return 128 + signal;
}

MTStopSignals::MTStopSignals()
{
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A file size limit makes a write fail like a full disk (reported, nothing left behind)
    // instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    Watcher = std::thread([this] { Watch(); });
}

MTStopSignals::~MTStopSignals()
{
    Quit.store(true);
    // The signals stay blocked: one that comes now is not to end the process by its default
    // action, after all was done.
    Watcher.join();
}

void MTStopSignals::EnterRun(std::function<void()> onStop)
{
    const std::lock_guard guard(Lock);
    OnStop = std::move(onStop);
    InRun = true;
}

void MTStopSignals::LeaveRun()
{
    const std::lock_guard guard(Lock);
    InRun = false;
    OnStop = nullptr;
}

void MTStopSignals::Watch()
{
    const sigset_t set = StopSet();
    // Short waits, so that the destructor need not signal this thread to end it.
    const timespec slice{0, 100 * 1000 * 1000};
    while (!Quit.load()) {
        const int signal = ::sigtimedwait(&set, nullptr, &slice);
        if (signal <= 0)
            continue;
        const std::lock_guard guard(Lock);
        if (!InRun || FirstSignal.load() != 0)
            ExitDeletingReservedFiles(StopSignalExitCode(signal));
        FirstSignal.store(signal);
        if (OnStop)
            OnStop();
    }
}

} // namespace tollmarsh
