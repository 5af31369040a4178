// tollmarsh-cli: the window's Run without the window, for scripts and servers.
//
// A checking run needs the HTTP, system proxy and collation libraries, and loading them costs
// as much as extracting the proxies of a 10 MB list; --extract-only, --help and --version need
// none of them. So this program links none of them and hands every checking run, with its command line
// unchanged, to tollmarsh-cli-run, which it executes in its own place: the same process, the
// same standard streams, signals and exit code.

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#include "cli/CliMain.h"
#include "cli/CliOptions.h"
#include "cli/StopSignals.h"

#ifndef TOLLMARSH_CHECKER_FROM_BINDIR
#define TOLLMARSH_CHECKER_FROM_BINDIR "../libexec/tollmarsh/tollmarsh-cli-run"
#endif

namespace
{

using namespace tollmarsh;

std::string OwnProgram()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

int HandOverChecks(const MTCliOptions&, char** argv)
{
    const std::string self = OwnProgram();
    const std::string checker = CheckerProgram(self, TOLLMARSH_CHECKER_FROM_BINDIR);
    if (checker.empty()) {
        std::cerr << "tollmarsh-cli: the checking program tollmarsh-cli-run is missing beside " << self
                  << " and at " TOLLMARSH_CHECKER_FROM_BINDIR " from there; reinstall tollmarsh-cli" << std::endl;
        return ceMessage;
    }
    // A stop signal that comes from now on waits for the checker's own watcher.
    BlockStopSignals();
    ::execv(checker.c_str(), argv);
    std::cerr << "tollmarsh-cli: cannot start " << checker << ": " << std::strerror(errno) << std::endl;
    return ceMessage;
}

} // namespace

int main(int argc, char** argv)
{
    return CliMain(argc, argv, HandOverChecks);
}
