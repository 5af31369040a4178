/*
 * Spawns a program for tests through fork and execve, with a built environment, standard input
 * from /dev/null, standard output on a pipe, and standard error on a pipe or a pseudo-terminal.
 * Pump is the one reader: it appends output to Result, closes each descriptor at its end, and
 * reports whether any is still open. WaitForErr and Wait both drive it. Wait polls for exit, kills
 * the child at the deadline, drains the last output, and fills the exit code or signal. The Reaped
 * flag keeps Kill and the destructor from signalling a process already collected; the destructor
 * kills and reaps any child not yet collected.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tollmarsh::test
{
namespace
{

using namespace std::chrono_literals;

bool IsProxyVariable(std::string_view name)
{
    // Proxy settings and TOLLMARSH_MIRRORS are never inherited from the parent. They reach the
    // child only if given in `environment`.
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "ftp_proxy", "FTP_PROXY", "no_proxy", "NO_PROXY", "TOLLMARSH_MIRRORS"})
        if (name == proxy)
            return true;
    return false;
}

void CloseFd(int& fd)
{
    // The descriptor is taken by reference and set to -1, so closing twice does nothing.
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The signals pending for the whole process, read from /proc (a bit per signal, from 1).
unsigned long long PendingSignals(pid_t pid)
{
    // Bit n-1 stands for signal n; for example, SIGTERM (15) is bit 14. The process-wide and
    // thread sets are combined, and the 7-character tag is skipped before parsing the hex. An
    // unreadable file yields 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    unsigned long long pending = 0;
    while (std::getline(status, line))
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
            pending |= std::strtoull(line.c_str() + 7, nullptr, 16);
    return pending;
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& environment,
                           const std::filesystem::path& workingDir, bool errOnTerminal)
{
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        // Any name listed in `environment` is dropped from the inherited set. A listed name with
        // no value is left unset, and one with a value is added below.
        if (!IsProxyVariable(name) && environment.find(std::string(name)) == environment.end())
            envStrings.emplace_back(text);
    }
    for (const auto& [name, value] : environment)
        if (value)
            envStrings.push_back(name + "=" + *value);
    // argv[0] is also the path given to execve, so `program` must be a path; no search of PATH is
    // made.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string folder = workingDir.string();

    int outPipe[2] = {-1, -1};
    // Close-on-exec keeps the parent's pipe ends out of the child. The ends dup2'd onto 0, 1 and 2
    // lose the flag and stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    int errRead = -1;
    int errWrite = -1;
    if (errOnTerminal) {
        // A pseudo-terminal makes the child's standard error a terminal. O_NOCTTY keeps it from
        // becoming the controlling terminal.
        errRead = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[256];
        // On any failure, every descriptor opened so far is closed before throwing.
        if (errRead < 0 || ::grantpt(errRead) != 0 || ::unlockpt(errRead) != 0 ||
            ::ptsname_r(errRead, name, sizeof name) != 0 ||
            (errWrite = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
            CloseFd(errRead);
            CloseFd(outPipe[0]);
            CloseFd(outPipe[1]);
            throw std::runtime_error("no pseudo-terminal");
        }
    } else {
        int errPipe[2] = {-1, -1};
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            CloseFd(outPipe[0]);
            CloseFd(outPipe[1]);
            throw std::runtime_error("pipe failed");
        }
        errRead = errPipe[0];
        errWrite = errPipe[1];
    }
    const int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Taken before the fork, so Elapsed includes the time to start the child.
    Started = std::chrono::steady_clock::now();
    Id = ::fork();
    if (Id == 0) {
        // Only async-signal-safe calls between fork and exec.
        sigset_t none;
        // The signal mask and ignored dispositions survive execve. Both are reset so that signals
        // sent by tests act on the child.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        // A failed chdir, dup2 or execve exits with 127, the same code a program might return
        // itself.
        if (::chdir(folder.c_str()) != 0 || ::dup2(nullInput, 0) < 0 || ::dup2(outPipe[1], 1) < 0 ||
            ::dup2(errWrite, 2) < 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // A copy is made because CloseFd needs a modifiable variable.
    int closeAfter = nullInput;
    CloseFd(closeAfter);
    // The parent closes its write ends, so reading sees the end once the child and anything it
    // started close theirs.
    CloseFd(outPipe[1]);
    CloseFd(errWrite);
    OutFd = outPipe[0];
    ErrFd = errRead;
    // The read ends are closed before throwing, because the destructor does not run when the
    // constructor throws.
    if (Id < 0) {
        CloseFd(OutFd);
        CloseFd(ErrFd);
        throw std::runtime_error("fork failed");
    }
}

ChildProcess::~ChildProcess()
{
    if (!Reaped && Id > 0) {
        ::kill(Id, SIGKILL);
        int status = 0;
        ::waitpid(Id, &status, 0);
    }
    CloseFd(OutFd);
    CloseFd(ErrFd);
}

void ChildProcess::Kill(int signal)
{
    // After reaping, the id may belong to another process, so no signal is sent.
    if (!Reaped)
        ::kill(Id, signal);
}

bool ChildProcess::WaitUntilDelivered(int signal, std::chrono::milliseconds limit)
{
    // Valid for signals 1 to 64. Returns true once the signal is no longer pending, polling every
    // 200 µs until `limit`.
    const unsigned long long bit = 1ull << (signal - 1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if ((PendingSignals(Id) & bit) == 0)
            return true;
        std::this_thread::sleep_for(200us);
    }
    return false;
}

bool ChildProcess::Pump(std::chrono::milliseconds wait)
{
    pollfd fds[2];
    nfds_t count = 0;
    for (const int fd : {OutFd, ErrFd})
        if (fd >= 0)
            fds[count++] = pollfd{fd, POLLIN, 0};
    // With both streams closed there is nothing to wait on, and false is returned at once.
    if (count == 0)
        return false;
    // A timeout or a poll error counts as still open.
    if (::poll(fds, count, static_cast<int>(wait.count())) <= 0)
        return true;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0)
            continue;
        char block[4096];
        const ssize_t n = ::read(fds[i].fd, block, sizeof block);
        // An interrupted read is skipped; the data is read on a later call.
        if (n < 0 && errno == EINTR)
            continue;
        const bool isOut = fds[i].fd == OutFd;
        // A pseudo-terminal whose other side is closed reports EIO instead of the end.
        if (n <= 0) {
            CloseFd(isOut ? OutFd : ErrFd);
            continue;
        }
        (isOut ? Result.Out : Result.Err).append(block, static_cast<std::size_t>(n));
    }
    return OutFd >= 0 || ErrFd >= 0;
}

bool ChildProcess::WaitForErr(std::string_view text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Result.Err.find(text) == std::string::npos) {
        // Stops at the deadline or when both streams are closed. The text is checked once more,
        // since the last Pump may have brought it.
        if (std::chrono::steady_clock::now() >= deadline || !Pump(10ms))
            return Result.Err.find(text) != std::string::npos;
    }
    return true;
}

ChildOutcome ChildProcess::Wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (!Reaped) {
        // Output is read between status checks, so a full pipe cannot block the child from
        // exiting.
        Pump(10ms);
        const pid_t done = ::waitpid(Id, &status, WNOHANG);
        if (done == Id) {
            Reaped = true;
            break;
        }
        // At the deadline the child is killed and reaped, and Result.Signal then reads SIGKILL.
        if (std::chrono::steady_clock::now() >= deadline) {
            Result.TimedOut = true;
            ::kill(Id, SIGKILL);
            ::waitpid(Id, &status, 0);
            Reaped = true;
        }
    }
    Result.Elapsed = std::chrono::steady_clock::now() - Started;
    // What the child wrote just before it ended; bounded in case something else holds a pipe.
    for (int i = 0; i < 1000 && Pump(1ms); ++i) {
    }
    // Only one of ExitCode and Signal is filled; the other keeps its default.
    if (WIFEXITED(status))
        Result.ExitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        Result.Signal = WTERMSIG(status);
    return Result;
}

std::string CliProgram()
{
#ifdef TOLLMARSH_CLI_PATH
    // A path fixed at build time, when defined. Otherwise the bare name, which execve resolves
    // against the working directory.
    return TOLLMARSH_CLI_PATH;
#else
    return "tollmarsh-cli";
#endif
}

} // namespace tollmarsh::test
