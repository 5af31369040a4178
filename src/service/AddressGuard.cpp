/*
 * Decides whether the service may connect to an address and port, and converts addresses between
 * text, socket structures and MTIpAddress. GuardTarget unwraps a tunnelled IPv6 address to its
 * IPv4 address and refuses the service's own listeners whatever the settings. It then classifies
 * the address by range: a first-match table for IPv4, ordered byte tests for IPv6. Last, it
 * refuses own addresses unless AllowPrivate is set.
 */
#include "service/AddressGuard.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>

namespace tollmarsh
{

namespace
{

// One table row: the base address bytes, the prefix length in bits, and the verdict a match gives.
struct Range4
{
    std::uint8_t A, B, C, D;
    int Bits;
    MTGuardVerdict Verdict;
};

// Checked in order; the first matching range decides.
constexpr Range4 kRanges4[] = {
    {0, 0, 0, 0, 8, MTGuardVerdict::Unspecified},
    {127, 0, 0, 0, 8, MTGuardVerdict::Loopback},
    {10, 0, 0, 0, 8, MTGuardVerdict::Private},
    {172, 16, 0, 0, 12, MTGuardVerdict::Private},
    {192, 168, 0, 0, 16, MTGuardVerdict::Private},
    {198, 18, 0, 0, 15, MTGuardVerdict::Private},
    {100, 64, 0, 0, 10, MTGuardVerdict::SharedAddressSpace},
    {169, 254, 0, 0, 16, MTGuardVerdict::LinkLocal},
    {192, 0, 0, 0, 24, MTGuardVerdict::Reserved},
    {192, 0, 2, 0, 24, MTGuardVerdict::Reserved},
    {198, 51, 100, 0, 24, MTGuardVerdict::Reserved},
    {203, 0, 113, 0, 24, MTGuardVerdict::Reserved},
    {192, 88, 99, 0, 24, MTGuardVerdict::Reserved},
    {224, 0, 0, 0, 4, MTGuardVerdict::Multicast},
    {240, 0, 0, 0, 4, MTGuardVerdict::Reserved},
};

// Whole bytes are compared with memcmp, then the leftover high bits of the next byte under a mask:
// for bits 12, whole is 1, rest is 4 and the mask is 0xF0. A multiple of 8 never reads the byte
// after the prefix, so a four-byte prefix may be passed with bits 32.
bool PrefixMatches(const std::uint8_t* bytes, const std::uint8_t* prefix, int bits)
{
    const int whole = bits / 8;
    if (std::memcmp(bytes, prefix, static_cast<std::size_t>(whole)) != 0)
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (bytes[whole] & mask) == (prefix[whole] & mask);
}

MTGuardVerdict ClassifyV4(const MTIpAddress& a)
{
    for (const Range4& r : kRanges4)
    {
        const std::uint8_t prefix[4] = {r.A, r.B, r.C, r.D};
        if (PrefixMatches(a.Bytes.data(), prefix, r.Bits))
            return r.Verdict;
    }
    return MTGuardVerdict::Allowed;
}

// The first test that holds decides, so the exact all-zero and loopback addresses are settled
// before any prefix test.
MTGuardVerdict ClassifyV6(const MTIpAddress& a)
{
    const std::uint8_t* b = a.Bytes.data();
    static constexpr std::uint8_t kZero[16] = {};
    if (std::memcmp(b, kZero, 16) == 0)
        return MTGuardVerdict::Unspecified;
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kLoopback, 16) == 0)
        return MTGuardVerdict::Loopback;
    if (b[0] == 0xFF)
        return MTGuardVerdict::Multicast;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)
        return MTGuardVerdict::LinkLocal;
    // A first byte of 0xFC or 0xFD (low bit masked off), or 0xFE with the second byte's top two
    // bits 11, is Private; 0xFE with those bits 10 was already taken as LinkLocal above.
    if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0))
        return MTGuardVerdict::Private;
    static constexpr std::uint8_t kDocumentation[4] = {0x20, 0x01, 0x0D, 0xB8};
    static constexpr std::uint8_t kTeredo[4] = {0x20, 0x01, 0x00, 0x00};
    if (PrefixMatches(b, kDocumentation, 32) || PrefixMatches(b, kTeredo, 32))
        return MTGuardVerdict::Reserved;
    // Only global unicast (2000::/3) is routed on the Internet; the rest is reserved.
    if ((b[0] & 0xE0) != 0x20)
        return MTGuardVerdict::Reserved;
    // Reached only with a first byte from 0x20 to 0x3F: 0x3F masked with 0xE0 gives 0x20 and
    // passes, while 0x40 gives 0x40 and is Reserved.
    return MTGuardVerdict::Allowed;
}

// Both sides are unwrapped, so an IPv4 address and its mapped or 6to4 IPv6 form count as one host.
bool SameHost(const MTIpAddress& a, const MTIpAddress& b)
{
    return UnwrapIpAddress(a) == UnwrapIpAddress(b);
}

bool IsUnspecified(const MTIpAddress& a)
{
    const std::size_t size = a.V6 ? 16 : 4;
    return std::all_of(a.Bytes.begin(), a.Bytes.begin() + static_cast<std::ptrdiff_t>(size),
                       [](std::uint8_t x) { return x == 0; });
}

} // namespace

std::optional<MTIpAddress> ParseIpAddress(std::string_view text)
{
    // Brackets are stripped only when something lies between them; "[]" keeps them and then fails
    // the character filter.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // inet_pton reads up to a NUL: "1.2.3.4<NUL>junk" would pass as 1.2.3.4.
    if (text.empty() || text.size() > 45 || text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
        return std::nullopt;
    // inet_pton needs a NUL-terminated string, which a string_view does not promise.
    const std::string copy(text);
    MTIpAddress address;
    // IPv4 is tried first; otherwise V6 is set and the same text is retried as IPv6.
    if (inet_pton(AF_INET, copy.c_str(), address.Bytes.data()) == 1)
        return address;
    address.V6 = true;
    if (inet_pton(AF_INET6, copy.c_str(), address.Bytes.data()) == 1)
        return address;
    return std::nullopt;
}

std::optional<MTIpAddress> IpAddressOf(const sockaddr* address, std::size_t length, int* port)
{
    // Copied out rather than cast: the caller's buffer need not be aligned for the family's
    // structure.
    MTIpAddress out;
    // The length is checked against the family's whole structure, so a short buffer gives none
    // instead of a read past its end.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in))
    {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        std::memcpy(out.Bytes.data(), &in.sin_addr, 4);
        if (port != nullptr)
            *port = ntohs(in.sin_port);
        return out;
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
    {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        out.V6 = true;
        std::memcpy(out.Bytes.data(), &in6.sin6_addr, 16);
        if (port != nullptr)
            *port = ntohs(in6.sin6_port);
        return out;
    }
    return std::nullopt;
}

std::string FormatIpAddress(const MTIpAddress& address)
{
    // The buffer is zeroed first, so a failed inet_ntop yields an empty string.
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.V6 ? AF_INET6 : AF_INET, address.Bytes.data(), buffer, sizeof buffer);
    return buffer;
}

// Each unwrap builds `inner` with V6 left false, so the first successful one yields IPv4 and the
// loop condition ends it. An address matching no prefix comes back unchanged.
MTIpAddress UnwrapIpAddress(const MTIpAddress& address)
{
    MTIpAddress current = address;
    // A 6to4 address may carry a mapped one and so on; every step removes a wrapper, so a
    // handful of steps always ends.
    for (int step = 0; step < 4 && current.V6; ++step)
    {
        const std::uint8_t* b = current.Bytes.data();
        static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
        static constexpr std::uint8_t kNat64Local[6] = {0, 0x64, 0xFF, 0x9B, 0, 1};
        MTIpAddress inner;
        // Mapped and NAT64 forms carry the IPv4 address in their last four bytes, 6to4 in bytes 2
        // to 5: 2002:c000:0204::1 unwraps to 192.0.2.4.
        if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0 ||
            std::memcmp(b, kNat64Local, 6) == 0)
            std::memcpy(inner.Bytes.data(), b + 12, 4);
        else if (b[0] == 0x20 && b[1] == 0x02)
            std::memcpy(inner.Bytes.data(), b + 2, 4);
        else
            break;
        current = inner;
    }
    return current;
}

const char* GuardVerdictText(MTGuardVerdict verdict)
{
    switch (verdict)
    {
    case MTGuardVerdict::Allowed:
        return "allowed";
    case MTGuardVerdict::Unspecified:
        return "unspecified address";
    case MTGuardVerdict::Loopback:
        return "loopback address";
    case MTGuardVerdict::Private:
        return "private address";
    case MTGuardVerdict::LinkLocal:
        return "link-local address";
    case MTGuardVerdict::SharedAddressSpace:
        return "shared address space";
    case MTGuardVerdict::Multicast:
        return "multicast address";
    case MTGuardVerdict::Reserved:
        return "reserved address";
    case MTGuardVerdict::OwnAddress:
        return "the service's own address";
    case MTGuardVerdict::OwnListener:
        return "the service's own listener";
    }
    // Reached only for a value outside the enumerators.
    return "refused";
}

MTGuardVerdict GuardTarget(const MTGuardSettings& settings, const MTIpAddress& address, int port)
{
    const MTIpAddress target = UnwrapIpAddress(address);
    const bool own = std::any_of(settings.OwnAddresses.begin(), settings.OwnAddresses.end(),
                                 [&](const MTIpAddress& a) { return SameHost(a, target); });
    const MTGuardVerdict range = target.V6 ? ClassifyV6(target) : ClassifyV4(target);

    // Listeners are checked before the range and regardless of AllowPrivate. A listener counts
    // only on the target's port, and one on an unspecified address, of either family, matches any
    // own or loopback target.
    for (const MTListener& listener : settings.Listeners)
    {
        if (listener.Port != port)
            continue;
        // A listener on every address answers on each own and each loopback address.
        const bool everywhere = IsUnspecified(listener.Address) && (own || range == MTGuardVerdict::Loopback);
        if (everywhere || SameHost(listener.Address, target))
            return MTGuardVerdict::OwnListener;
    }
    // Loopback, Private and SharedAddressSpace pass only with AllowPrivate; Unspecified,
    // LinkLocal, Multicast and Reserved always fall to default and are refused.
    switch (range)
    {
    case MTGuardVerdict::Loopback:
    case MTGuardVerdict::Private:
    case MTGuardVerdict::SharedAddressSpace:
        if (!settings.AllowPrivate)
            return range;
        break;
    case MTGuardVerdict::Allowed:
        break;
    default:
        return range;
    }
    // Even in a public range an own address is refused unless AllowPrivate: with it false, the
    // service's public egress address gives OwnAddress.
    if (own && !settings.AllowPrivate)
        return MTGuardVerdict::OwnAddress;
    return MTGuardVerdict::Allowed;
}

} // namespace tollmarsh
