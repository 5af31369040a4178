#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// Recognition of one `host:port` candidate in free text. A candidate is a dotted IPv4
/// address or a host name followed, after any run of delimiters, by a port. Nothing here
/// keeps shared state: every object is used by one thread at a time.
namespace tollmarsh
{

class MTHostCursor;

/// Letter ("_" included), digit or "-".
bool IsHostChar(char c);

/// Not empty, starts with a letter ("_" included) or a digit, and every later byte passes
/// IsHostChar. No length limit; a label may end with "-".
bool IsLabel(std::string_view label);

/// The integer conversion used for ports and address groups: an optional "+" or "-" and
/// decimal digits within the signed 32-bit range, or, without a sign, one to eight
/// hexadecimal digits behind "$", "x", "X", "0x" or "0X", read as a 32-bit two's-complement
/// value ("$FFFFFFFF" is -1). False (and `value` untouched) for anything else.
bool TextToInt(std::string_view text, std::int32_t& value);

/// One candidate, parsed out of text when it is constructed. Valid exactly when `Host` is
/// not empty; the values never change after construction.
class MTHostName
{
public:
    /// Parses the next candidate off the front of `text`, which keeps what follows the part
    /// that was read. `separator` joins the groups of an address and the labels of a name;
    /// tokens end at blank, tab and every byte of `delimiters`. Never fails because of the
    /// text: an unrecognised candidate has an empty `Host` and `Port` 0.
    /// Example: text "a 1.2.3.4:80 b" gives Host "1.2.3.4", Port 80, text "b".
    MTHostName(std::string& text, char separator, std::string_view delimiters);

    /// The same on a cursor made for the same `delimiters`; the cursor moves past the part
    /// that was read.
    MTHostName(MTHostCursor& text, char separator, std::string_view delimiters);

    /// No candidate yet (`Host` empty, `Port` 0): an object that ParseFrom fills again and
    /// again, for callers that would otherwise build one object per candidate.
    MTHostName(char separator, std::string_view delimiters);

    /// Four groups of digits between `Separator`, each of value 0 to 255 (leading zeros allowed).
    bool IsIPv4(std::string_view text) const;

    /// At least two labels between `Separator`, each passing IsLabel, the last one not all
    /// digits, and no `Separator` at the end.
    bool IsHostName(std::string_view text) const;

    /// Finds the next host and its port in `text` and shortens it: after success to what
    /// follows the port token and its delimiter; when the port is not a number, to what
    /// follows the host without its leading bytes up to 32, so that the port token can be
    /// the next host. Tab, " port " and "://" in `text` become blanks first. True when a
    /// candidate was found; `Host` and `Port` are set only then.
    bool ParseFrom(std::string& text);

    /// The same on a cursor made for the same delimiters, without copying the rest of the
    /// line.
    bool ParseFrom(MTHostCursor& text);

    /// `Host` becomes `host` in lower case when it is a host name or an address, else empty.
    void SetHost(std::string_view host);

    /// `Port` becomes `port` when it is greater than 0, else 0.
    void SetPort(std::int32_t port);

    /// The proxy line "host:port" (port in decimal), or the empty string when `Host` is empty.
    std::string HostToString() const;

    char Separator;            ///< between address groups and name labels
    std::string Delimiters;    ///< token delimiters besides blank and tab, as given
    char PortSeparator = ':';  ///< between host and port in the proxy line
    std::string Host;          ///< lower case; empty when nothing was recognised
    std::int32_t Port = 0;     ///< never negative; no upper bound
};

/// The proxy line of `host`: host.HostToString().
std::string HostToString(const MTHostName& host);

} // namespace tollmarsh
