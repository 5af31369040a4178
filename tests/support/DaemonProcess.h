#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tollmarsh::test
{

/// A port on `address` (an IPv4 address of 127.0.0.0/8) that was free a moment ago. Another
/// process may take it before the caller binds it; callers try again with a new one.
int FreeLoopbackPort(const std::string& address = "127.0.0.1");

/// True when a TCP connection to `address`:`port` is accepted.
bool AcceptsConnections(const std::string& address, int port);

/// A server program run as a child process in its own process group, its output appended to a
/// log file and its input empty. It dies with the test process. Stop (and the destructor)
/// sends SIGTERM, waits a moment, then kills whatever is left of the group and reaps it.
class DaemonProcess
{
public:
    DaemonProcess() = default;
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    /// Starts `args` (args[0] is looked up in PATH) and waits until `address`:`port` accepts
    /// a connection. False when the program ended first or did not listen within `limit` (it
    /// is stopped then). Throws std::runtime_error when no process can be made.
    bool Start(std::vector<std::string> args, const std::filesystem::path& log, const std::string& address,
               int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
    void Stop();
    /// Sends `signal` to the program (not its group).
    void Signal(int signal) const;
    /// Waits up to `limit` for the program to end by itself and reaps it; its exit code, or
    /// -1 when it was ended by a signal or still runs.
    int WaitForExit(std::chrono::milliseconds limit);
    bool Running() const { return Pid > 0; }
    pid_t Id() const { return Pid; }

private:
    pid_t Pid = -1;
};

} // namespace tollmarsh::test
