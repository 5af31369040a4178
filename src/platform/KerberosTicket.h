#pragma once

#include <string>

/// What the user's Kerberos credentials cache holds, for explaining a refusal. Any thread.
namespace tollmarsh
{

/// Whether the user's default credentials cache holds a ticket that has not expired.
bool HasKerberosTicket();

/// The host name the address `host` (an IPv4 or bracketed IPv6 literal) has in the resolver's
/// reverse lookup; empty when it has none or `host` is a name already.
std::string ReverseLookupName(const std::string& host);

} // namespace tollmarsh
