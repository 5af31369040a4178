#include "input/Host.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "foundation/TextUtils.h"

namespace tollmarsh
{

namespace
{

using Byte = unsigned char;

constexpr std::string_view kPortWord = " port ";
constexpr std::string_view kScheme = "://";

// The token before the first byte of `rest` that `isDelimiter` marks; `rest` loses the
// token and that one delimiter. Without a delimiter the whole rest is the token.
std::string_view CutAt(std::string_view& rest, const std::array<bool, 256>& isDelimiter)
{
    std::size_t end = 0;
    while (end < rest.size() && !isDelimiter[static_cast<Byte>(rest[end])])
        ++end;
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    return token;
}

// The same cut at a single separator byte.
std::string_view CutAt(std::string_view& rest, char separator)
{
    const std::size_t end = rest.find(separator);
    if (end == std::string_view::npos)
    {
        const std::string_view token = rest;
        rest = {};
        return token;
    }
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return token;
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned HexValue(char c)
{
    if (IsDigit(c))
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// A group of an address: digits only, value 0 to 255 (any number of leading zeros).
bool IsAddressGroup(std::string_view group)
{
    std::int32_t value = 0;
    return IsNumber(group) && TextToInt(group, value) && value <= 255;
}

} // namespace

bool IsHostChar(char c)
{
    return IsLetter(c) || IsDigit(c) || c == '-';
}

bool IsLabel(std::string_view label)
{
    if (label.empty() || !(IsLetter(label.front()) || IsDigit(label.front())))
        return false;
    return std::all_of(label.begin() + 1, label.end(), IsHostChar);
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
        if (hex.empty() || hex.size() > 8 || !std::all_of(hex.begin(), hex.end(), IsHexDigit))
            return false;
        std::uint32_t bits = 0;
        for (char c : hex)
            bits = (bits << 4) | HexValue(c);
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
    // One more than the largest magnitude keeps the check simple and the sum far from
    // overflowing, whatever the number of digits.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;
    std::uint64_t magnitude = 0;
    for (char c : digits)
    {
        if (!IsDigit(c))
            return false;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        if (magnitude > kLimit)
            return false;
    }
    if (!negative && magnitude == kLimit)
        return false;
    value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                     : static_cast<std::int32_t>(magnitude);
    return true;
}

MTHostCursor::MTHostCursor(std::string_view line, std::string_view delimiters) : Rest(line)
{
    IsDelimiter[static_cast<Byte>(' ')] = true;
    IsDelimiter[static_cast<Byte>('\t')] = true;
    for (char c : delimiters)
        IsDelimiter[static_cast<Byte>(c)] = true;
}

// Every parse first replaces, in its whole text, tabs by blanks, then " port " by a blank,
// then "://" by a blank. Done literally at every call this is quadratic; instead the cursor
// remembers which patterns can still occur in the rest:
// - The first call replaces all three in the line once. The rest it leaves is a suffix of
//   that result and so holds no tab and no "://"; but replacing "://" may have joined a new
//   " port " ("a port://b" becomes "a port b"), which the next call must replace - within
//   its own text only, which starts behind the cut, exactly as on a shortened copy.
// - The second call therefore replaces " port " in its rest (when any occurs). That cannot
//   form a tab or "://" again: the blank put in is part of neither, and any new occurrence
//   would have to contain it.
// - From then on the rest holds none of the three patterns, and neither does any suffix of
//   it, so every later call's replacements would change nothing and are skipped.
// Each byte of the line is thus searched and copied a bounded number of times.
void MTHostCursor::Prepare()
{
    switch (State)
    {
    case Pending::All:
    {
        State = Pending::None;
        const bool hasTab = std::memchr(Rest.data(), '\t', Rest.size()) != nullptr;
        if (!hasTab && Rest.find(kPortWord) == std::string_view::npos &&
            Rest.find(kScheme) == std::string_view::npos)
            return;
        std::string replaced(Rest);
        std::replace(replaced.begin(), replaced.end(), '\t', ' ');
        ReplaceAll(replaced, kPortWord, " ");
        if (ReplaceAll(replaced, kScheme, " "))
            State = Pending::PortOnly;
        Buffer = std::move(replaced);
        Rest = Buffer;
        return;
    }
    case Pending::PortOnly:
    {
        State = Pending::None;
        if (Rest.find(kPortWord) == std::string_view::npos)
            return;
        std::string replaced(Rest);
        ReplaceAll(replaced, kPortWord, " ");
        Buffer = std::move(replaced);
        Rest = Buffer;
        return;
    }
    case Pending::None:
        return;
    }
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

bool MTHostName::IsIPv4(std::string_view text) const
{
    if (text.empty())
        return false;
    for (int group = 0; group < 3; ++group)
        if (!IsAddressGroup(CutAt(text, Separator)))
            return false;
    return IsAddressGroup(text);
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
    return !IsNumber(label);
}

bool MTHostName::ParseFrom(std::string& text)
{
    MTHostCursor cursor(text, Delimiters);
    const bool found = ParseFrom(cursor);
    // The rest may be a view into `text` itself: copy it out before assigning.
    text = std::string(cursor.RestText());
    return found;
}

bool MTHostName::ParseFrom(MTHostCursor& text)
{
    text.Prepare();
    std::string_view rest = text.Rest;

    std::string_view host;
    while (!rest.empty() && host.empty())
    {
        std::string_view token;
        while (!rest.empty() && token.empty())
            token = CutAt(rest, text.IsDelimiter);
        while (!token.empty() && token.back() == '.')
            token.remove_suffix(1);
        if (IsHostName(token) || IsIPv4(token))
            host = token;
    }

    std::size_t blanks = 0;
    while (blanks < rest.size() && static_cast<Byte>(rest[blanks]) <= 32)
        ++blanks;
    rest.remove_prefix(blanks);
    text.Rest = rest;
    if (rest.empty())
        return false;

    // The port is the first non-empty token after the host, however many delimiters stand
    // between. When it is not a number the text keeps it, so that it can be the next host.
    std::string_view portToken;
    while (!rest.empty() && portToken.empty())
        portToken = CutAt(rest, text.IsDelimiter);
    std::int32_t port = 0;
    if (!TextToInt(portToken, port) || port == std::numeric_limits<std::int32_t>::min())
        return false;
    text.Rest = rest;
    // `host` already passed IsHostName or IsIPv4, which is all SetHost would check again.
    Host = LowerStr(host);
    SetPort(port < 0 ? -port : port);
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
    std::string line;
    line.reserve(Host.size() + 1 + static_cast<std::size_t>(end - digits));
    line.append(Host);
    line.push_back(PortSeparator);
    line.append(digits, end);
    return line;
}

std::string HostToString(const MTHostName& host)
{
    return host.HostToString();
}

} // namespace tollmarsh
