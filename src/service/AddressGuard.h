#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace tollmarsh
{

/// An IPv4 or IPv6 address in network byte order; IPv4 uses the first four bytes.
struct MTIpAddress
{
    bool V6 = false;
    std::array<std::uint8_t, 16> Bytes{};

    bool operator==(const MTIpAddress&) const = default;
};

/// Parses a numeric address in its standard spelling only (dotted quad, RFC 4291 text);
/// "[...]" brackets around IPv6 are accepted. Odd IPv4 spellings ("0x7f.1", "2130706433")
/// are not addresses here.
std::optional<MTIpAddress> ParseIpAddress(std::string_view text);
/// The address of a socket address of `length` bytes (sockaddr_in or sockaddr_in6), its port
/// in host byte order into `port` when that is not null; none for any other family or a
/// length too short for its family.
std::optional<MTIpAddress> IpAddressOf(const sockaddr* address, std::size_t length, int* port = nullptr);
/// The standard text of an address.
std::string FormatIpAddress(const MTIpAddress& address);
/// The IPv4 address an IPv6 address carries (IPv4-mapped ::ffff:0:0/96, NAT64 64:ff9b::/96
/// and 64:ff9b:1::/48, 6to4 2002::/16), applied until nothing is left to unwrap; any other
/// address is returned as it is.
MTIpAddress UnwrapIpAddress(const MTIpAddress& address);

/// Why a target is refused.
enum class MTGuardVerdict
{
    Allowed,
    Unspecified,
    Loopback,
    Private,
    LinkLocal,
    SharedAddressSpace,
    Multicast,
    Reserved,
    OwnAddress,
    OwnListener,
};

/// Short fixed text of a verdict ("loopback", "private", …).
const char* GuardVerdictText(MTGuardVerdict verdict);

/// One listening socket of the service.
struct MTListener
{
    MTIpAddress Address;
    int Port = 0;
};

/// What the guard knows of the service; filled at start, then read-only.
struct MTGuardSettings
{
    /// Private, loopback and shared (CGNAT) targets allowed: a LAN, tests.
    bool AllowPrivate = false;
    /// The service's own addresses: its egress, the interface addresses, operator-given ones.
    std::vector<MTIpAddress> OwnAddresses;
    /// Its listeners (HTTP, SMTP); an unspecified address listens on every own address.
    std::vector<MTListener> Listeners;
};

/// Decides whether the service may connect to `address`:`port` for a check. The address is
/// unwrapped first (UnwrapIpAddress). Always refused: unspecified, link-local, multicast,
/// reserved and documentation ranges, and the service's own listeners. Refused unless
/// AllowPrivate: loopback, private (RFC 1918, unique local), shared address space, and the
/// service's own addresses.
MTGuardVerdict GuardTarget(const MTGuardSettings& settings, const MTIpAddress& address, int port);

} // namespace tollmarsh
