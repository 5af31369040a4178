#pragma once

#include <memory>

#include "service/ServiceSettings.h"

namespace tollmarsh
{

/// The service's state on its event loop (defined with the loop).
struct MTServiceState;

/// The checking service: one event loop serving HTTP (tollmarsh.cfg, checks, the judge,
/// the form, health, metrics) and the SMTP greeter, and driving the checks' transfers.
/// The constructor binds the listeners (throws std::runtime_error when it cannot); Run
/// serves until a drain has finished.
class MTService
{
public:
    explicit MTService(const MTServiceSettings& settings);
    ~MTService();
    MTService(const MTService&) = delete;
    MTService& operator=(const MTService&) = delete;

    /// Serves on the calling thread until a drain ends (SIGTERM or SIGINT when
    /// `handleSignals`, or RequestDrain); returns the exit code, 0.
    int Run(bool handleSignals);
    /// Stops taking new checks, lets the running ones answer, then ends Run. Any thread.
    void RequestDrain();

    /// The bound ports (useful when the settings asked for port 0); SmtpPort is 0 without
    /// a greeter.
    int HttpPort() const;
    int SmtpPort() const;
    /// The settings in effect, with the public address filled in.
    const MTServiceSettings& Settings() const;

private:
    std::unique_ptr<MTServiceState> Self;
};

} // namespace tollmarsh
