#pragma once

#include <functional>
#include <string>
#include <vector>

/// A tiny registry so that every benchmark of the project lives in one binary:
/// `tollmarsh-bench <name> [args...]`, `tollmarsh-bench --list`, `tollmarsh-bench --sanity`.
namespace tollmarsh::bench
{

using BenchFunction = std::function<int(const std::vector<std::string>& args)>;

/// Registers a benchmark under `name`; used through TOLLMARSH_BENCH at namespace scope.
bool RegisterBench(const char* name, BenchFunction function);

/// True when the benchmark was started by `--sanity`: do a tiny, quick pass only.
inline bool IsSanity(const std::vector<std::string>& args)
{
    return !args.empty() && args.front() == "--sanity";
}

/// The word after `name` in `args` (`--out FILE` gives FILE), or `fallback` when `name` is not
/// there or is the last word.
std::string Option(const std::vector<std::string>& args, const std::string& name,
                   const std::string& fallback);

} // namespace tollmarsh::bench

#define TOLLMARSH_BENCH_CONCAT2(a, b) a##b
#define TOLLMARSH_BENCH_CONCAT(a, b) TOLLMARSH_BENCH_CONCAT2(a, b)
/// Defines and registers a benchmark: `TOLLMARSH_BENCH(input_path) { ...; return 0; }`.
#define TOLLMARSH_BENCH(name)                                                                            \
    static int TOLLMARSH_BENCH_CONCAT(BenchBody_, name)(const std::vector<std::string>& args);          \
    [[maybe_unused]] static const bool TOLLMARSH_BENCH_CONCAT(benchRegistered_, name) =                 \
        ::tollmarsh::bench::RegisterBench(#name, &TOLLMARSH_BENCH_CONCAT(BenchBody_, name));            \
    static int TOLLMARSH_BENCH_CONCAT(BenchBody_, name)([[maybe_unused]] const std::vector<std::string>& args)
