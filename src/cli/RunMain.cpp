// tollmarsh-cli-run: carries out the checking runs of tollmarsh-cli, which executes it with its
// own command line (see main.cpp); run by itself it behaves as tollmarsh-cli does.

#include <iostream>

#include <sys/prctl.h>
#include <unistd.h>

#include "cli/CliMain.h"
#include "cli/CliRun.h"
#include "cli/StopSignals.h"
#include "platform/Internet.h"

namespace
{

using namespace tollmarsh;

int RunHere(const MTCliOptions& options, char**)
{
    // Before any other thread exists, so that every thread inherits the blocked signals.
    MTStopSignals signals;
    const MTInternetLibrary internet;
    return RunChecks(options, std::cerr, ::isatty(STDERR_FILENO) == 1, signals);
}

} // namespace

int main(int argc, char** argv)
{
    // Known by the name it was started as, for ps, pgrep -x and killall.
    ::prctl(PR_SET_NAME, "tollmarsh-cli");
    return CliMain(argc, argv, RunHere);
}
