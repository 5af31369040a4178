#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/ServiceSettings.h"

namespace tollmarsh
{

/// The service's state on its event loop (defined with the loop).
struct MTServiceState;

/// The checking service: event loops (`Threads`, one per core by default) serving HTTP
/// (tollmarsh.cfg, checks, the judge, the form, health, metrics) and the SMTP greeter, and
/// driving the checks' transfers; Run serves the first loop on the calling thread and each
/// other one on a thread of its own.
/// The constructor binds the listeners (throws std::runtime_error when it cannot); Run
/// serves until a drain has finished. `arguments` (the command line the settings came from)
/// are read again, with their settings file, on SIGHUP.
class MTService
{
public:
    explicit MTService(const MTServiceSettings& settings, std::vector<std::string> arguments = {});
    ~MTService();
    MTService(const MTService&) = delete;
    MTService& operator=(const MTService&) = delete;

    /// Serves on the calling thread until a drain ends (SIGTERM or SIGINT when
    /// `handleSignals`, or RequestDrain); returns the exit code, 0. With `handleSignals`,
    /// a second SIGTERM or SIGINT answers the running checks 503 and ends at once, and
    /// SIGHUP reloads the settings.
    int Run(bool handleSignals);
    /// Stops taking new checks, lets the running ones answer, then ends Run. Any thread.
    void RequestDrain();
    /// What a second stop signal does: the running checks are answered 503 now. Any thread.
    void RequestStop();
    /// What SIGHUP does. Any thread.
    void RequestReload();

    /// The bound ports (useful when the settings asked for port 0); SmtpPort is 0 without
    /// a greeter.
    int HttpPort() const;
    int SmtpPort() const;
    /// The judge's own listener's port (the GET leg's).
    int JudgePort() const;
    /// The settings in effect, with the public address filled in.
    const MTServiceSettings& Settings() const;

private:
    std::unique_ptr<MTServiceState> Self;
};

} // namespace tollmarsh
