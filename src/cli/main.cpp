// tollmarsh-cli: the window's Run without the window, for scripts and servers.

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/CliOptions.h"
#include "cli/CliRun.h"
#include "cli/ExtractOnly.h"
#include "cli/StopSignals.h"
#include "platform/Internet.h"

#ifndef TOLLMARSH_VERSION
#define TOLLMARSH_VERSION "unknown"
#endif

int main(int argc, char** argv)
{
    using namespace tollmarsh;
    // Before any other thread exists, so that every thread inherits the blocked signals.
    std::optional<MTStopSignals> signals;
    try {
        signals.emplace();
    } catch (const std::exception& e) {
        std::cerr << "tollmarsh-cli: " << e.what() << std::endl;
        return ceMessage;
    }
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const MTCliParseResult parsed = ParseCliOptions(args);
    if (!parsed.Error.empty()) {
        std::cerr << "tollmarsh-cli: " << parsed.Error << '\n' << CliUsageLine() << std::endl;
        return ceUsage;
    }
    const MTCliOptions& options = parsed.Options;
    if (options.Help) {
        std::cout << CliHelpText() << std::flush;
        return ceOk;
    }
    if (options.Version) {
        std::cout << "tollmarsh-cli " TOLLMARSH_VERSION << std::endl;
        return ceOk;
    }
    try {
        if (options.ExtractOnly)
            return ExtractProxies(options.Sources, options.Output, std::cerr);
        const MTInternetLibrary internet;
        return RunChecks(options, std::cerr, ::isatty(STDERR_FILENO) == 1, *signals);
    } catch (const std::exception& e) {
        std::cerr << "tollmarsh-cli: " << e.what() << std::endl;
        return ceMessage;
    }
}
