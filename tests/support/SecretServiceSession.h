#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace tollmarsh::test
{

/// A private D-Bus session bus with a real Secret Service on it (gnome-keyring-daemon, its
/// login keyring created and unlocked with a test password written to its standard input),
/// for the rest of the test process: DBUS_SESSION_BUS_ADDRESS of the process names it from
/// then on, since the D-Bus library keeps its first session connection for the process's life.
/// Both daemons die with the test process. Use it from the test's main thread.
class SecretServiceSession
{
public:
    /// The process's session, started on first use; null with `missing` set when the programs
    /// are not installed or the keyring does not answer.
    static SecretServiceSession* Shared(std::string& missing);

    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    /// Stores `password` under `attributes` with secret-tool (the password on its standard
    /// input, as a user stores it). True when secret-tool succeeded.
    bool Store(const std::vector<std::pair<std::string, std::string>>& attributes, const std::string& password,
               const std::string& label = "Tollmarsh proxy") const;
    /// Stops the keyring daemon (SIGSTOP): it keeps its name on the bus and answers nothing.
    void Freeze() const;
    /// Lets it go on (SIGCONT).
    void Thaw() const;
    /// Locks the login keyring; its secrets cannot be read for the rest of the process.
    bool Lock() const;

    const std::string& Address() const { return BusAddress; }

private:
    SecretServiceSession();
    bool StartKeyring();
    int Run(std::vector<std::string> args, const std::string& input) const;

    TempDir Folder;
    std::string BusAddress;
    std::vector<std::string> Environment;
    pid_t Bus = -1;
    pid_t Keyring = -1;
};

} // namespace tollmarsh::test
