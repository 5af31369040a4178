#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tollmarsh::test
{

/// How a child process ended.
struct ChildOutcome
{
    /// The exit code, or -1 when a signal ended it (or it was still running at the limit).
    int ExitCode = -1;
    /// The signal that ended it, 0 when it exited.
    int Signal = 0;
    bool TimedOut = false;
    std::string Out;
    std::string Err;
    std::chrono::steady_clock::duration Elapsed{};
};

/// A program run as a child process for a test, its standard output and error captured (the
/// error optionally on a pseudo-terminal instead of a pipe) and its input empty. The child's
/// environment is this process's without any proxy variable and without TOLLMARSH_MIRRORS,
/// plus `environment` (a value of nullopt removes a name). The destructor kills a child still
/// running and reaps it.
class ChildProcess
{
public:
    /// Starts `program` with `args` in the folder `workingDir`; throws std::runtime_error when
    /// it cannot.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& environment,
                 const std::filesystem::path& workingDir, bool errOnTerminal = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return Id; }
    /// Sends `signal` to the child.
    void Kill(int signal);
    /// Waits until the child has taken delivery of the process-directed signal `signal` (it is
    /// no longer pending), at most `limit`; true when it was delivered.
    bool WaitUntilDelivered(int signal, std::chrono::milliseconds limit);
    /// Reads the child's output until its error output contains `text`, at most `limit`.
    bool WaitForErr(std::string_view text, std::chrono::milliseconds limit);
    /// Reads the child's output until it ends, at most `limit`; a child still running then is
    /// killed (TimedOut set).
    ChildOutcome Wait(std::chrono::milliseconds limit);

private:
    // Reads what is there, waiting up to `wait`; false when both outputs are closed.
    bool Pump(std::chrono::milliseconds wait);

    pid_t Id = -1;
    int OutFd = -1;
    int ErrFd = -1;
    bool Reaped = false;
    std::chrono::steady_clock::time_point Started;
    ChildOutcome Result;
};

/// The path of the tollmarsh-cli program under test.
std::string CliProgram();

} // namespace tollmarsh::test
