/*
 * Sets up a private Kerberos realm for tests: it writes client and KDC profiles into a temporary
 * folder, points the process environment at them, creates the database once and starts krb5kdc on
 * a free loopback port, retrying with a new port up to three times. Principals and keytabs are
 * made with kadmin.local, tickets are fetched with kinit and dropped with kdestroy. Every helper
 * runs through RunWithInput, which feeds its standard input from a pipe and appends its output to
 * a log whose text goes into the thrown errors. AddPrincipal, Login and Logout rely on the
 * environment the constructor sets.
 */
#include "support/KerberosRealm.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tollmarsh::test
{

namespace
{

// A port found free can be taken by another process before the KDC binds it, so the constructor
// tries this many ports before giving up.
constexpr int kStartTries = 3;

// Runs a program of the realm with `input` on its standard input and its output discarded;
// its exit code, or -1.
int RunWithInput(const std::vector<std::string>& args, const std::string& input,
                 const std::filesystem::path& log)
{
    // pipeEnds[0] becomes the child's standard input; the parent writes `input` into pipeEnds[1].
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        throw std::runtime_error("no pipe for " + args[0]);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("cannot start " + args[0]);
    if (pid == 0)
    {
        // Both original pipe ends are closed in the child, so it sees end of input once the parent
        // closes its write end.
        dup2(pipeEnds[0], 0);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        // Output and errors are appended, so successive runs sharing setup.log keep every message;
        // callers read this file into their error texts.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit skips the handlers and stream buffers the child inherited through fork; 127
        // reaches the parent as the exit code when execvp cannot run the program.
        _exit(127);
    }
    close(pipeEnds[0]);
    std::size_t written = 0;
    // write may take only part of the text, hence the loop; a failed or empty write stops feeding,
    // and the child then meets its end of input early.
    while (written < input.size())
    {
        const ssize_t n = write(pipeEnds[1], input.data() + written, input.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    // Must come before waitpid: a child reading to the end of its input would otherwise never
    // exit.
    close(pipeEnds[1]);
    int status = 0;
    // Waiting is retried only when a signal interrupted it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    // A child ended by a signal gives -1, which every caller treats as a failure like any nonzero
    // code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each of the 32 draws is reduced modulo 26 to a letter from 'a' to 'z'.
std::string RandomText()
{
    std::random_device device;
    std::string text;
    for (int i = 0; i < 32; ++i)
        text += static_cast<char>('a' + device() % 26);
    return text;
}

} // namespace

bool KerberosRealm::Available(std::string& missing)
{
    // Programs are checked in this order and only the first one missing is reported.
    for (const char* program : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local",
                                "/usr/bin/kinit", "/usr/lib/squid/negotiate_kerberos_auth"})
    {
        if (access(program, X_OK) != 0)
        {
            missing = std::string(program) + " is not installed";
            return false;
        }
    }
    return true;
}

KerberosRealm::KerberosRealm()
{
    // The proxy's user reads the service keytab in here.
    std::filesystem::permissions(Folder.Path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    const std::string folder = Folder.Path().string();
    for (int attempt = 0; attempt < kStartTries; ++attempt)
    {
        // Each attempt picks a new port and rewrites both profiles with it.
        const std::string port = std::to_string(FreeLoopbackPort());
        // DNS lookups are off, so clients find the KDC only through this realm entry and its port.
        Folder.Write("krb5.conf", "[libdefaults]\n default_realm = " + std::string(kRealm) +
                                      "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
                                      " dns_canonicalize_hostname = false\n[realms]\n " +
                                      kRealm + " = {\n  kdc = 127.0.0.1:" + port + "\n }\n");
        Folder.Write("kdc.conf", "[kdcdefaults]\n kdc_listen = 127.0.0.1:" + port +
                                     "\n kdc_tcp_listen = 127.0.0.1:" + port + "\n[realms]\n " + kRealm +
                                     " = {\n  database_name = " + folder + "/principal\n  key_stash_file = " +
                                     folder + "/stash\n  acl_file = " + folder +
                                     "/kadm5.acl\n }\n"
                                     "[logging]\n kdc = FILE:" +
                                     folder + "/kdc.log\n");
        // For the realm's life every program started sees these profiles and the private
        // credentials cache.
        Environment.Set("KRB5_CONFIG", Folder.File("krb5.conf").string())
            .Set("KRB5_KDC_PROFILE", Folder.File("kdc.conf").string())
            .Set("KRB5CCNAME", "FILE:" + Folder.File("ccache").string());
        // The database does not depend on the port, so it is created only on the first attempt;
        // later attempts only start the KDC again.
        if (attempt == 0)
        {
            // The database's master key is random and only ever goes to kdb5_util's input.
            const std::string master = RandomText();
            // "-s" writes a stash file so the KDC starts without asking for the master key; the
            // key is sent twice, as entry and confirmation.
            if (RunWithInput({"kdb5_util", "create", "-s", "-r", kRealm}, master + "\n" + master + "\n",
                             Folder.File("setup.log")) != 0)
                throw std::runtime_error("kdb5_util create failed: " + Folder.Read("setup.log"));
        }
        // "-n" keeps krb5kdc in the foreground under DaemonProcess; a false Start moves on to the
        // next attempt.
        if (Kdc.Start({"krb5kdc", "-n"}, Folder.File("kdc.out"), "127.0.0.1", std::stoi(port)))
            return;
    }
    throw std::runtime_error("the KDC did not start");
}

KerberosRealm::~KerberosRealm()
{
    // The KDC is stopped before Folder and Environment are destroyed, which happens after this
    // body.
    Kdc.Stop();
}

std::filesystem::path KerberosRealm::AddPrincipal(const std::string& principal)
{
    // "HTTP/localhost" becomes "HTTP_localhost", so the keytab file name stays inside the folder.
    std::string name = principal;
    for (char& c : name)
        if (c == '/')
            c = '_';
    const std::filesystem::path keytab = Folder.File(name + ".keytab");
    // The principal is created with a random key first, then its key is exported to the keytab;
    // the first failing query throws.
    for (const std::string& query :
         {"addprinc -randkey " + principal, "ktadd -k " + keytab.string() + " " + principal})
        if (RunWithInput({"kadmin.local", "-q", query}, "", Folder.File("setup.log")) != 0)
            throw std::runtime_error("kadmin.local failed: " + Folder.Read("setup.log"));
    // Read rights for group and others match the folder's execute-only rights, so another user can
    // read the keytab by name.
    std::filesystem::permissions(
        keytab, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    return keytab;
}

bool KerberosRealm::Login(const std::string& principal, const std::filesystem::path& keytab)
{
    // "-k -t" takes the key from the keytab instead of a password; the ticket lands in the cache
    // KRB5CCNAME names.
    return RunWithInput({"kinit", "-k", "-t", keytab.string(), principal}, "", Folder.File("setup.log")) == 0;
}

void KerberosRealm::Logout()
{
    // The exit code is ignored, so an already empty cache does not count as an error.
    RunWithInput({"kdestroy"}, "", Folder.File("setup.log"));
}

} // namespace tollmarsh::test
