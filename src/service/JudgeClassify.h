#pragma once

#include <string>
#include <utility>
#include <vector>

#include "service/AddressGuard.h"

namespace tollmarsh
{

/// One header line as the judge received it: name as sent, value trimmed.
using MTHeader = std::pair<std::string, std::string>;

/// How much an HTTP proxy tells the server behind it about its client.
enum class MTAnonymity
{
    /// It passes on one of the service's own addresses.
    Transparent,
    /// It hides the address but says that a proxy is in between.
    Anonymous,
    /// Nothing tells the server that a proxy is in between.
    HighAnonymous,
};

/// Classifies the request the judge received through a proxy. `sent` are the headers the
/// service itself sent (compared by name without regard to case; their values may change on
/// the way without meaning anything). `ownAddresses` are the service's egress addresses.
/// Transparent: any received header's value (X-Forwarded-For entries, Forwarded for=, or any
/// header the service did not send) holds an address token equal to an own address, compared
/// as parsed addresses. Anonymous: otherwise, any header the service did not send apart from
/// the connection-handling ones (Connection, Keep-Alive, TE, Cache-Control, Pragma, …).
/// High anonymous: neither.
MTAnonymity ClassifyJudgeRequest(const std::vector<MTHeader>& received, const std::vector<std::string>& sent,
                                 const std::vector<MTIpAddress>& ownAddresses);

/// The headers the service itself sends to its judge through an HTTP proxy (Host,
/// User-Agent, Accept): the classification passes over them, and the judge leaves them out
/// of its record.
const std::vector<std::string>& ServiceSentHeaders();

/// Every address token a header value holds: comma, semicolon and blank separated pieces,
/// with "key=" prefixes, quotes, brackets and ports taken off; pieces that are no address
/// are skipped. "for=\"[2001:db8::1]:4711\"" gives 2001:db8::1.
std::vector<MTIpAddress> AddressTokens(const std::string& value);

} // namespace tollmarsh
