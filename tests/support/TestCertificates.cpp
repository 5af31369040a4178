/*
 * Runs the openssl command line in a child process, first to make a self-signed CA valid for two
 * days and then to make server certificates it signs, keeping every key and PEM file in one
 * temporary folder. Each openssl run appends to a shared log, and that log becomes the exception
 * text when openssl exits with a non-zero status. Issue relies on the CA files the constructor
 * writes. The files it makes are opened to reading by group and others.
 */
#include "support/TestCertificates.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tollmarsh::test
{

namespace
{

void OpenSsl(const std::vector<std::string>& args, const std::filesystem::path& log)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("cannot start openssl");
    if (pid == 0)
    {
        const int null = open("/dev/null", O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Standard input comes from /dev/null, so openssl cannot wait for an answer typed at a
        // terminal.
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv{const_cast<char*>("openssl")};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp("openssl", argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl failed: " + ReadFileBytes(log));
}

void Readable(const std::filesystem::path& path)
{
    namespace fs = std::filesystem;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
}

} // namespace

TestCertificates::TestCertificates()
{
    namespace fs = std::filesystem;
    // Group and others get only execute on the folder: they can open files whose names they know,
    // but cannot list the folder.
    fs::permissions(Folder.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string log = Folder.File("openssl.log").string();
    OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Tollmarsh Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign", "-keyout", Folder.File("ca.key").string(), "-out",
             Authority().string()},
            log);
    // ca.pem is the CA certificate followed by its key, in that order.
    WriteFileBytes(AuthorityWithKey(), ReadFileBytes(Authority()) + ReadFileBytes(Folder.File("ca.key")));
    Readable(Authority());
    Readable(AuthorityWithKey());
}

std::filesystem::path TestCertificates::Issue(const std::string& host) const
{
    const std::string log = Folder.File("openssl.log").string();
    const std::string request = Folder.File(host + ".csr").string();
    OpenSsl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + host, "-addext",
             "subjectAltName=DNS:" + host, "-keyout", KeyOf(host).string(), "-out", request},
            log);
    // -copy_extensions copy carries the request's subjectAltName into the signed certificate;
    // -CAcreateserial creates the serial file on first use.
    OpenSsl({"x509", "-req", "-in", request, "-CA", Authority().string(), "-CAkey",
             Folder.File("ca.key").string(), "-CAcreateserial", "-days", "2", "-copy_extensions", "copy",
             "-out", CertificateOf(host).string()},
            log);
    const std::filesystem::path both = Folder.File(host + ".pem");
    WriteFileBytes(both, ReadFileBytes(CertificateOf(host)) + ReadFileBytes(KeyOf(host)));
    for (const auto& path : {CertificateOf(host), KeyOf(host), both})
        Readable(path);
    return both;
}

} // namespace tollmarsh::test
