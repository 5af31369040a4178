#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Text that came from the network (a proxy's Proxy-Authenticate header, a TLS library's error
/// built from a peer's certificate) made safe to show on a terminal, in a message box or in a
/// log. Pure functions; any thread.
namespace tollmarsh
{

/// The longest text CleanNetworkText keeps, in bytes, before its ellipsis.
inline constexpr std::size_t kNetworkTextLimit = 200;

/// `text` without control characters: C0 controls and DEL are dropped (a tab or line break
/// becomes one blank), terminal escape sequences (ESC [ … final, ESC ] … BEL or ESC \, ESC and
/// one character) vanish whole, C1 controls (U+0080–U+009F) are dropped, and bytes that are not
/// UTF-8 become '?'. Runs of blanks shrink to one and the ends are trimmed. Longer than `limit`
/// bytes, it is cut at a character boundary and "..." is appended. Linear in the text.
/// Example: CleanNetworkText("NTLM\x1b]0;owned\x07 x") == "NTLM x".
std::string CleanNetworkText(std::string_view text, std::size_t limit = kNetworkTextLimit);

/// The authentication scheme that starts a Proxy-Authenticate value, in its usual spelling
/// ("Basic", "Digest", "NTLM", "Negotiate", "Kerberos", "Bearer"), letter case ignored; the empty
/// text for any other token, which is never shown.
std::string KnownAuthScheme(std::string_view headerValue);

} // namespace tollmarsh
