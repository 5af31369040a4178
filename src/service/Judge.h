#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/JudgeClassify.h"

namespace tollmarsh
{

/// What the judge received for one nonce.
struct MTJudgeEntry
{
    std::string Token;
    bool Recorded = false;
    std::vector<MTHeader> Headers;
    /// The address the request came from, as seen on the judge's own socket.
    std::string Peer;
    /// Only a request that arrives on the judge's own listener counts (the GET leg's nonces,
    /// named with that listener's port, which a plain forwarder to the service cannot know);
    /// any other nonce only counts elsewhere.
    bool JudgeListenerOnly = false;
};

/// The nonces of the legs in flight and what the judge received for them. A leg gets a
/// nonce and a token; the judge records the first request that names the nonce and answers
/// it with the token. Shared by the service's loops under one lock: a leg's judge request
/// may arrive on any loop, while the loop that runs the leg issues, reads and forgets its
/// nonce.
class MTJudge
{
public:
    /// A fresh random nonce with its own random token (both 32 hexadecimal digits).
    std::string Issue(bool judgeListenerOnly = false);
    /// Records a request for `nonce` (the first one counts) and gives the token to answer
    /// with; none for a nonce that is not in flight or did not arrive where it must.
    std::optional<std::string> Record(const std::string& nonce, std::vector<MTHeader> headers,
                                      const std::string& peer, bool onJudgeListener = false);
    /// The entry of a nonce in flight once its request was recorded; nullptr before, or
    /// when there is none. A recorded entry no longer changes, and stays until Forget, which
    /// only the nonce's own loop calls.
    const MTJudgeEntry* Find(const std::string& nonce) const;
    /// Ends a nonce; later requests naming it get no token.
    void Forget(const std::string& nonce);
    std::size_t Size() const;

private:
    mutable std::mutex Lock;
    // Node-based: an entry stays where it is while others come and go.
    std::unordered_map<std::string, MTJudgeEntry> Entries;
};

/// 16 random bytes from the kernel as 32 lower-case hexadecimal digits.
std::string RandomHex();

} // namespace tollmarsh
