#include "input/Host.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "foundation/TextUtils.h"
#include "input/HostByteClasses.h"
#include "input/HostCursor.h"

namespace tollmarsh
{

using namespace hostbytes;

namespace
{

// The token before the first `separator` in `rest`, which loses the token and that one
// separator; without one the whole rest is the token. A plain loop: labels are short.
inline std::string_view CutAt(std::string_view& rest, char separator)
{
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != separator)
        ++end;
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    return token;
}

// A group of an address: digits only, value 0 to 255 - the integer conversion of a digit
// string fails only above 2147483647, so any number of leading zeros is fine.
bool IsAddressGroup(std::string_view group)
{
    if (group.empty() || !AllDigits(group))
        return false;
    std::size_t first = 0;
    while (first < group.size() && group[first] == '0')
        ++first;
    unsigned value = 0;
    if (group.size() - first > 3)
        return false;
    for (std::size_t i = first; i < group.size(); ++i)
        value = value * 10 + DigitsValue(group[i]);
    return value <= 255;
}

// target := LowerStr(text), without a temporary: a host is mostly ASCII, and only the bytes
// above 127 need the full table.
void AssignLower(std::string& target, std::string_view text)
{
    target.assign(text);
    for (char& c : target)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
        else if (static_cast<Byte>(c) > 127)
            c = LowerChar(c);
    }
}

} // namespace

bool IsHostChar(char c)
{
    return Is(c, kDigit | kLetter | kHyphen);
}

bool IsLabel(std::string_view label)
{
    if (label.empty() || !Is(label.front(), kDigit | kLetter))
        return false;
    for (std::size_t i = 1; i < label.size(); ++i)
        if (!Is(label[i], kDigit | kLetter | kHyphen))
            return false;
    return true;
}

bool TextToInt(std::string_view text, std::int32_t& value)
{
    if (text.empty())
        return false;

    std::string_view hex;
    bool isHex = false;
    if (text.front() == '$' || text.front() == 'x' || text.front() == 'X')
    {
        hex = text.substr(1);
        isHex = true;
    }
    else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        hex = text.substr(2);
        isHex = true;
    }
    if (isHex)
    {
        if (hex.empty() || hex.size() > 8)
            return false;
        std::uint32_t bits = 0;
        for (char c : hex)
        {
            if (!Is(c, kHex))
                return false;
            bits = (bits << 4) | HexValue(c);
        }
        value = static_cast<std::int32_t>(bits);
        return true;
    }

    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-')
    {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return false;
    if (digits.size() <= 9)
    {
        // Nine digits cannot leave the 32-bit range: no check per digit. Most ports are here.
        std::int32_t number = 0;
        for (char c : digits)
        {
            if (!Is(c, kDigit))
                return false;
            number = number * 10 + static_cast<std::int32_t>(DigitsValue(c));
        }
        value = negative ? -number : number;
        return true;
    }
    // One more than the largest magnitude keeps the check simple and the sum far from
    // overflowing, whatever the number of digits.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;
    std::uint64_t magnitude = 0;
    for (char c : digits)
    {
        if (!Is(c, kDigit))
            return false;
        magnitude = magnitude * 10 + DigitsValue(c);
        if (magnitude > kLimit)
            return false;
    }
    if (!negative && magnitude == kLimit)
        return false;
    value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                     : static_cast<std::int32_t>(magnitude);
    return true;
}

MTHostName::MTHostName(std::string& text, char separator, std::string_view delimiters)
    : Separator(separator), Delimiters(delimiters)
{
    ParseFrom(text);
}

MTHostName::MTHostName(MTHostCursor& text, char separator, std::string_view delimiters)
    : Separator(separator), Delimiters(delimiters)
{
    ParseFrom(text);
}

MTHostName::MTHostName(char separator, std::string_view delimiters)
    : Separator(separator), Delimiters(delimiters)
{}

bool MTHostName::IsIPv4(std::string_view text) const
{
    if (text.empty())
        return false;
    if (Is(Separator, kDigit))
    {
        // A digit as separator can also stand inside the last group: cut as the rule says.
        for (int group = 0; group < 3; ++group)
            if (!IsAddressGroup(CutAt(text, Separator)))
                return false;
        return IsAddressGroup(text);
    }
    // Otherwise the rule is the same as: four non-empty groups of digits of value 0 to 255,
    // joined by one separator each, and nothing else; read group by group, as every host
    // token is.
    const char* p = text.data();
    const char* const end = p + text.size();
    for (int group = 0;; ++group)
    {
        const char* const start = p;
        unsigned value = 0;
        for (; p < end && Is(*p, kDigit); ++p)
        {
            value = value * 10 + DigitsValue(*p);
            if (value > 255)
                return false;
        }
        if (p == start)
            return false;
        if (group == 3)
            return p == end;
        if (p == end || *p != Separator)
            return false;
        ++p;
    }
}

bool MTHostName::IsHostName(std::string_view text) const
{
    if (text.empty() || text.back() == Separator)
        return false;
    std::string_view label = CutAt(text, Separator);
    if (text.empty() || !IsLabel(label))
        return false;
    while (!text.empty())
    {
        label = CutAt(text, Separator);
        if (!IsLabel(label))
            return false;
    }
    // A dotted address must never pass for a name.
    return !AllDigits(label);
}

bool MTHostName::ParseFrom(std::string& text)
{
    MTHostCursor cursor(text, Delimiters);
    const bool found = ParseFrom(cursor);
    // The rest may be a view into `text` itself: copy it out before assigning.
    std::string rest(cursor.RestText());
    text = std::move(rest);
    return found;
}

// Positions below are relative to the front of the cursor's rest (see MTHostCursor).
bool MTHostName::ParseFrom(MTHostCursor& text)
{
    text.BeginParse();

    // The host: the first token that passes, after its trailing dots are removed. Every
    // delimiter in front of a token is an empty token and is skipped.
    std::size_t hostLength = 0;
    std::size_t afterHost = 0;
    bool found = false;
    bool address = false;
    while (!found && text.Has(0))
    {
        std::size_t end = 0;
        if (!text.SkipToToken(Separator, end))
            break;
        const std::size_t next = text.Has(end) ? end + 1 : end;
        std::string_view token = text.Bytes(0, end);
        while (!token.empty() && token.back() == '.')
            token.remove_suffix(1);
        address = IsIPv4(token);
        if (address || IsHostName(token))
        {
            found = true;
            hostLength = token.size();
            afterHost = next;
        }
        else
        {
            text.Consume(next);
        }
    }
    if (!found)
        return false;

    const std::size_t trimmed = text.ScanControls(afterHost);
    if (!text.Has(trimmed))
    {
        text.Consume(trimmed);
        return false;
    }

    // The port is the first non-empty token after the host, however many delimiters stand
    // between. When it is not a number the text keeps it, so that it can be the next host.
    const std::size_t portStart = text.ScanDelimiters(trimmed);
    const std::size_t portEnd = text.ScanToken(portStart);
    const std::size_t afterPort = text.Has(portEnd) ? portEnd + 1 : portEnd;
    std::int32_t port = 0;
    if (!TextToInt(text.Bytes(portStart, portEnd - portStart), port) ||
        port == std::numeric_limits<std::int32_t>::min())
    {
        text.Consume(trimmed);
        return false;
    }
    // The host already passed IsHostName or IsIPv4, which is all SetHost would check again.
    // An address is digits and separators only: when the separator has no lower case either,
    // lower-casing it changes nothing.
    const std::string_view host = text.Bytes(0, hostLength);
    if (address && LowerChar(Separator) == Separator)
        Host.assign(host);
    else
        AssignLower(Host, host);
    SetPort(port < 0 ? -port : port);
    text.Consume(afterPort);
    return true;
}

void MTHostName::SetHost(std::string_view host)
{
    if (IsHostName(host) || IsIPv4(host))
        Host = LowerStr(host);
    else
        Host.clear();
}

void MTHostName::SetPort(std::int32_t port)
{
    Port = port > 0 ? port : 0;
}

std::string MTHostName::HostToString() const
{
    if (Host.empty())
        return {};
    char digits[16];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), Port).ptr;
    const std::size_t portLength = static_cast<std::size_t>(end - digits);
    std::string line(Host.size() + 1 + portLength, PortSeparator);
    Host.copy(line.data(), Host.size());
    std::copy(digits, end, line.data() + Host.size() + 1);
    return line;
}

std::string HostToString(const MTHostName& host)
{
    return host.HostToString();
}

} // namespace tollmarsh
