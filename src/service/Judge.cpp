#include "service/Judge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <sys/random.h>

#include "foundation/AsciiText.h"
#include "service/judge/JudgeKey.h"

namespace tollmarsh
{

std::string RandomHex()
{
    // Every leg takes two of these; the kernel's bytes are fetched a few hundred at a time
    // rather than with a system call each, and each byte is handed out once.
    thread_local unsigned char pool[512];
    thread_local std::size_t used = sizeof pool;
    constexpr std::size_t kTake = 16;
    if (used + kTake > sizeof pool)
    {
        std::size_t have = 0;
        while (have < sizeof pool)
        {
            const ssize_t got = getrandom(pool + have, sizeof pool - have, 0);
            if (got < 0)
            {
                if (errno == EINTR)
                    continue;
                throw std::runtime_error("the kernel gives no random bytes");
            }
            have += static_cast<std::size_t>(got);
        }
        used = 0;
    }
    std::string out(2 * kTake, '0');
    for (std::size_t i = 0; i < kTake; ++i)
    {
        const unsigned char b = pool[used + i];
        out[2 * i] = kHexDigitsLower[b >> 4];
        out[2 * i + 1] = kHexDigitsLower[b & 15];
    }
    // Spent bytes are not left behind for anything else that reads this memory.
    std::fill(pool + used, pool + used + kTake, 0);
    used += kTake;
    return out;
}

MTJudge::MTJudge(std::vector<std::string> keys) : Keys(std::move(keys)), FromFiles(!Keys.empty())
{
    if (Keys.empty())
        Keys.push_back(RandomJudgeKey());
}

std::string MTJudge::Issue(MTJudgeDoor door) const
{
    return MakeNonce(Keys.front(), door, RandomHex());
}

MTJudge::Answer MTJudge::Judge(std::string_view nonce, std::vector<MTHeader> headers, std::string peer,
                               MTJudgeDoor door) const
{
    Answer answer;
    const MTNonceCheck check = CheckNonce(Keys, nonce, door);
    answer.Fault = check.Fault;
    if (check.Fault != MTSealFault::None)
        return answer;
    // The service's own headers say nothing about the proxy (the classification passes over
    // them): they stay out of the record.
    const std::vector<std::string>& ours = ServiceSentHeaders();
    std::erase_if(headers, [&ours](const MTHeader& header) {
        return std::any_of(ours.begin(), ours.end(), [&header](const std::string& name) {
            return name.size() == header.first.size() &&
                   EqualsNoCase(name, header.first);
        });
    });
    // Sealed with the key that made the nonce, which the issuing instance holds for sure.
    answer.Sealed = SealRecord(Keys[check.Key], nonce, MTJudgeRecord{std::move(peer), std::move(headers)});
    return answer;
}

MTOpenedRecord MTJudge::Open(std::string_view nonce, std::string_view text) const
{
    return OpenRecord(Keys, nonce, text);
}

void MTJudge::LogFault(const char* where, MTSealFault fault, const std::string& peer) const
{
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::int64_t last = LastLogSecond.load();
    if (last == now || !LastLogSecond.compare_exchange_strong(last, now))
    {
        ++HeldBack;
        return;
    }
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(now);
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The peer is an address the service formatted itself; nothing a proxy sent is echoed.
    std::fprintf(stderr,
                 "{\"time\":\"%s\",\"event\":\"judge_refused\",\"where\":\"%s\",\"fault\":\"%s\","
                 "\"peer\":\"%s\",\"held_back\":%llu}\n",
                 stamp, where, SealFaultName(fault), peer.c_str(),
                 static_cast<unsigned long long>(HeldBack.exchange(0)));
}

} // namespace tollmarsh
