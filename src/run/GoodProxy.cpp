/*
 * Builds, filters, orders and writes the records of good proxies. MakeGoodProxy turns a tested
 * line, its class tag and the service's details into an MTGoodProxy. FilterGoodProxies drops rows
 * by country and latency. SortGoodProxies orders rows by collated line, keeps the fastest of equal
 * lines and may then reorder by latency. RenderGoodProxies writes plain lines, CSV with a header,
 * or a JSON array with the columns of GoodProxyFields, and OutputFormatForFile picks that format
 * from a file suffix.
 */
#include "run/GoodProxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <ctime>
#include <numeric>

#include "foundation/AsciiText.h"
#include "net/ProxyDetails.h"
#include "platform/Collation.h"

namespace tollmarsh
{

namespace
{

// The 16 bytes of a numeric address (IPv4 as IPv4-mapped IPv6); none for anything else.
std::optional<std::array<unsigned char, 16>> NumericAddress(const std::string& text)
{
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data() + 12) == 1)
    {
        bytes[10] = 0xFF;
        bytes[11] = 0xFF;
        return bytes;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1)
        return bytes;
    return std::nullopt;
}

std::string HostOf(const std::string& proxy)
{
    return proxy.substr(0, proxy.find(':'));
}

std::string PortOf(const std::string& proxy)
{
    const auto colon = proxy.find(':');
    return colon == std::string::npos ? std::string() : proxy.substr(colon + 1);
}

std::string Rfc3339(std::int64_t seconds)
{
    const auto t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // gmtime_r converts to UTC, e.g. 0 gives "1970-01-01T00:00:00Z".
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The next UTF-8 sequence at `i` is valid: its length, else 0.
std::size_t Utf8Length(std::string_view text, std::size_t i)
{
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (b < 0x80)
        return 1;
    // Lead bytes 0xC0, 0xC1 and 0xF5 and above leave the length at 0, so they are rejected.
    if (b >= 0xC2 && b <= 0xDF)
        length = 2;
    else if (b >= 0xE0 && b <= 0xEF)
        length = 3;
    else if (b >= 0xF0 && b <= 0xF4)
        length = 4;
    if (length == 0 || i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k)
    {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 0;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    // These second-byte limits reject overlong forms after E0 and F0, surrogates after ED, and
    // values above U+10FFFF after F4. Example: "\xC3\xA9" gives 2.
    if ((b == 0xE0 && second < 0xA0) || (b == 0xED && second >= 0xA0) || (b == 0xF0 && second < 0x90) ||
        (b == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

// A JSON string; bytes that are not UTF-8 (a source's own code page) become U+FFFD.
std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();)
    {
        const char c = text[i];
        const std::size_t length = Utf8Length(text, i);
        if (length == 0)
        {
            // Each invalid byte becomes its own U+FFFD, and the scan resumes at the next byte.
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (length > 1)
        {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        ++i;
        AppendJsonEscaped(out, c);
    }
    out += '"';
    return out;
}

std::string CsvField(const std::string& text)
{
    // Quotes only when needed, doubling inner quotes: a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::int64_t LatencyKey(const MTGoodProxy& row)
{
    // A row with no latency sorts after every measured one.
    return row.LatencyMs ? *row.LatencyMs : INT64_MAX;
}

} // namespace

MTOutputFormat OutputFormatForFile(std::string_view name)
{
    // Only the name is lowered, so the suffixes must be written in lower case; "LIST.JSON" gives
    // Json.
    const auto endsWith = [name](std::string_view suffix) {
        if (name.size() < suffix.size())
            return false;
        const std::string_view end = name.substr(name.size() - suffix.size());
        return std::equal(end.begin(), end.end(), suffix.begin(),
                          [](char a, char b) { return AsciiLower(a) == b; });
    };
    if (endsWith(".json"))
        return MTOutputFormat::Json;
    if (endsWith(".csv"))
        return MTOutputFormat::Csv;
    return MTOutputFormat::Lines;
}

MTGoodProxy MakeGoodProxy(const std::string& proxy, const std::string& tag, const MTLegDetails* leg,
                          std::int64_t checkedAt)
{
    MTGoodProxy row;
    row.Line = proxy + tag;
    row.Proxy = proxy;
    // "@EliteHTTPS" becomes "EliteHTTPS"; a tag without '@' stays as it is.
    row.Class = !tag.empty() && tag[0] == '@' ? tag.substr(1) : tag;
    row.CheckedAt = checkedAt;
    if (leg != nullptr)
    {
        row.LatencyMs = leg->LatencyMs;
        row.ExitAddress = leg->ExitAddress;
        row.Country = leg->Country;
        row.Asn = leg->Asn;
        row.AsName = leg->AsName;
    }
    return row;
}

void FilterGoodProxies(std::vector<MTGoodProxy>& rows, const std::vector<std::string>& countries,
                       std::optional<std::int64_t> maxLatencyMs)
{
    const auto rejected = [&](const MTGoodProxy& row) {
        // An empty country list keeps every row; with a list, rows without a country go. With a
        // maximum, rows without a latency go, and a latency equal to the maximum stays.
        if (!countries.empty() &&
            (row.Country.empty() || std::find(countries.begin(), countries.end(), row.Country) == countries.end()))
            return true;
        return maxLatencyMs && (!row.LatencyMs || *row.LatencyMs > *maxLatencyMs);
    };
    rows.erase(std::remove_if(rows.begin(), rows.end(), rejected), rows.end());
}

void SortGoodProxies(std::vector<MTGoodProxy>& rows, bool byLatency)
{
    // Sort keys are computed once per row, not for every comparison.
    const MTCollation collation;
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const MTGoodProxy& row : rows)
        keys.push_back(collation.SortKey(row.Line));
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Equal lines end up next to each other, fastest first, the earlier of equally fast ones
    // first: the first of each run is the one kept.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (keys[a] != keys[b])
            return keys[a] < keys[b];
        return LatencyKey(rows[a]) < LatencyKey(rows[b]);
    });
    // unique keeps the first of each equal-key run. Example: A 200 ms, A 80 ms, B sort to A 80, A
    // 200, B, leaving A 80 and B.
    order.erase(std::unique(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] == keys[b]; }),
                order.end());
    if (byLatency)
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return LatencyKey(rows[a]) < LatencyKey(rows[b]); });
    std::vector<MTGoodProxy> sorted;
    sorted.reserve(order.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(rows[i]));
    rows.swap(sorted);
}

bool ExitDiffers(const MTGoodProxy& row)
{
    const auto entry = NumericAddress(HostOf(row.Proxy));
    const auto exit = NumericAddress(row.ExitAddress);
    // Host names and unparsable text give false; only two numeric addresses that differ give true.
    return entry && exit && *entry != *exit;
}

const std::vector<std::string_view>& GoodProxyFields()
{
    static const std::vector<std::string_view> fields = {
        "proxy",        "host",    "port", "type",    "class",     "latency_ms",
        "exit_address", "exit_differs", "country", "asn", "as_name", "checked_at",
    };
    return fields;
}

std::vector<std::string> RenderGoodProxies(const std::vector<MTGoodProxy>& rows, MTOutputFormat format,
                                           const std::string& typeName)
{
    std::vector<std::string> lines;
    // Two extra places for a CSV header or the JSON brackets.
    lines.reserve(rows.size() + 2);
    if (format == MTOutputFormat::Lines)
    {
        for (const MTGoodProxy& row : rows)
            lines.push_back(row.Line);
        return lines;
    }
    const std::vector<std::string_view>& names = GoodProxyFields();
    if (format == MTOutputFormat::Csv)
    {
        std::string header;
        for (std::size_t i = 0; i < names.size(); ++i)
            header.append(i == 0 ? "" : ",").append(names[i]);
        lines.push_back(header);
    }
    else
        lines.emplace_back("[");
    for (std::size_t r = 0; r < rows.size(); ++r)
    {
        const MTGoodProxy& row = rows[r];
        const std::string port = PortOf(row.Proxy);
        const std::string latency = row.LatencyMs ? std::to_string(*row.LatencyMs) : std::string();
        const std::string asn = row.Asn ? std::to_string(*row.Asn) : std::string();
        const bool differs = ExitDiffers(row);
        std::string out;
        if (format == MTOutputFormat::Csv)
        {
            const char* separator = "";
            for (const std::string& field :
                 {row.Proxy, HostOf(row.Proxy), port, typeName, row.Class, latency, row.ExitAddress,
                  std::string(differs ? "true" : "false"), row.Country, asn, row.AsName, Rfc3339(row.CheckedAt)})
            {
                out.append(separator).append(CsvField(field));
                separator = ",";
            }
        }
        else
        {
            // Up to five digits cannot overflow stoi; such a port is written as a JSON number,
            // "08080" as 8080, and any other port as a string.
            const bool numericPort = !port.empty() && port.size() <= 5 &&
                                     port.find_first_not_of("0123456789") == std::string::npos;
            out = "{\"proxy\":" + JsonString(row.Proxy) + ",\"host\":" + JsonString(HostOf(row.Proxy)) +
                  ",\"port\":" + (numericPort ? std::to_string(std::stoi(port)) : JsonString(port)) +
                  ",\"type\":" + JsonString(typeName) + ",\"class\":" + JsonString(row.Class) +
                  ",\"latency_ms\":" + (latency.empty() ? "null" : latency) +
                  ",\"exit_address\":" + JsonString(row.ExitAddress) +
                  ",\"exit_differs\":" + (differs ? "true" : "false") + ",\"country\":" + JsonString(row.Country) +
                  ",\"asn\":" + (asn.empty() ? "null" : asn) + ",\"as_name\":" + JsonString(row.AsName) +
                  ",\"checked_at\":" + JsonString(Rfc3339(row.CheckedAt)) + "}";
            // A comma after each object but the last keeps the array valid JSON.
            if (r + 1 < rows.size())
                out += ',';
        }
        lines.push_back(std::move(out));
    }
    if (format == MTOutputFormat::Json)
        lines.emplace_back("]");
    return lines;
}

} // namespace tollmarsh
