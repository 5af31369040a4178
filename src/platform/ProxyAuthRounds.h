#pragma once

#include <string>
#include <string_view>

/// Which authentication schemes one request offers its proxy, round after round, and the
/// credential text each round needs. Pure functions; any thread.
namespace tollmarsh
{

/// Scheme bits (the same values as the HTTP library's).
inline constexpr unsigned long kAuthBasic = 1ul << 0;
inline constexpr unsigned long kAuthDigest = 1ul << 1;
inline constexpr unsigned long kAuthNegotiate = 1ul << 2;
inline constexpr unsigned long kAuthNtlm = 1ul << 3;
/// Everything offered with a user name and password; the library picks the safest the proxy
/// asks for.
inline constexpr unsigned long kAuthWithCredentials = kAuthBasic | kAuthDigest | kAuthNtlm | kAuthNegotiate;

/// What is known before a request and after each of its rounds.
struct MTAuthRound
{
    /// A user name and password are there (from the address, a store or the user).
    bool HasCredentials = false;
    /// The password (or user name) is not ASCII but fits ISO-8859-1: NTLM needs it in that
    /// form and the other schemes in UTF-8, so NTLM is offered only in a round of its own.
    bool NtlmNeedsOwnRound = false;
    /// The schemes offered in the round just made (0: none, the proxy is only asked).
    unsigned long Offered = 0;
    /// Offered is what this proxy took before.
    bool Learned = false;
    /// 1 for the first round.
    int Round = 1;
};

/// The schemes the first round offers: what the proxy took before, else everything a password
/// serves (NTLM left to a round of its own when it needs one), else nothing: Kerberos alone is
/// offered only once the proxy asks for it.
unsigned long FirstAuthOffer(bool hasCredentials, bool ntlmNeedsOwnRound, unsigned long learned);

/// After a round that the proxy refused (407) having asked for `usable` (what it offered and
/// the library can do), the schemes of one more round, or 0 to give up and report the refusal.
/// At most three rounds.
unsigned long NextAuthOffer(const MTAuthRound& round, unsigned long usable);

/// The scheme the library picks among `offered`: the safest (Negotiate, Digest, NTLM, Basic).
unsigned long PreferredAuthScheme(unsigned long offered);

/// How UTF-8 `text` can reach an NTLM proxy through a library that widens each byte to 16
/// bits: Ascii (as it is), Latin1 (after Utf8ToLatin1), Unsendable (characters beyond U+00FF,
/// or bytes that are not UTF-8, which are sent as they are).
enum class MTNtlmText
{
    Ascii,
    Latin1,
    Unsendable,
};
MTNtlmText NtlmTextKind(std::string_view text);

/// Appends the ISO-8859-1 form of `text` (whose kind is Latin1) to `out` (a string or MTSecret).
template <class Out> void Utf8ToLatin1(std::string_view text, Out& out)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0xC2 && byte <= 0xC3 && i + 1 < text.size())
            byte = static_cast<unsigned char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        const char c = static_cast<char>(byte);
        out.Append(std::string_view(&c, 1));
    }
}

} // namespace tollmarsh
