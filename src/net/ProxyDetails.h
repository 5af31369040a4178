#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ProxyTest.h"

namespace tollmarsh
{

/// What the checking service measured of one way a proxy worked (one leg of its test).
struct MTLegDetails
{
    /// The classes this leg showed: pfHttp (with pfAnonymous or pfHighAnonymous), pfHttps,
    /// pfSocks4 or pfSocks5.
    MTProxyFlags Flags = 0;
    /// From the leg's start until the judge's token came back; unset when not told.
    std::optional<std::int64_t> LatencyMs;
    /// The address the service's judge saw the proxy come from; empty when not told.
    std::string ExitAddress;
    /// ISO 3166 code, upper case; empty when unknown.
    std::string Country;
    /// Autonomous system number and name (UTF-8) of the exit; unset / empty when unknown.
    std::optional<std::uint32_t> Asn;
    std::string AsName;
};

/// The details of every leg that passed, in the service's order.
using MTProxyDetails = std::vector<MTLegDetails>;

/// Reads the details block of a checking answer (the page as received, not upper-cased):
/// `<pre id="tollmarsh-details">`, then lines "leg class=… latency_ms=… exit=… country=…
/// asn=… as_name=…" with percent-encoded values, then `</pre>`. A page without the block (an
/// older service) gives none. Unknown fields are skipped; a field whose value is malformed is
/// left out, a line without a known class is dropped; at most 16 legs are kept, an AS name is
/// cut to 256 bytes and made valid UTF-8 without control characters. Never throws but for
/// exhausted memory; any thread.
MTProxyDetails ParseProxyDetails(std::string_view page);

/// The leg that stands for the good-proxy tag `tag` ("@EliteHTTPS", "@SOCKS5", …): for the
/// HTTP group the GET leg when it passed, else the tunnel's; null when none does.
const MTLegDetails* DetailsForTag(const MTProxyDetails& details, std::string_view tag);

} // namespace tollmarsh
