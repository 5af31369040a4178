#pragma once

namespace tollmarsh
{

/// How the checking service says that it cannot check a proxy now, shared by the service and
/// the program. Such an answer is a 503 without the testing marker; when it carries
/// Retry-After the proxy was not tested and is to be asked for again after that many seconds
/// (the service is busy, not gone). Its reason is in the header kRefusalHeader.
inline constexpr const char* kRefusalHeader = "X-Tollmarsh-Refused";

/// The client has its share of checks in flight: the program runs fewer at once for a while.
inline constexpr const char* kRefusedClient = "client";
/// The service has all the checks in flight it takes.
inline constexpr const char* kRefusedInflight = "inflight";
/// The proxy's address had no free slot within the check's time budget.
inline constexpr const char* kRefusedAddress = "address";
/// This machine ran short of descriptors or memory.
inline constexpr const char* kRefusedLocal = "local";

} // namespace tollmarsh
