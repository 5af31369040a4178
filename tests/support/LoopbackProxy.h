#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/TempDir.h"

namespace tollmarsh::test
{

/// The proxy servers a test can start on loopback.
enum class ProxyKind
{
    /// An HTTP proxy (tinyproxy), as a corporate proxy; it adds "Via: 1.1 tollmarsh-test …".
    Http,
    /// The same HTTP proxy, also telling the destination its client's address in its own
    /// header ("X-Tinyproxy: <client>").
    HttpClientHeader,
    /// A SOCKS 5 proxy (microsocks); it logs "connected to 127.0.0.1:<port>" for each connection.
    Socks5,
    /// A SOCKS 4 and SOCKS 5 proxy (dante); it logs "pass(1): tcp/connect …" for each connection.
    Socks4And5,
    /// An HTTP proxy (squid) as a corporate proxy that reaches what this machine cannot name:
    /// it knows kCorporateOnlyHost as 127.0.0.1 from a hosts file of its own, serves only
    /// names under "tollmarsh.test", adds "Via: 1.1 tollmarsh-test (…)" and logs every
    /// request it handles in AccessLog().
    Corporate,
    /// An HTTP proxy (squid) that passes the client's address on ("X-Forwarded-For: <client>")
    /// and adds a Via header.
    SquidForwardedFor,
    /// The same, but the forwarded address is "unknown": the destination sees a proxy but not
    /// the client.
    SquidForwardedUnknown,
    /// The same with neither a forwarded address nor Via nor any other header it would add.
    SquidHidden,
};


/// A host name that only a ProxyKind::Corporate proxy can resolve (to 127.0.0.1): a URL with
/// it is not a loopback URL, so the program sends it through the configured proxy, and it
/// reaches a loopback test server only that way.
inline constexpr const char* kCorporateOnlyHost = "checker.tollmarsh.test";

/// "http://checker.tollmarsh.test:<port>" followed by `pathAndQuery`: the loopback server at
/// `port` as the corporate proxy reaches it.
std::string CorporateOnlyUrl(int port, const std::string& pathAndQuery = "/");

/// The authentication a ProxyKind::Corporate proxy demands of every request.
enum class ProxyAuth
{
    None,
    /// Basic, the user's password checked against an htpasswd-style file (apr1 hash).
    Basic,
    /// Digest, against a file of plain "user:password" lines.
    Digest,
    /// NTLM that accepts any user: it shows the handshake and the connection's reuse.
    Ntlm,
    /// NTLM that checks the NT response against User's Password as a domain controller does
    /// (NtlmVersion "v2": NTLMv2; "v1": the NTLMv1 response).
    NtlmVerified,
    /// Negotiate (Kerberos): tickets for ServicePrincipal, whose key is in Keytab.
    Negotiate,
};

/// Where a proxy listens and what it may do.
struct ProxyPlacement
{
    ProxyPlacement() = default;
    /// Where it listens, where its connections leave from, and whether it tunnels to any port.
    ProxyPlacement(std::string listen, std::string outgoing, bool connectAnyPort)
        : Listen(std::move(listen)), Outgoing(std::move(outgoing)), ConnectAnyPort(connectAnyPort)
    {}

    /// The address (127.0.0.0/8) it listens on.
    std::string Listen = "127.0.0.1";
    /// The address its own connections to destinations leave from.
    std::string Outgoing = "127.0.0.1";
    /// HTTP proxies: tunnels (CONNECT) to any port; false: to port 443 only.
    bool ConnectAnyPort = true;

    /// Corporate proxies: the authentication demanded; its access log names the user of each
    /// request.
    ProxyAuth Auth = ProxyAuth::None;
    /// Corporate proxies: a second scheme offered after Auth, as proxies of one domain offer
    /// Kerberos and NTLM side by side.
    ProxyAuth AlsoAuth = ProxyAuth::None;
    /// NtlmVerified: which response the challenge asks for, "v2" or "v1".
    std::string NtlmVersion = "v2";
    /// Basic, Digest and NtlmVerified: the one user known ("CORP\\alice" for NTLM) and that
    /// user's password (UTF-8).
    std::string User;
    std::string Password;
    /// NtlmVerified: more users and their passwords.
    std::vector<std::pair<std::string, std::string>> MoreNtlmUsers;
    /// Negotiate: the keytab holding the service key (readable by the proxy's user) and the
    /// service principal ("HTTP/<host>@<REALM>").
    std::string Keytab;
    std::string ServicePrincipal;
    /// With Auth: URL paths (a regular expression) served without authentication.
    std::string OpenPaths;
    /// Corporate proxies: a PEM file with the certificate and key of a certificate authority
    /// turns TLS inspection on: tunnels are opened, and their traffic re-encrypted with
    /// certificates that authority signs. The servers behind are not verified.
    std::string InspectionAuthority;
    /// Corporate proxies: a PEM file with a certificate and key makes the proxy speak TLS
    /// to its clients (an https:// proxy address).
    std::string ListenCertificate;
};

/// A real proxy server running as a child process at a free port, started by the constructor
/// and stopped (the whole process group, then reaped) by the destructor. It accepts clients
/// from 127.0.0.0/8 and forwards only to loopback destinations. Its configuration and log
/// live in a private temporary folder. Throws std::runtime_error (with the proxy's log) when
/// it cannot start. The process is also ended by the kernel if the test process dies.
class LoopbackProxy
{
public:
    explicit LoopbackProxy(ProxyKind kind, ProxyPlacement placement = {});
    ~LoopbackProxy() = default;
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    ProxyKind Kind() const { return Type; }
    int Port() const { return BoundPort; }
    /// "<listen address>:<port>", the form of a proxy line.
    std::string Address() const;
    /// The proxy as a URL for proxy settings: "http://…", "https://…", "socks5://…".
    std::string Url() const;
    /// What the proxy has logged so far.
    std::string Log() const;
    /// The requests a Corporate proxy has handled so far, one line each (the other kinds: Log()).
    /// A request is logged when it has been answered, a moment after its client got the answer.
    std::string AccessLog() const;
    /// Waits until AccessLog() contains `text`, at most `limit`; true when it does.
    bool WaitForAccessLog(const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    bool TryStart(int port);

    ProxyKind Type;
    ProxyPlacement Place;
    TempDir Folder;
    int BoundPort = -1;
    DaemonProcess Process;
};

} // namespace tollmarsh::test
