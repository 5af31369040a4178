#include "support/LoopbackProxy.h"

#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace tollmarsh::test
{

namespace
{

constexpr int kStartTries = 3;

std::string SquidConfiguration(ProxyKind kind, const ProxyPlacement& place, int port,
                               const std::filesystem::path& run)
{
    const std::string folder = run.string();
    std::string config = "http_port " + place.Listen + ":" + std::to_string(port) +
                         "\ntcp_outgoing_address " + place.Outgoing + "\nvisible_hostname tollmarsh-test\n"
                         "pid_filename " + folder + "/squid.pid\ncache_log " + folder + "/cache.log\n"
                         "coredump_dir " + folder + "\naccess_log none\ncache deny all\ncache_mem 8 MB\n"
                         "shutdown_lifetime 0 seconds\npinger_enable off\nlogfile_rotate 0\n"
                         "acl clients src 127.0.0.0/8\nacl loopback dst 127.0.0.0/8\n";
    if (!place.ConnectAnyPort)
        config += "acl tls_port port 443\nhttp_access deny CONNECT !tls_port\n";
    config += "http_access deny !loopback\nhttp_access allow clients\nhttp_access deny all\n";
    switch (kind)
    {
    case ProxyKind::SquidForwardedFor:
        config += "forwarded_for on\n";
        break;
    case ProxyKind::SquidForwardedUnknown:
        config += "forwarded_for off\n";
        break;
    default:
        // It would still add a cache lifetime of its own to requests it forwards.
        config += "forwarded_for delete\nvia off\nrequest_header_access Cache-Control deny all\n"
                  "request_header_access Surrogate-Capability deny all\n";
        break;
    }
    return config;
}

} // namespace

LoopbackProxy::LoopbackProxy(ProxyKind kind, ProxyPlacement placement) : Type(kind), Place(std::move(placement))
{
    for (int attempt = 0; attempt < kStartTries; ++attempt)
    {
        if (TryStart(FreeLoopbackPort(Place.Listen)))
            return;
    }
    throw std::runtime_error("the loopback proxy did not start; its log:\n" + Log());
}

std::string LoopbackProxy::Address() const
{
    return Place.Listen + ":" + std::to_string(BoundPort);
}

std::string LoopbackProxy::Url() const
{
    const bool socks = Type == ProxyKind::Socks5 || Type == ProxyKind::Socks4And5;
    return (socks ? "socks5://" : "http://") + Address();
}

std::string LoopbackProxy::Log() const
{
    std::string log;
    for (const char* name : {"proxy.log", "run/cache.log"})
    {
        try
        {
            log += Folder.Read(name);
        }
        catch (const std::exception&)
        {
        }
    }
    return log;
}

bool LoopbackProxy::TryStart(int port)
{
    const std::string portText = std::to_string(port);
    std::vector<std::string> args;
    switch (Type)
    {
    case ProxyKind::Http:
    case ProxyKind::HttpClientHeader: {
        // Destinations other than loopback are refused by the filter: tests never leave the host.
        const auto filter = Folder.Write("tinyproxy.filter", "^127\\.[0-9.]+$\n^localhost$\n");
        std::string config = "Port " + portText + "\nListen " + Place.Listen + "\nBind " + Place.Outgoing +
                             "\nTimeout 30\nMaxClients 32\nAllow 127.0.0.0/8\nLogLevel Info\n"
                             "ViaProxyName \"tollmarsh-test\"\nFilter \"" +
                             filter.string() + "\"\nFilterDefaultDeny Yes\nFilterType ere\nFilterURLs No\n";
        if (Type == ProxyKind::HttpClientHeader)
            config += "XTinyproxy Yes\n";
        if (!Place.ConnectAnyPort)
            config += "ConnectPort 443\n";
        args = {"tinyproxy", "-d", "-c", Folder.Write("tinyproxy.conf", config).string()};
        break;
    }
    case ProxyKind::Socks5:
        // Outgoing connections bound to loopback cannot reach any other host. It logs each
        // connection it makes ("connected to 127.0.0.1:<port>").
        args = {"microsocks", "-i", Place.Listen, "-p", portText, "-b", Place.Outgoing};
        break;
    case ProxyKind::Socks4And5: {
        std::string config = "logoutput: stderr\ninternal: " + Place.Listen + " port = " + portText +
                             "\nexternal: " + Place.Outgoing + "\nclientmethod: none\nsocksmethod: none\n";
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
    case ProxyKind::SquidForwardedFor:
    case ProxyKind::SquidForwardedUnknown:
    case ProxyKind::SquidHidden: {
        // Started as root it works as the user "proxy", which must be able to write its log
        // and process id files.
        const std::filesystem::path run = Folder.File("run");
        std::filesystem::create_directories(run);
        if (geteuid() == 0)
        {
            std::filesystem::permissions(Folder.Path(), std::filesystem::perms::owner_all |
                                                            std::filesystem::perms::group_exec |
                                                            std::filesystem::perms::others_exec);
            if (const passwd* user = getpwnam("proxy"))
            {
                if (chown(run.c_str(), user->pw_uid, user->pw_gid) != 0)
                    throw std::runtime_error("cannot hand the squid folder to its user");
            }
        }
        std::filesystem::remove(run / "squid.pid");
        args = {"squid", "-N", "-f",
                Folder.Write("squid.conf", SquidConfiguration(Type, Place, port, run)).string()};
        break;
    }
    }

    BoundPort = port;
    return Process.Start(std::move(args), Folder.File("proxy.log"), Place.Listen, port);
}

} // namespace tollmarsh::test
