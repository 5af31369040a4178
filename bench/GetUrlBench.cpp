// get_url: requests per second of MTInternetRoutine::GetUrl, one request after the other,
// against a server named by URL (bench/http_rps.sh starts one and runs curl beside it).
//   tollmarsh-bench get_url --url URL [--requests N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Bench.h"
#include "net/InternetRoutine.h"
#include "platform/Internet.h"

namespace tollmarsh::bench
{

namespace
{

std::string Arg(const std::vector<std::string>& args, const std::string& name, const std::string& fallback)
{
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return fallback;
}

} // namespace

TOLLMARSH_BENCH(get_url)
{
    if (IsSanity(args))
        return 0; // needs a server; bench/http_rps.sh --sanity runs it for real
    const std::string url = Arg(args, "--url", "");
    const int requests = std::max(1, std::atoi(Arg(args, "--requests", "1000").c_str()));
    if (url.empty())
    {
        std::fprintf(stderr, "get_url: --url is required\n");
        return 2;
    }
    const MTInternetLibrary library;
    MTInternetRoutine routine;
    std::size_t bytes = 0;
    int empty = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i)
    {
        const std::string body = routine.GetUrl(url);
        bytes += body.size();
        empty += body.empty() ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("get_url: requests=%d empty=%d bytes=%zu seconds=%.3f per_second=%.0f\n", requests, empty, bytes,
                seconds, requests / seconds);
    return empty == 0 ? 0 : 1;
}

} // namespace tollmarsh::bench
