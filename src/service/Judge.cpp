#include "service/Judge.h"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

namespace tollmarsh
{

std::string RandomHex()
{
    unsigned char bytes[16];
    std::size_t have = 0;
    while (have < sizeof bytes)
    {
        const ssize_t got = getrandom(bytes + have, sizeof bytes - have, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("the kernel gives no random bytes");
        }
        have += static_cast<std::size_t>(got);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes)
    {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string MTJudge::Issue(bool judgeListenerOnly)
{
    std::string nonce = RandomHex();
    MTJudgeEntry entry;
    entry.Token = RandomHex();
    entry.JudgeListenerOnly = judgeListenerOnly;
    Entries.emplace(nonce, std::move(entry));
    return nonce;
}

std::optional<std::string> MTJudge::Record(const std::string& nonce, std::vector<MTHeader> headers,
                                           const std::string& peer, bool onJudgeListener)
{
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
    const auto it = Entries.find(nonce);
    return it == Entries.end() ? nullptr : &it->second;
}

void MTJudge::Forget(const std::string& nonce)
{
    Entries.erase(nonce);
}

} // namespace tollmarsh
