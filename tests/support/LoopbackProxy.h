#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

#include "support/TempDir.h"

namespace tollmarsh::test
{

/// The proxy servers a test can start on loopback.
enum class ProxyKind
{
    /// An HTTP proxy (tinyproxy), as a corporate proxy; it adds "Via: 1.1 tollmarsh-test …".
    Http,
    /// A SOCKS 5 proxy (microsocks); it logs "connected to 127.0.0.1:<port>" for each connection.
    Socks5,
    /// A SOCKS 4 and SOCKS 5 proxy (dante); it logs "pass(1): tcp/connect …" for each connection.
    Socks4And5,
};

/// A real proxy server running as a child process on 127.0.0.1 at a free port, started by the
/// constructor and stopped (the whole process group, then reaped) by the destructor. It
/// forwards only to loopback destinations. Its configuration and log live in a private
/// temporary folder. Throws std::runtime_error (with the proxy's log) when it cannot start.
/// The process is also ended by the kernel if the test process dies.
class LoopbackProxy
{
public:
    explicit LoopbackProxy(ProxyKind kind);
    ~LoopbackProxy();
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    ProxyKind Kind() const { return Type; }
    int Port() const { return BoundPort; }
    /// "127.0.0.1:<port>", the form of a proxy line.
    std::string Address() const;
    /// The proxy as a URL for proxy settings: "http://…", "socks5://…".
    std::string Url() const;
    /// What the proxy has logged so far.
    std::string Log() const;

private:
    bool TryStart(int port);
    void StopProcess();

    ProxyKind Type;
    TempDir Folder;
    int BoundPort = -1;
    pid_t Pid = -1;
};

} // namespace tollmarsh::test
