#pragma once

#include <string>

namespace tollmarsh
{

struct MTCliOptions;

/// Carries out a checking run the options ask for and returns the exit code. `argv` is the
/// command line as main received it.
using MTCheckRunner = int (*)(const MTCliOptions& options, char** argv);

/// The command line of tollmarsh-cli: reads the options; shows the usage, the help or the
/// version; extracts proxies (--extract-only) with the stop signals watched; and hands every
/// other command line to `runChecks`. Errors go to standard error. Returns the exit code.
int CliMain(int argc, char** argv, MTCheckRunner runChecks);

/// The program that carries out checking runs for tollmarsh-cli (see main.cpp): "tollmarsh-cli-run"
/// beside `self` (a build tree), else at `installed`, a path relative to the folder of `self`.
/// Empty when neither is an executable file.
/// Example: CheckerProgram("/usr/bin/tollmarsh-cli", "../libexec/tollmarsh/tollmarsh-cli-run").
std::string CheckerProgram(const std::string& self, const std::string& installed);

} // namespace tollmarsh
