#include "platform/ProxyAuthRounds.h"

namespace tollmarsh
{

unsigned long FirstAuthOffer(bool hasCredentials, bool ntlmNeedsOwnRound, unsigned long learned)
{
    if (learned)
        return learned;
    if (!hasCredentials)
        return 0;
    return ntlmNeedsOwnRound ? kAuthWithCredentials & ~kAuthNtlm : kAuthWithCredentials;
}

unsigned long NextAuthOffer(const MTAuthRound& round, unsigned long usable)
{
    if (round.Round >= 3)
        return 0;
    if (!round.HasCredentials)
        // Without a password only the user's Kerberos ticket can be offered, once asked for.
        return round.Round == 1 && round.Offered == 0 && (usable & kAuthNegotiate) ? kAuthNegotiate : 0;
    if (round.Round == 1 && round.Learned)
        // The proxy no longer takes what it took before: everything is offered again.
        return FirstAuthOffer(true, round.NtlmNeedsOwnRound, 0);
    if ((round.Offered & usable & kAuthNegotiate) && (usable & round.Offered & ~kAuthNegotiate))
        // The library tries nothing else once Kerberos fails (no ticket, no key for the proxy),
        // though the proxy also takes a scheme the password serves.
        return round.Offered & ~kAuthNegotiate;
    if (round.NtlmNeedsOwnRound && !(round.Offered & kAuthNtlm) && (usable & kAuthNtlm))
        return kAuthNtlm;
    return 0;
}

unsigned long PreferredAuthScheme(unsigned long offered)
{
    for (const unsigned long scheme : {kAuthNegotiate, kAuthDigest, kAuthNtlm, kAuthBasic})
        if (offered & scheme)
            return scheme;
    return 0;
}

MTNtlmText NtlmTextKind(std::string_view text)
{
    MTNtlmText kind = MTNtlmText::Ascii;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80)
            continue;
        // U+0080-U+00FF are exactly the two-byte sequences C2 80 - C3 BF.
        if ((byte == 0xC2 || byte == 0xC3) && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80)
        {
            kind = MTNtlmText::Latin1;
            ++i;
            continue;
        }
        return MTNtlmText::Unsendable;
    }
    return kind;
}

} // namespace tollmarsh
