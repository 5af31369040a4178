// What the judge's sealing costs the checking service per leg: making the nonce, the judge
// checking it and sealing what it saw (the headers a squid passes on), the leg opening the
// record; against what a leg cost before, two random values (nonce and token) and a copy of
// the headers the judge received.
//   tollmarsh-bench judge_seal [--legs N]
// Prints the microseconds per leg of each and the difference, which the service benchmark
// sets against the service's CPU time per check.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Bench.h"
#include "service/Judge.h"

namespace
{

double PerLeg(bool sealed, int legs, std::size_t& sink)
{
    using namespace tollmarsh;
    static const MTJudge judge({std::string("a deployment's key of forty-eight bytes, or so!!")});
    const std::vector<MTHeader> seen = {{"Host", "198.51.100.20:8461"},
                                        {"User-Agent", "Mozilla/5.0 (compatible; proxy judge)"},
                                        {"Accept", "*/*"},
                                        {"Via", "1.1 proxy.example.net (squid/5.7)"},
                                        {"X-Forwarded-For", "198.51.100.20"},
                                        {"Cache-Control", "max-age=259200"},
                                        {"Connection", "keep-alive"}};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < legs; ++i)
    {
        // The judge copies what it received either way (it kept it in memory before).
        std::vector<MTHeader> received = seen;
        if (!sealed)
        {
            sink += RandomHex().size() + RandomHex().size() + received.size();
            continue;
        }
        const std::string nonce = judge.Issue(MTJudgeDoor::JudgeListener);
        const MTJudge::Answer answer =
            judge.Judge(nonce, std::move(received), "203.0.113.7", MTJudgeDoor::JudgeListener);
        const MTOpenedRecord opened = judge.Open(nonce, answer.Sealed);
        sink += opened.Record.Headers.size() + answer.Sealed.size();
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / legs;
}

} // namespace

TOLLMARSH_BENCH(judge_seal)
{
    const bool sanity = tollmarsh::bench::IsSanity(args);
    const int legs = sanity ? 1000 : std::atoi(tollmarsh::bench::Option(args, "--legs", "100000").c_str());
    if (legs < 1)
    {
        std::fprintf(stderr, "judge_seal: [--legs N]\n");
        return 2;
    }
    std::size_t sink = 0;
    // Alternated, best of three each.
    double tokens = 1e9;
    double sealed = 1e9;
    for (int round = 0; round < 3; ++round)
    {
        tokens = std::min(tokens, PerLeg(false, legs, sink));
        sealed = std::min(sealed, PerLeg(true, legs, sink));
    }
    std::printf("judge_seal token_us=%.3f sealed_us=%.3f added_us=%.3f (%zu)\n", tokens, sealed,
                sealed - tokens, sink);
    return 0;
}
