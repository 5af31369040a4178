#pragma once

#include <filesystem>
#include <string>

#include "support/DaemonProcess.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tollmarsh::test
{

/// A throw-away Kerberos realm on loopback: its own database in a private folder, a KDC on a
/// free port of 127.0.0.1, and this process's environment (KRB5_CONFIG, KRB5_KDC_PROFILE,
/// KRB5CCNAME) pointing at them for the object's life, so that every program the test starts
/// uses the realm and a private credentials cache. No password exists anywhere: principals get
/// random keys and are used through keytabs. Throws std::runtime_error when it cannot be set
/// up. Main thread, like ScopedEnvironment.
class KerberosRealm
{
public:
    KerberosRealm();
    ~KerberosRealm();
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;

    /// Whether the programs a realm needs are installed; the reason when not.
    static bool Available(std::string& missing);

    static constexpr const char* kRealm = "TOLLMARSH.TEST";

    /// Creates `principal` (a user "alice" or a service "HTTP/localhost") and writes its key to
    /// a keytab readable by everybody (the proxy's user reads it); returns the keytab's path.
    std::filesystem::path AddPrincipal(const std::string& principal);
    /// Gets a ticket for the user `principal` into the private credentials cache (kinit with
    /// its keytab). False when kinit fails.
    bool Login(const std::string& principal, const std::filesystem::path& keytab);
    /// Empties the private credentials cache.
    void Logout();

private:
    TempDir Folder;
    ScopedEnvironment Environment;
    DaemonProcess Kdc;
};

} // namespace tollmarsh::test
