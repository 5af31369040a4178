#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/JudgeClassify.h"

namespace tollmarsh
{

/// Where a judge request may arrive: the judge's own HTTP listener (the GET leg), the main
/// listener (the tunnel and SOCKS legs) or the SMTP greeter (the mail legs). A nonce names
/// its door, and a judge answers it only there.
enum class MTJudgeDoor
{
    JudgeListener,
    MainListener,
    Smtp,
};

/// What a judge saw of one request: the address it came from and the headers the
/// classification needs (those the service did not send itself).
struct MTJudgeRecord
{
    std::string Peer;
    std::vector<MTHeader> Headers;

    bool operator==(const MTJudgeRecord&) const = default;
};

/// Why a nonce or a record was not taken.
enum class MTSealFault
{
    None,
    /// Not of the form the service writes (truncated, wrong characters, wrong length).
    Malformed,
    /// Well formed, but no key of this deployment made it (another deployment's nonce, a
    /// forged record, a record of another nonce).
    Forged,
    /// A nonce of this deployment presented at another door than the one it was made for.
    WrongDoor,
};

/// Fixed text of a fault for logs and metrics labels ("malformed", "forged", "wrong_door").
const char* SealFaultName(MTSealFault fault);

/// A nonce for `door`: a letter naming the door, `random` (32 hexadecimal digits) and a MAC
/// over both, HMAC-SHA-256 with `key` cut to 128 bits, as hexadecimal. Pure: the caller
/// brings the randomness.
std::string MakeNonce(std::string_view key, MTJudgeDoor door, std::string_view random);

/// The key (index into `keys`) that made `nonce` for `door`, or the fault. Every key is
/// tried, so nonces made before a key rotation still count.
struct MTNonceCheck
{
    MTSealFault Fault = MTSealFault::None;
    std::size_t Key = 0;
};
MTNonceCheck CheckNonce(const std::vector<std::string>& keys, std::string_view nonce, MTJudgeDoor door);

/// The record as the judge answers it: "r1." + the record's fields in hexadecimal + "." +
/// HMAC-SHA-256 with `key` over the nonce and the fields, in hexadecimal (the fields are the
/// peer, then name and value of each header, each as its decimal length, ":" and its bytes). One line of
/// letters, digits and dots, so it passes through an HTTP body and an SMTP reply alike.
std::string SealRecord(std::string_view key, std::string_view nonce, const MTJudgeRecord& record);

/// Opens a sealed record that came back for `nonce`: the record when a key of `keys` sealed
/// exactly it for exactly this nonce, else the fault. Leading and trailing blanks and line
/// ends are ignored; anything else outside the form is Malformed.
struct MTOpenedRecord
{
    MTSealFault Fault = MTSealFault::Malformed;
    MTJudgeRecord Record;
};
MTOpenedRecord OpenRecord(const std::vector<std::string>& keys, std::string_view nonce,
                          std::string_view text);

/// Whether `text` has the form of a sealed record at all (so a failure to open it is worth
/// counting, rather than a proxy's own page).
bool LooksSealed(std::string_view text);

} // namespace tollmarsh
