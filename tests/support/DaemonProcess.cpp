#include "support/DaemonProcess.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tollmarsh::test
{

namespace
{

constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(10);

sockaddr_in SocketAddress(const std::string& address, int port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return result;
}

} // namespace

int FreeLoopbackPort(const std::string& address)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("cannot create a socket");
    sockaddr_in bound = SocketAddress(address, 0);
    socklen_t length = sizeof bound;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
    close(fd);
    if (!ok)
        throw std::runtime_error("cannot find a free port on " + address);
    return ntohs(bound.sin_port);
}

bool AcceptsConnections(const std::string& address, int port)
{
    const sockaddr_in target = SocketAddress(address, port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    close(fd);
    return ok;
}

DaemonProcess::~DaemonProcess()
{
    Stop();
}

bool DaemonProcess::Start(std::vector<std::string> args, const std::filesystem::path& log,
                          const std::string& address, int port, std::chrono::milliseconds limit)
{
    Stop();
    // Everything the child needs is prepared before fork: after it, in a threaded process,
    // the child may only make async-signal-safe calls until exec.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string logPath = log.string();
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        // Its own process group, so that stopping it also stops the helpers it forks; and it
        // dies with the test process.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int nothing = open("/dev/null", O_RDONLY);
        if (out < 0 || nothing < 0)
            _exit(127);
        dup2(nothing, 0);
        dup2(out, 1);
        dup2(out, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Pid = pid;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        if (waitpid(Pid, &status, WNOHANG) == Pid)
        {
            // It ended at once: the port was taken or the configuration was refused.
            Pid = -1;
            return false;
        }
        if (AcceptsConnections(address, port))
            return true;
        std::this_thread::sleep_for(kPollStep);
    }
    Stop();
    return false;
}

void DaemonProcess::Signal(int signal) const
{
    if (Pid > 0)
        kill(Pid, signal);
}

int DaemonProcess::WaitForExit(std::chrono::milliseconds limit)
{
    if (Pid <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        // Seen without reaping first, so that the group can still be ended safely.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == Pid)
        {
            kill(-Pid, SIGKILL);
            int status = 0;
            waitpid(Pid, &status, 0);
            Pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(kPollStep);
    }
}

void DaemonProcess::Stop()
{
    if (Pid <= 0)
        return;
    kill(-Pid, SIGTERM);
    // Waited for without reaping: while the process is a zombie its id, and so its group's,
    // cannot be taken by anyone else, so the group can still be killed safely below.
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    siginfo_t info{};
    for (;;)
    {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == Pid)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kPollStep);
    }
    // Whatever of the group is left, helpers the program forked included, ends now.
    kill(-Pid, SIGKILL);
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
}

} // namespace tollmarsh::test
