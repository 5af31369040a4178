#include "support/LoopbackProxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tollmarsh::test
{

namespace
{

constexpr int kStartTries = 3;
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(10);

// A port that was free a moment ago. Another process may take it before the proxy binds it;
// the caller then tries again with a new one.
int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("cannot create a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    if (!ok)
        throw std::runtime_error("cannot find a free loopback port");
    return ntohs(address.sin_port);
}

bool Accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

std::string PortText(int port)
{
    return std::to_string(port);
}

} // namespace

LoopbackProxy::LoopbackProxy(ProxyKind kind) : Type(kind)
{
    for (int attempt = 0; attempt < kStartTries; ++attempt)
    {
        if (TryStart(FreeLoopbackPort()))
            return;
    }
    throw std::runtime_error("the loopback proxy did not start; its log:\n" + Log());
}

LoopbackProxy::~LoopbackProxy()
{
    StopProcess();
}

std::string LoopbackProxy::Address() const
{
    return "127.0.0.1:" + PortText(BoundPort);
}

std::string LoopbackProxy::Url() const
{
    return (Type == ProxyKind::Http || Type == ProxyKind::Corporate ? "http://" : "socks5://") + Address();
}

std::string CorporateOnlyUrl(int port, const std::string& pathAndQuery)
{
    return std::string("http://") + kCorporateOnlyHost + ":" + PortText(port) + pathAndQuery;
}

std::string LoopbackProxy::AccessLog() const
{
    if (Type != ProxyKind::Corporate)
        return Log();
    std::string log;
    try
    {
        log = Folder.Read("logs/access.log");
    }
    catch (const std::exception&)
    {
        return std::string();
    }
    // The connections that only checked whether the proxy was up sent no request.
    std::string requests;
    for (std::size_t start = 0; start < log.size();)
    {
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string_view line(log.data() + start, end - start);
        if (line.find("error:transaction-end-before-headers") == std::string_view::npos)
            requests.append(line).append("\n");
        start = end + 1;
    }
    return requests;
}

bool LoopbackProxy::WaitForAccessLog(const std::string& text, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (AccessLog().find(text) == std::string::npos)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

std::string LoopbackProxy::Log() const
{
    std::string log;
    for (const char* name : {"proxy.log", "logs/cache.log"})
    {
        try
        {
            log += Folder.Read(name);
        }
        catch (const std::exception&)
        {
            // Not written (yet): nothing to add.
        }
    }
    return log;
}

bool LoopbackProxy::TryStart(int port)
{
    const std::string portText = PortText(port);
    std::vector<std::string> args;
    switch (Type)
    {
    case ProxyKind::Http: {
        // Destinations other than loopback are refused by the filter: tests never leave the host.
        const auto filter = Folder.Write("tinyproxy.filter", "^127\\.0\\.0\\.1$\n^localhost$\n");
        const auto config =
            Folder.Write("tinyproxy.conf", "Port " + portText +
                                               "\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\n"
                                               "Allow 127.0.0.1\nLogLevel Info\n"
                                               "ViaProxyName \"tollmarsh-test\"\n"
                                               "Filter \"" +
                                               filter.string() +
                                               "\"\nFilterDefaultDeny Yes\nFilterType ere\n"
                                               "FilterURLs No\n");
        args = {"tinyproxy", "-d", "-c", config.string()};
        break;
    }
    case ProxyKind::Socks5:
        // Outgoing connections bound to loopback cannot reach any other host. It logs each
        // connection it makes ("connected to 127.0.0.1:<port>").
        args = {"microsocks", "-i", "127.0.0.1", "-p", portText, "-b", "127.0.0.1"};
        break;
    case ProxyKind::Corporate: {
        // Run as root, squid drops to its own user, which must read the configuration and the
        // hosts file and write the logs.
        namespace fs = std::filesystem;
        const fs::path logs = Folder.File("logs");
        fs::create_directories(logs);
        fs::permissions(Folder.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(logs, fs::perms::all);
        const auto hosts = Folder.Write("hosts", std::string("127.0.0.1 ") + kCorporateOnlyHost + "\n");
        // Names only, never addresses, in the access rule: an address rule would make squid
        // look every other name up before refusing it.
        const auto config = Folder.Write(
            "squid.conf", "http_port 127.0.0.1:" + portText + "\nhosts_file " + hosts.string() +
                              "\nacl test_clients src 127.0.0.0/8\n"
                              "acl test_targets dstdomain .tollmarsh.test\n"
                              "http_access allow test_clients test_targets\nhttp_access deny all\n"
                              "cache deny all\ncache_mem 4 MB\nvisible_hostname tollmarsh-test\n"
                              "pid_filename none\nshutdown_lifetime 0 seconds\n"
                              "dns_nameservers 127.0.0.1\n"
                              "cache_log stdio:" +
                              (logs / "cache.log").string() + "\naccess_log stdio:" +
                              (logs / "access.log").string() + "\ncoredump_dir " + logs.string() + "\n");
        args = {"squid", "-N", "-f", config.string()};
        break;
    }
    case ProxyKind::Socks4And5: {
        std::string config = "logoutput: stderr\ninternal: 127.0.0.1 port = " + portText +
                             "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
        // Dante drops its privileges for some work and needs to be told to whom when it runs
        // as root; as another user it stays that user.
        if (geteuid() == 0)
            config += "user.privileged: root\nuser.unprivileged: nobody\n";
        // Each connection it makes is logged, so a test can see that traffic went through it.
        config +=
            "client pass {\n    from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
            "socks pass {\n    from: 127.0.0.0/8 to: 127.0.0.0/8\n    protocol: tcp\n    log: connect\n}\n"
            "socks block {\n    from: 0.0.0.0/0 to: 0.0.0.0/0\n}\n";
        args = {"danted", "-f", Folder.Write("danted.conf", config).string()};
        break;
    }
    }

    // Everything the child needs is prepared before fork: after it, in a threaded process,
    // the child may only make async-signal-safe calls until exec.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string logPath = Folder.File("proxy.log").string();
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
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int nothing = open("/dev/null", O_RDONLY);
        if (log < 0 || nothing < 0)
            _exit(127);
        dup2(nothing, 0);
        dup2(log, 1);
        dup2(log, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Pid = pid;
    BoundPort = port;

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        if (waitpid(Pid, &status, WNOHANG) == Pid)
        {
            // It ended at once: the port was taken or the configuration was refused.
            Pid = -1;
            return false;
        }
        if (Accepts(port))
            return true;
        std::this_thread::sleep_for(kPollStep);
    }
    StopProcess();
    return false;
}

void LoopbackProxy::StopProcess()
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
    // Whatever of the group is left, helpers the proxy forked included, ends now.
    kill(-Pid, SIGKILL);
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
}

} // namespace tollmarsh::test
