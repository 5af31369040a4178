#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "service/JudgeClassify.h"
#include "service/judge/SealedRecord.h"

namespace tollmarsh
{

/// The judge of one deployment. Holds nothing per nonce: a nonce carries its own proof (a
/// MAC with the deployment's key), the judge answers a request naming one with a sealed
/// record of what it saw, and the leg that made the nonce opens the record it got back
/// through the proxy. So any instance that shares the key can answer any instance's legs.
/// Immutable after construction apart from its log counters: shared by every loop without a
/// lock.
class MTJudge
{
public:
    /// `keys` are the deployment's keys, the first makes new nonces and every one is
    /// accepted; none: a random key of this instance alone (its legs must reach its own judge).
    explicit MTJudge(std::vector<std::string> keys = {});

    /// A fresh nonce for a leg whose judge request must arrive at `door`.
    std::string Issue(MTJudgeDoor door) const;

    /// The judge's answer to a request naming `nonce` that arrived at `door` from `peer`
    /// with `headers`: the sealed record, or the fault (and no answer) when the nonce is not
    /// this deployment's or belongs to another door.
    struct Answer
    {
        MTSealFault Fault = MTSealFault::None;
        std::string Sealed;
    };
    Answer Judge(std::string_view nonce, std::vector<MTHeader> headers, std::string peer,
                 MTJudgeDoor door) const;

    /// Opens what came back for the leg's own `nonce`.
    MTOpenedRecord Open(std::string_view nonce, std::string_view text) const;

    /// Legs of this instance still running whose judge request is due at the main listener:
    /// while there are some, a connection beyond its client's share may carry one (the client
    /// may be the proxy's exit). Any loop.
    void ExpectAtMainDoor(int change) const { AtMainDoor += change; }
    bool ExpectedAtMainDoor() const { return AtMainDoor.load() > 0; }
    /// Whether the keys came from key files (shared with other instances).
    bool Shared() const { return FromFiles; }

    /// One JSON log line on stderr for a refused nonce or record, at most one a second; the
    /// lines held back meanwhile are counted in the next one. `where` is "judge" or "leg".
    void LogFault(const char* where, MTSealFault fault, const std::string& peer) const;

private:
    std::vector<std::string> Keys;
    bool FromFiles = false;
    mutable std::atomic<std::int64_t> LastLogSecond{0};
    mutable std::atomic<std::uint64_t> HeldBack{0};
    mutable std::atomic<int> AtMainDoor{0};
};

/// 16 random bytes from the kernel as 32 lower-case hexadecimal digits.
std::string RandomHex();

} // namespace tollmarsh
