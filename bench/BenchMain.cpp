/*
 * Keeps every benchmark in one table that is filled before main runs, because each TOLLMARSH_BENCH
 * definition calls RegisterBench from a static initializer. main then dispatches on the first
 * argument. A name runs that benchmark with the remaining words, and --sanity runs each registered
 * one in name order with just "--sanity". --list, -h, --help or no argument prints the names.
 */
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Bench.h"

namespace tollmarsh::bench
{

namespace
{

// A function-local static, so registrations made from other files' static initializers find the
// map built whatever order those files are initialised in.
std::map<std::string, BenchFunction>& Registry()
{
    static std::map<std::string, BenchFunction> registry;
    return registry;
}

} // namespace

std::string Option(const std::vector<std::string>& args, const std::string& name, const std::string& fallback)
{
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return fallback;
}

bool RegisterBench(const char* name, BenchFunction function)
{
    // emplace keeps the first function when a name is registered twice.
    Registry().emplace(name, std::move(function));
    return true;
}

} // namespace tollmarsh::bench

int main(int argc, char** argv)
{
    using namespace tollmarsh::bench;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args.front() == "--list" || args.front() == "-h" || args.front() == "--help")
    {
        std::printf("usage: tollmarsh-bench NAME [ARGS...] | --list | --sanity\nbenchmarks:\n");
        for (const auto& entry : Registry())
            std::printf("  %s\n", entry.first.c_str());
        // No arguments is a usage error (2); an asked-for list succeeds (0).
        return args.empty() ? 2 : 0;
    }
    if (args.front() == "--sanity")
    {
        int failures = 0;
        for (const auto& [name, function] : Registry())
        {
            std::printf("== %s (sanity)\n", name.c_str());
            std::fflush(stdout);
            if (function({"--sanity"}) != 0)
            {
                std::printf("!! %s failed\n", name.c_str());
                ++failures;
            }
        }
        return failures == 0 ? 0 : 1;
    }
    const auto found = Registry().find(args.front());
    if (found == Registry().end())
    {
        std::fprintf(stderr, "tollmarsh-bench: no benchmark named %s (see --list)\n", args.front().c_str());
        return 2;
    }
    return found->second(std::vector<std::string>(args.begin() + 1, args.end()));
}
