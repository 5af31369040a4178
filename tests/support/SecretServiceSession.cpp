/*
 * Starts a private dbus-daemon and gnome-keyring-daemon as child processes in their own process
 * groups, all sharing one environment that points HOME, data and runtime folders into a temporary
 * folder. It then drives the keyring with secret-tool and dbus-send through the same spawn helper.
 * Shared builds the session once per process and caches either the session or a failure text built
 * from the daemons' logs. The constructor waits for the bus socket before it starts the keyring,
 * and the keyring counts as ready only once a probe secret is stored.
 */
#include "support/SecretServiceSession.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tollmarsh::test
{

namespace
{

constexpr const char* kKeyringPassword = "Tm-keyring-test";

bool Installed(const char* program)
{
    return access(program, X_OK) == 0;
}

// Starts `args` with `environment`, its standard input a pipe that gets `input` and is closed,
// its output appended to `log`. The child dies with the test process.
pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& environment, const std::string& input,
            const std::string& log)
{
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    int pipeEnds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; dup2 onto descriptor 0 makes a
    // copy without that flag, so only standard input survives the exec.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Its own process group lets Stop signal the daemon together with anything it forks. The
        // death signal ends it when the test process dies, and the parent check covers a parent
        // that died before prctl took effect.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(pipeEnds[0], 0);
        dup2(out, 1);
        dup2(out, 2);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The read end is closed in the parent in every case, including a failed fork. The child sees
    // end of file once the input is written and the write end is closed.
    close(pipeEnds[0]);
    if (pid > 0)
    {
        std::size_t written = 0;
        while (written < input.size())
        {
            const ssize_t n = write(pipeEnds[1], input.data() + written, input.size() - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
    }
    close(pipeEnds[1]);
    return pid;
}

int Reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    // A child ended by a signal gives -1, so callers that test for 0 treat it as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    // SIGCONT is sent first so that a daemon stopped by Freeze can act on SIGTERM; the negative
    // pid sends both signals to the whole process group.
    kill(-pid, SIGCONT);
    kill(-pid, SIGTERM);
    Reap(pid);
    pid = -1;
}

} // namespace

SecretServiceSession* SecretServiceSession::Shared(std::string& missing)
{
    for (const char* program : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"})
    {
        if (!Installed(program))
        {
            missing = std::string(program) + " is not installed";
            return nullptr;
        }
    }
    // Function-local statics make the start happen once: a failed start is not retried, and later
    // callers get the same failure text.
    static std::unique_ptr<SecretServiceSession> session;
    static bool tried = false;
    static std::string failure;
    if (!tried)
    {
        tried = true;
        std::unique_ptr<SecretServiceSession> started(new SecretServiceSession);
        // Both daemons need a pid. StartKeyring sets Keyring back to -1 when the probe never
        // succeeds, so a keyring that does not answer also takes the failure branch.
        if (started->Bus > 0 && started->Keyring > 0)
            session = std::move(started);
        else
            failure = "the private keyring did not start: " + started->Folder.Read("dbus.log") +
                      started->Folder.Read("keyring.log") + started->Folder.Read("secret-tool.log");
    }
    if (!session)
        missing = failure;
    return session.get();
}

SecretServiceSession::SecretServiceSession()
{
    const std::string socket = Folder.File("bus").string();
    BusAddress = "unix:path=" + socket;
    std::filesystem::create_directories(Folder.File("data"));
    std::filesystem::create_directories(Folder.File("runtime"));
    chmod(Folder.File("runtime").c_str(), 0700);
    Environment = {"DBUS_SESSION_BUS_ADDRESS=" + BusAddress,
                   "HOME=" + Folder.Path().string(),
                   "XDG_DATA_HOME=" + Folder.File("data").string(),
                   "XDG_RUNTIME_DIR=" + Folder.File("runtime").string(),
                   "PATH=/usr/bin:/bin"};
    Bus = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + BusAddress}, Environment, "",
                Folder.File("dbus.log").string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to ten seconds, in 20 ms steps, for dbus-daemon to create its socket file.
    while (Bus > 0 && !std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Bus <= 0 || !std::filesystem::exists(socket))
        return;
    // The test process's own session bus address is switched as well, so code under test reaches
    // this bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", BusAddress.c_str(), 1);
    StartKeyring();
}

SecretServiceSession::~SecretServiceSession()
{
    Stop(Keyring);
    Stop(Bus);
}

bool SecretServiceSession::StartKeyring()
{
    Stop(Keyring);
    Keyring = Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, Environment,
                    kKeyringPassword, Folder.File("keyring.log").string());
    // Ready once it takes a secret; the first start also creates the login keyring.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Keyring > 0 && std::chrono::steady_clock::now() < deadline)
    {
        // The first successful probe store shows that the daemon answers on the bus.
        if (Store({{"service", "tollmarsh-test-probe"}}, "probe", "probe"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Stop(Keyring);
    return false;
}

int SecretServiceSession::Run(std::vector<std::string> args, const std::string& input) const
{
    const pid_t pid = Spawn(std::move(args), Environment, input, Folder.File("secret-tool.log").string());
    return pid > 0 ? Reap(pid) : -1;
}

bool SecretServiceSession::Store(const std::vector<std::pair<std::string, std::string>>& attributes,
                                 const std::string& password, const std::string& label) const
{
    // timeout bounds each secret-tool call to ten seconds, so a frozen keyring makes Store fail
    // instead of hanging the test.
    std::vector<std::string> args = {"timeout", "10", "secret-tool", "store", "--label=" + label};
    for (const auto& [name, value] : attributes)
    {
        args.push_back(name);
        args.push_back(value);
    }
    return Run(args, password) == 0;
}

void SecretServiceSession::Freeze() const
{
    kill(Keyring, SIGSTOP);
}

void SecretServiceSession::Thaw() const
{
    kill(Keyring, SIGCONT);
}

bool SecretServiceSession::Lock() const
{
    // secret-tool's own "lock" cannot name a collection on this system; the Secret Service's
    // Lock method can.
    return Run({"timeout", "10", "dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                "array:objpath:/org/freedesktop/secrets/collection/login"},
               "") == 0;
}

} // namespace tollmarsh::test
