#include "service/Judge.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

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
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * kTake, '0');
    for (std::size_t i = 0; i < kTake; ++i)
    {
        const unsigned char b = pool[used + i];
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 15];
    }
    // Spent bytes are not left behind for anything else that reads this memory.
    std::fill(pool + used, pool + used + kTake, 0);
    used += kTake;
    return out;
}

std::string MTJudge::Issue(bool judgeListenerOnly)
{
    std::string nonce = RandomHex();
    MTJudgeEntry entry;
    entry.Token = RandomHex();
    entry.JudgeListenerOnly = judgeListenerOnly;
    const std::lock_guard<std::mutex> hold(Lock);
    Entries.emplace(nonce, std::move(entry));
    return nonce;
}

std::optional<std::string> MTJudge::Record(const std::string& nonce, std::vector<MTHeader> headers,
                                           const std::string& peer, bool onJudgeListener)
{
    const std::lock_guard<std::mutex> hold(Lock);
    const auto it = Entries.find(nonce);
    if (it == Entries.end() || it->second.JudgeListenerOnly != onJudgeListener)
        return std::nullopt;
    if (!it->second.Recorded)
    {
        it->second.Recorded = true;
        it->second.Headers = std::move(headers);
        it->second.Peer = peer;
    }
    return it->second.Token;
}

const MTJudgeEntry* MTJudge::Find(const std::string& nonce) const
{
    const std::lock_guard<std::mutex> hold(Lock);
    const auto it = Entries.find(nonce);
    return it == Entries.end() || !it->second.Recorded ? nullptr : &it->second;
}

std::size_t MTJudge::Size() const
{
    const std::lock_guard<std::mutex> hold(Lock);
    return Entries.size();
}

void MTJudge::Forget(const std::string& nonce)
{
    const std::lock_guard<std::mutex> hold(Lock);
    Entries.erase(nonce);
}

} // namespace tollmarsh
