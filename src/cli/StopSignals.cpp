#include "cli/StopSignals.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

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

void BlockStopSignals()
{
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignalExitCode(int signal)
{
    return 128 + signal;
}

MTStopSignals::MTStopSignals()
{
    BlockStopSignals();
    const sigset_t set = StopSet();
    // A file size limit makes a write fail like a full disk (reported, nothing left behind)
    // instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    SignalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    QuitFd = ::eventfd(0, EFD_CLOEXEC);
    if (SignalFd < 0 || QuitFd < 0)
        throw std::system_error(errno, std::generic_category(), "signal watcher");
    Watcher = std::thread([this] { Watch(); });
}

MTStopSignals::~MTStopSignals()
{
    // Adding 1 to an eventfd counter cannot fail short of its 2^64 limit, which nothing nears.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(QuitFd, &one, sizeof one);
    // The signals stay blocked: one that comes now is not to end the process by its default
    // action, after all was done.
    Watcher.join();
    ::close(SignalFd);
    ::close(QuitFd);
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
    for (;;) {
        pollfd fds[2] = {{SignalFd, POLLIN, 0}, {QuitFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        signalfd_siginfo info{};
        if (::read(SignalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        const int signal = static_cast<int>(info.ssi_signo);
        const std::lock_guard guard(Lock);
        if (!InRun || FirstSignal.load() != 0)
            ExitDeletingReservedFiles(StopSignalExitCode(signal));
        FirstSignal.store(signal);
        if (OnStop)
            OnStop();
    }
}

} // namespace tollmarsh
