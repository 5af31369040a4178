/*
 * Starts a real proxy program on a loopback address for tests, tinyproxy, microsocks, danted or
 * squid as the ProxyKind chooses, by writing its configuration into a private folder and handing
 * the command line to DaemonProcess with a free port. The constructor tries up to three ports;
 * TryStart writes the kind's files, records the port and starts the program. Squid run as root
 * needs its folders handed to the "proxy" user, and the Corporate kind adds authentication helpers
 * and TLS inspection built from the ProxyPlacement. Log and AccessLog read the program's logs
 * back, and WaitForAccessLog polls until a text shows up there.
 */
#include "support/LoopbackProxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tollmarsh::test
{

namespace
{

// A port found free can be taken before the proxy binds it, hence several tries.
constexpr int kStartTries = 3;
// How long WaitForAccessLog sleeps between reads of the log.
constexpr auto kPollStep = std::chrono::milliseconds(10);

std::string PortText(int port)
{
    return std::to_string(port);
}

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
    // Unless ConnectAnyPort is set, CONNECT is allowed to port 443 only.
    if (!place.ConnectAnyPort)
        config += "acl tls_port port 443\nhttp_access deny CONNECT !tls_port\n";
    // Squid applies the first matching http_access line, so other destinations are denied before
    // the loopback clients are allowed.
    config += "http_access deny !loopback\nhttp_access allow clients\nhttp_access deny all\n";
    // "on" sends the client's address in X-Forwarded-For, "off" sends "unknown", and every other
    // kind deletes the header and the Via line.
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

// Runs a helper program to its end, its output discarded; throws when it fails.
void RunQuietly(const std::vector<std::string>& args)
{
    // execv does not search PATH, so args[0] must be a full path.
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("cannot start " + args[0]);
    if (pid == 0)
    {
        // All three standard streams go to /dev/null, so the helper's messages are lost.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    // A helper killed by a signal fails like one with a nonzero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
}

// Started as root, squid works as the user "proxy", which must own what it writes.
void HandToSquidUser(const std::filesystem::path& path)
{
    // Only root can change owners; without root or without a "proxy" user the files stay as they
    // are.
    if (geteuid() != 0)
        return;
    const passwd* user = getpwnam("proxy");
    if (!user)
        return;
    // The recursive iterator leaves out `path` itself, which is handed over separately afterwards.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (chown(entry.path().c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error("cannot hand a squid file to its user");
    if (chown(path.c_str(), user->pw_uid, user->pw_gid) != 0)
        throw std::runtime_error("cannot hand a squid folder to its user");
}

// The apr1 hash of `password` for an htpasswd-style file; the password goes to openssl
// through a file, never on a command line.
std::string Apr1Hash(const std::string& password, const TempDir& folder)
{
    // The password file is removed once openssl ends, whatever its result.
    const auto input = folder.Write("password.txt", password + "\n");
    const std::filesystem::path output = folder.File("password.hash");
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("cannot start openssl");
    if (pid == 0)
    {
        const int in = open(input.c_str(), O_RDONLY);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        execlp("openssl", "openssl", "passwd", "-apr1", "-stdin", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    std::filesystem::remove(input);
    std::string hash = ReadFileBytes(output);
    std::filesystem::remove(output);
    // openssl ends the hash with a newline, which is stripped before use.
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    // An empty hash also counts as failure, even when openssl exited with zero.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || hash.empty())
        throw std::runtime_error("openssl passwd failed");
    return hash;
}

// `text` (UTF-8) as a JSON string.
std::string JsonString(const std::string& text)
{
    std::string json = "\"";
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            json += std::string("\\") + c;
        else if (byte < 0x20 || byte == 0x7F)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        }
        else
            json += c;
    }
    return json + "\"";
}

// The users file of the verifying NTLM helper.
std::string NtlmUsersJson(const ProxyPlacement& place)
{
    // The placement's own user always comes first, then MoreNtlmUsers in their order.
    std::string json = "[{\"user\": " + JsonString(place.User) + ", \"password\": " + JsonString(place.Password) + "}";
    for (const auto& [user, password] : place.MoreNtlmUsers)
        json += ", {\"user\": " + JsonString(user) + ", \"password\": " + JsonString(password) + "}";
    return json + "]";
}

// The squid lines of one authentication scheme and its helper.
std::string SchemeLines(ProxyAuth auth, const ProxyPlacement& place, const TempDir& folder)
{
    std::string program;
    std::string scheme;
    switch (auth)
    {
    case ProxyAuth::None:
        // Returning nothing lets an AlsoAuth of None add no lines.
        return std::string();
    case ProxyAuth::Basic:
        scheme = "basic";
        // Basic gets an htpasswd-style file of "user:apr1-hash"; Digest gets the password in plain
        // text, as digest_file_auth reads it.
        program = "/usr/lib/squid/basic_ncsa_auth " +
                  folder.Write("users.htpasswd", place.User + ":" + Apr1Hash(place.Password, folder) + "\n")
                      .string();
        break;
    case ProxyAuth::Digest:
        scheme = "digest";
        program = "/usr/lib/squid/digest_file_auth " +
                  folder.Write("users.digest", place.User + ":" + place.Password + "\n").string();
        break;
    case ProxyAuth::Ntlm:
        scheme = "ntlm";
        program = "/usr/lib/squid/ntlm_fake_auth";
        break;
    case ProxyAuth::NtlmVerified:
        scheme = "ntlm";
        // The verifying helper is copied from the support sources into the folder and run with the
        // users file and NtlmVersion as its arguments.
        folder.Write("ntlm_verify_auth.py", ReadFileBytes(TOLLMARSH_SUPPORT_SOURCE "/ntlm_verify_auth.py"));
        program = "/usr/bin/python3 " + folder.File("ntlm_verify_auth.py").string() + " " +
                  folder.Write("ntlm-users.json", NtlmUsersJson(place)).string() +
                  " " + place.NtlmVersion;
        break;
    case ProxyAuth::Negotiate:
        scheme = "negotiate";
        program =
            "/usr/lib/squid/negotiate_kerberos_auth -k " + place.Keytab + " -s " + place.ServicePrincipal;
        break;
    }
    // Each helper runs as at most two children, one of them started at once.
    std::string lines = "auth_param " + scheme + " program " + program + "\nauth_param " + scheme +
                        " children 2 startup=1 idle=1\n";
    // Only Basic and Digest take a realm line.
    if (auth == ProxyAuth::Basic || auth == ProxyAuth::Digest)
        lines += "auth_param " + scheme + " realm tollmarsh-test\n";
    return lines;
}

// The squid lines that demand `place.Auth` (and `place.AlsoAuth`), with the helpers' files;
// the ACL "test_users" matches an authenticated user.
std::string CorporateAuthentication(const ProxyPlacement& place, const TempDir& folder)
{
    // With Auth None, AlsoAuth is ignored and no test_users ACL exists.
    if (place.Auth == ProxyAuth::None)
        return std::string();
    // "proxy_auth REQUIRED" matches any user who authenticated through any of the schemes
    // configured above.
    return SchemeLines(place.Auth, place, folder) + SchemeLines(place.AlsoAuth, place, folder) +
           "acl test_users proxy_auth REQUIRED\n";
}

} // namespace

LoopbackProxy::LoopbackProxy(ProxyKind kind, ProxyPlacement placement) : Type(kind), Place(std::move(placement))
{
    for (int attempt = 0; attempt < kStartTries; ++attempt)
    {
        // Each attempt asks for a new free port on the listening address.
        if (TryStart(FreeLoopbackPort(Place.Listen)))
            return;
    }
    // Log() gathers whatever logs the failed attempts left behind.
    throw std::runtime_error("the loopback proxy did not start; its log:\n" + Log());
}

std::string LoopbackProxy::Address() const
{
    return Place.Listen + ":" + std::to_string(BoundPort);
}

std::string LoopbackProxy::Url() const
{
    // A ListenCertificate wins over the kind: the proxy then speaks TLS, so the URL is https even
    // for a SOCKS kind.
    const bool socks = Type == ProxyKind::Socks5 || Type == ProxyKind::Socks4And5;
    if (!Place.ListenCertificate.empty())
        return "https://" + Address();
    return (socks ? "socks5://" : "http://") + Address();
}

std::string CorporateOnlyUrl(int port, const std::string& pathAndQuery)
{
    return std::string("http://") + kCorporateOnlyHost + ":" + PortText(port) + pathAndQuery;
}

std::string LoopbackProxy::AccessLog() const
{
    // Other kinds have no separate access log, so their whole log is returned.
    if (Type != ProxyKind::Corporate)
        return Log();
    std::string log;
    try
    {
        log = Folder.Read("logs/access.log");
    }
    catch (const std::exception&)
    {
        // A log squid has not written yet reads as empty.
        return std::string();
    }
    // The connections that only checked whether the proxy was up sent no request.
    std::string requests;
    for (std::size_t start = 0; start < log.size();)
    {
        // For a last line with no newline, find gives npos and min clamps it to the log's end;
        // start then passes the size and the loop ends.
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string_view line(log.data() + start, end - start);
        if (line.find("error:transaction-end-before-headers") == std::string_view::npos)
            requests.append(line).append("\n");
        start = end + 1;
    }
    return requests;
}

bool LoopbackProxy::WaitForAccessLog(const std::string& text, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The whole log is read again each round; a text already there before the call counts at once.
    while (AccessLog().find(text) == std::string::npos)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

std::string LoopbackProxy::Log() const
{
    std::string log;
    // The files are joined in this order and missing ones are skipped; proxy.log is the program's
    // output, the other two are squid's cache logs for the Corporate and the other squid kinds.
    for (const char* name : {"proxy.log", "logs/cache.log", "run/cache.log"})
    {
        try
        {
            log += Folder.Read(name);
        }
        catch (const std::exception&)
        {
            // Not written (yet): nothing to add.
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
        // XTinyproxy makes tinyproxy add a header carrying the client's address.
        if (Type == ProxyKind::HttpClientHeader)
            config += "XTinyproxy Yes\n";
        // Unless ConnectAnyPort is set, CONNECT is allowed to port 443 only.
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
    case ProxyKind::Corporate: {
        // Run as root, squid drops to its own user, which must read the configuration and the
        // hosts file and write the logs.
        namespace fs = std::filesystem;
        const fs::path logs = Folder.File("logs");
        fs::create_directories(logs);
        // Others may read and enter the folder, and the logs folder is writable by everybody, so
        // squid's own user can write its logs.
        fs::permissions(Folder.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(logs, fs::perms::all);
        const auto hosts = Folder.Write("hosts", std::string("127.0.0.1 ") + kCorporateOnlyHost + "\n");
        std::string listen =
            (Place.ListenCertificate.empty() ? "http_port 127.0.0.1:" : "https_port 127.0.0.1:") + portText;
        if (!Place.ListenCertificate.empty())
            listen += " tls-cert=" + Place.ListenCertificate;
        std::string extra = CorporateAuthentication(Place, Folder);
        // With an inspection authority squid bumps every TLS connection and makes server
        // certificates signed by it; the store for those certificates must exist before squid
        // starts.
        if (!Place.InspectionAuthority.empty())
        {
            // The certificate store of the helper that makes the servers' certificates, created
            // before squid starts and writable by the user squid works as.
            const fs::path store = Folder.File("certificates");
            RunQuietly({"/usr/lib/squid/security_file_certgen", "-c", "-s", store.string(), "-M", "4MB"});
            HandToSquidUser(store);
            listen += " ssl-bump tls-cert=" + Place.InspectionAuthority +
                      " generate-host-certificates=on dynamic_cert_mem_cache_size=4MB";
            extra += "sslcrtd_program /usr/lib/squid/security_file_certgen -s " + store.string() +
                     " -M 4MB\nsslcrtd_children 2 startup=1 idle=1\nssl_bump bump all\n"
                     "tls_outgoing_options flags=DONT_VERIFY_PEER\n";
        }
        // With authentication the allow rule also requires the test_users ACL.
        const std::string allow = Place.Auth == ProxyAuth::None ? "" : " test_users";
        std::string open;
        // Coming before the rule that demands test_users, this lets paths matching OpenPaths
        // through without authentication.
        if (!Place.OpenPaths.empty())
            open = "acl open_paths urlpath_regex " + Place.OpenPaths +
                   "\nhttp_access allow test_clients test_targets open_paths\n";
        // Names only, never addresses, in the access rule: an address rule would make squid
        // look every other name up before refusing it.
        const auto config =
            Folder.Write("squid.conf", listen + "\nhosts_file " + hosts.string() + "\n" + extra +
                                           "acl test_clients src 127.0.0.0/8\n"
                                           "acl test_targets dstdomain .tollmarsh.test\n" +
                                           open + "http_access allow test_clients test_targets" + allow +
                                           "\nhttp_access deny all\n"
                                           "cache deny all\ncache_mem 4 MB\nvisible_hostname tollmarsh-test\n"
                                           "pid_filename none\nshutdown_lifetime 0 seconds\n"
                                           "dns_nameservers 127.0.0.1\n"
                                           "cache_log stdio:" +
                                           (logs / "cache.log").string() +
                                           "\naccess_log stdio:" + (logs / "access.log").string() +
                                           "\ncoredump_dir " + logs.string() + "\n");
        // "-N" keeps squid in the foreground under DaemonProcess.
        args = {"squid", "-N", "-f", config.string()};
        break;
    }
    case ProxyKind::Socks4And5: {
        // Neither clients nor SOCKS requests are asked to authenticate.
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
        // Only when root does squid change user, so only then is the folder opened for passing
        // through and `run` handed to "proxy".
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
        // A pid file left by an earlier attempt is removed before the new start.
        std::filesystem::remove(run / "squid.pid");
        args = {"squid", "-N", "-f",
                Folder.Write("squid.conf", SquidConfiguration(Type, Place, port, run)).string()};
        break;
    }
    }

    // Set before starting, so Address and Url name the port of the latest attempt even when it
    // fails.
    BoundPort = port;
    // A false result makes the constructor try again with another port.
    return Process.Start(std::move(args), Folder.File("proxy.log"), Place.Listen, port);
}

} // namespace tollmarsh::test
