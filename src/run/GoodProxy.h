#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollmarsh
{

struct MTLegDetails;

/// One good-proxy line of a run with what the checking service told about it.
struct MTGoodProxy
{
    /// The good-proxy line, "host:port@Tag".
    std::string Line;
    /// The proxy line as the worker received it, "host:port".
    std::string Proxy;
    /// The class tag without "@" ("EliteHTTPS").
    std::string Class;
    /// Unset / empty when the service did not tell (an older service).
    std::optional<std::int64_t> LatencyMs;
    std::string ExitAddress;
    std::string Country;
    std::optional<std::uint32_t> Asn;
    std::string AsName;
    /// When the answer came, in seconds since 1970-01-01 UTC.
    std::int64_t CheckedAt = 0;
};

/// How a run writes its destination.
enum class MTOutputFormat
{
    /// One good-proxy line a line.
    Lines,
    /// One JSON array of objects, one object a line.
    Json,
    /// A header row, then one row per good proxy (RFC 4180).
    Csv,
};

/// The format the window writes to a destination named `name`: Json for a name ending in
/// ".json", Csv for ".csv" (letter case ignored), else Lines.
MTOutputFormat OutputFormatForFile(std::string_view name);

/// The record of `proxy` + `tag` from the leg that stands for the tag (`leg` may be null).
MTGoodProxy MakeGoodProxy(const std::string& proxy, const std::string& tag, const MTLegDetails* leg,
                          std::int64_t checkedAt);

/// Keeps the rows whose exit country is one of `countries` (upper-case codes; empty: any) and
/// whose latency is at most `maxLatencyMs` (unset: any). An unknown country or latency never
/// matches a filter that is set.
void FilterGoodProxies(std::vector<MTGoodProxy>& rows, const std::vector<std::string>& countries,
                       std::optional<std::int64_t> maxLatencyMs);

/// Sorts the rows as the destination's lines are sorted (ascending, the user's locale, letter
/// case ignored) and keeps one row of lines that are equal apart from case: the fastest (the
/// first of equally fast ones; an unknown latency counts as the slowest). With `byLatency` the
/// rows are then ordered by latency, fastest first, unknown last, equal ones by line. Throws
/// what the collation throws. Any thread.
void SortGoodProxies(std::vector<MTGoodProxy>& rows, bool byLatency);

/// Whether the proxy goes out from another address than the one it was reached at: both are
/// numeric addresses (IPv4-mapped IPv6 counts as its IPv4 address) and they differ. False when
/// that cannot be told (no exit address, a proxy given by name).
bool ExitDiffers(const MTGoodProxy& row);

/// The field names of JSON and CSV, in their order.
const std::vector<std::string_view>& GoodProxyFields();

/// The destination's lines in `format` (each line is written followed by CR LF): Lines gives
/// each row's Line; Json "[", one object a line ("," after all but the last), "]"; Csv the
/// header row and one row each. `typeName` is the run's proxy type ("socks").
std::vector<std::string> RenderGoodProxies(const std::vector<MTGoodProxy>& rows, MTOutputFormat format,
                                           const std::string& typeName);

} // namespace tollmarsh
