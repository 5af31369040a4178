/*
 * Seals what a judge saw of a request so that the service can later verify it came back unchanged
 * and for the nonce the service issued. A nonce is a door letter, 32 random hexadecimal digits and
 * a MAC over both cut to 32 digits. CheckNonce tries every key on it and then checks the door.
 * SealRecord writes the peer and the headers as length-prefixed fields, hexes them and appends a
 * full MAC over the nonce and the fields; OpenRecord undoes this after checking that MAC against
 * each key. Every MAC goes through Hmac, which reuses keyed contexts cached per thread.
 */
#include "service/judge/SealedRecord.h"

#include <array>
#include <charconv>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdexcept>

#include "foundation/AsciiText.h"

namespace tollmarsh
{

namespace
{

// Each MAC has its own label, so a nonce's MAC can never stand in for a record's.
constexpr std::string_view kNonceLabel{"tollmarsh judge nonce 1\0", 24};
// Both labels are given lengths that include their trailing zero byte, so each label is set off
// from the text hashed after it.
constexpr std::string_view kRecordLabel{"tollmarsh judge record 1\0", 25};
constexpr std::string_view kRecordPrefix = "r1.";
constexpr std::size_t kRandomDigits = 32;
// 32 digits are 16 bytes, half of the 32-byte MAC; a record instead carries all 64 digits.
constexpr std::size_t kNonceMacDigits = 32;
constexpr std::size_t kRecordMacDigits = 64;
// 1 + 32 + 32 = 65 characters: the door letter, the random digits, then the MAC digits.
constexpr std::size_t kNonceLength = 1 + kRandomDigits + kNonceMacDigits;
// A record holds at most what the judge's listener lets a request header be, and then some.
constexpr std::size_t kLongestField = 65535;

using Mac = std::array<unsigned char, 32>;

// An HMAC context with a key set, per thread and key: setting a key hashes it and fetches
// the digest, which costs more than the few dozen bytes a nonce or a record then hashes.
// A context is reset to its key for each MAC. A deployment has one or two keys; a thread
// keeps contexts for the last few it used.
class KeyedContexts
{
public:
    ~KeyedContexts()
    {
        for (Entry& e : Entries)
            EVP_MAC_CTX_free(e.Context);
    }

    // On a hit the cached context is re-initialised with no key, which resets it to the key it
    // already holds. Returns nullptr on any failure, which Hmac turns into an exception.
    EVP_MAC_CTX* For(std::string_view key)
    {
        for (Entry& e : Entries)
        {
            // Keys are matched by exact bytes, so the same key text always reuses one context.
            if (e.Key == key)
                return EVP_MAC_init(e.Context, nullptr, 0, nullptr) == 1 ? e.Context : nullptr;
        }
        // Fetched once (a fetch searches OpenSSL's provider store under a lock); kept until the
        // process ends.
        static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX* context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
        // A non-const array, because the parameter constructor takes a char pointer; size 0 lets
        // OpenSSL take the string's own length.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (context == nullptr || EVP_MAC_init(context, reinterpret_cast<const unsigned char*>(key.data()),
                                               key.size(), params) != 1)
        {
            // A failed key is never cached, so the next call for it tries again.
            EVP_MAC_CTX_free(context);
            return nullptr;
        }
        // Hits do not reorder Entries, so eviction drops the context added earliest, not the one
        // used least recently. With kKept 4, a fifth key evicts the first one added even if it was
        // used a moment ago.
        if (Entries.size() == kKept)
        {
            EVP_MAC_CTX_free(Entries.front().Context);
            Entries.erase(Entries.begin());
        }
        Entries.push_back({std::string(key), context});
        return context;
    }

private:
    static constexpr std::size_t kKept = 4;
    struct Entry
    {
        std::string Key;
        EVP_MAC_CTX* Context;
    };
    std::vector<Entry> Entries;
};

// Hashes label, then a, then one zero byte, then b. The zero byte marks where a ends, so text
// cannot shift between a and b without changing the MAC; nonces pass an empty b. Throws
// std::runtime_error if any step fails or the output is not 32 bytes.
Mac Hmac(std::string_view key, std::string_view label, std::string_view a, std::string_view b = {})
{
    // thread_local, so no context is ever shared between threads; the contexts are freed when the
    // thread ends.
    thread_local KeyedContexts contexts;
    Mac out{};
    EVP_MAC_CTX* ctx = contexts.For(key);
    std::size_t length = 0;
    const bool ok =
        ctx != nullptr &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(label.data()), label.size()) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(a.data()), a.size()) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>("\0"), 1) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(b.data()), b.size()) == 1 &&
        EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == out.size();
    if (!ok)
        throw std::runtime_error("HMAC-SHA-256 is not available");
    return out;
}

// Two digits per byte, high nibble first: byte 60 gives table indices 3 and 12.
std::string Hex(const unsigned char* data, std::size_t size)
{
    std::string out(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i)
    {
        out[2 * i] = kHexDigitsLower[data[i] >> 4];
        out[2 * i + 1] = kHexDigitsLower[data[i] & 15];
    }
    return out;
}

std::string Hex(std::string_view text)
{
    return Hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Only lowercase letters count as digits, so uppercase hexadecimal fails IsLowerHex and Unhex.
int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool IsLowerHex(std::string_view text)
{
    for (char c : text)
    {
        if (DigitValue(c) < 0)
            return false;
    }
    return true;
}

// Odd length or any non-digit gives nullopt; empty text gives an empty string.
std::optional<std::string> Unhex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out(text.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const int high = DigitValue(text[2 * i]);
        const int low = DigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out[i] = static_cast<char>(high * 16 + low);
    }
    return out;
}

// The MAC as hexadecimal digits, compared without leaking where they differ.
bool SameDigits(const std::string& expected, std::string_view given)
{
    // The size is compared first, because CRYPTO_memcmp compares only as many bytes as it is
    // given.
    return expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), given.size()) == 0;
}

char DoorLetter(MTJudgeDoor door)
{
    switch (door)
    {
    case MTJudgeDoor::JudgeListener:
        return 'j';
    case MTJudgeDoor::MainListener:
        return 'm';
    case MTJudgeDoor::Smtp:
        return 's';
    }
    // Reached only for a value outside the enum; CheckNonce accepts only 'j', 'm' and 's', so a
    // nonce made with '?' never passes.
    return '?';
}

// Fields as "<decimal length>:<bytes>", one after another: peer, then name and value of
// each header.
void AppendField(std::string& out, std::string_view field)
{
    // 24 characters hold any 64-bit size in decimal, which needs at most 20 digits.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, field.size()).ptr;
    out.append(digits, end);
    out += ':';
    out += field;
}

// Reads one "<length>:<bytes>" field and advances rest past it: "3:abc2:xy" yields "abc" and
// leaves "2:xy". Leading zeros are accepted. Checking against kLongestField after every digit also
// keeps length from overflowing.
std::optional<std::string> TakeField(std::string_view& rest)
{
    std::size_t length = 0;
    std::size_t i = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
    {
        length = length * 10 + static_cast<std::size_t>(rest[i] - '0');
        if (length > kLongestField)
            return std::nullopt;
    }
    // Requires at least one digit, a colon and at least length bytes after it; i < rest.size() is
    // tested first, so the subtraction cannot wrap.
    if (i == 0 || i >= rest.size() || rest[i] != ':' || rest.size() - i - 1 < length)
        return std::nullopt;
    std::string field(rest.substr(i + 1, length));
    rest.remove_prefix(i + 1 + length);
    return field;
}

} // namespace

const char* SealFaultName(MTSealFault fault)
{
    switch (fault)
    {
    case MTSealFault::None:
        return "none";
    case MTSealFault::Malformed:
        return "malformed";
    case MTSealFault::Forged:
        return "forged";
    case MTSealFault::WrongDoor:
        return "wrong_door";
    }
    return "unknown";
}

// random is not checked here; CheckNonce later refuses the nonce unless random is exactly 32
// lowercase hexadecimal digits.
std::string MakeNonce(std::string_view key, MTJudgeDoor door, std::string_view random)
{
    std::string nonce(1, DoorLetter(door));
    nonce += random;
    const Mac mac = Hmac(key, kNonceLabel, nonce);
    nonce += Hex(mac.data(), kNonceMacDigits / 2);
    return nonce;
}

MTNonceCheck CheckNonce(const std::vector<std::string>& keys, std::string_view nonce, MTJudgeDoor door)
{
    MTNonceCheck check;
    const char letter = nonce.empty() ? '\0' : nonce.front();
    // The shape is checked before any MAC is computed, so malformed input costs no hashing and is
    // never reported as Forged.
    if (nonce.size() != kNonceLength || (letter != 'j' && letter != 'm' && letter != 's') ||
        !IsLowerHex(nonce.substr(1)))
    {
        check.Fault = MTSealFault::Malformed;
        return check;
    }
    const std::string_view body = nonce.substr(0, 1 + kRandomDigits);
    const std::string_view given = nonce.substr(1 + kRandomDigits);
    // Keys are tried in order, and the index of the first that matches is returned.
    for (std::size_t k = 0; k < keys.size(); ++k)
    {
        const Mac mac = Hmac(keys[k], kNonceLabel, body);
        if (SameDigits(Hex(mac.data(), kNonceMacDigits / 2), given))
        {
            check.Key = k;
            // Checked after the MAC: only a nonce of this deployment tells where it belongs.
            check.Fault = letter == DoorLetter(door) ? MTSealFault::None : MTSealFault::WrongDoor;
            return check;
        }
    }
    check.Fault = MTSealFault::Forged;
    return check;
}

std::string SealRecord(std::string_view key, std::string_view nonce, const MTJudgeRecord& record)
{
    // Only a reservation: 8 per field roughly covers the length digits and the colon, 16 per
    // header covers two fields.
    std::size_t size = record.Peer.size() + 8;
    for (const auto& [name, value] : record.Headers)
        size += name.size() + value.size() + 16;
    std::string fields;
    fields.reserve(size);
    AppendField(fields, record.Peer);
    for (const auto& [name, value] : record.Headers)
    {
        AppendField(fields, name);
        AppendField(fields, value);
    }
    // The nonce is part of the MAC, so a record replayed under another nonce fails to open as
    // Forged.
    const Mac mac = Hmac(key, kRecordLabel, nonce, fields);
    std::string out(kRecordPrefix);
    // The fields are hexed so the line holds only lowercase letters, digits and the two dots,
    // whatever bytes the headers carry.
    out += Hex(fields);
    out += '.';
    out += Hex(mac.data(), mac.size());
    return out;
}

bool LooksSealed(std::string_view text)
{
    return TrimBlanks(text).substr(0, kRecordPrefix.size()) == kRecordPrefix;
}

// Fault starts as Malformed, so every early return below reports Malformed; Forged is set only
// when the form is right but no key matches.
MTOpenedRecord OpenRecord(const std::vector<std::string>& keys, std::string_view nonce, std::string_view text)
{
    MTOpenedRecord opened;
    text = TrimBlanks(text);
    if (text.substr(0, kRecordPrefix.size()) != kRecordPrefix)
        return opened;
    text.remove_prefix(kRecordPrefix.size());
    // The first dot is used; the hexed payload holds no dots, so any later dot falls into the MAC
    // part and fails the check that follows.
    const auto dot = text.find('.');
    if (dot == std::string_view::npos)
        return opened;
    const std::string_view payload = text.substr(0, dot);
    const std::string_view given = text.substr(dot + 1);
    if (given.size() != kRecordMacDigits || !IsLowerHex(given))
        return opened;
    const auto fields = Unhex(payload);
    if (!fields)
        return opened;
    bool sealed = false;
    for (const std::string& key : keys)
    {
        // The MAC is recomputed over the decoded bytes, so a payload re-encoded in any other way
        // would already have failed Unhex.
        const Mac mac = Hmac(key, kRecordLabel, nonce, *fields);
        if (SameDigits(Hex(mac.data(), mac.size()), given))
        {
            sealed = true;
            break;
        }
    }
    if (!sealed)
    {
        opened.Fault = MTSealFault::Forged;
        return opened;
    }
    // Sealed by this deployment: the fields are the judge's own, yet read as strictly as any.
    std::string_view rest = *fields;
    const auto peer = TakeField(rest);
    // A matching MAC does not excuse a bad layout: a missing peer still leaves the fault
    // Malformed.
    if (!peer)
        return opened;
    opened.Record.Peer = *peer;
    while (!rest.empty())
    {
        auto name = TakeField(rest);
        // A name with no value after it counts as a broken field.
        auto value = name ? TakeField(rest) : std::nullopt;
        if (!value)
        {
            // The record is cleared so that a partly parsed record is never handed back with a
            // fault.
            opened.Record = MTJudgeRecord{};
            return opened;
        }
        opened.Record.Headers.emplace_back(std::move(*name), std::move(*value));
    }
    opened.Fault = MTSealFault::None;
    return opened;
}

} // namespace tollmarsh
