/*
 * Builds a MaxMind DB file in memory for tests: Insert parses a network, encodes its value into
 * the data section and walks or grows a binary tree bit by bit; Bytes then writes the tree as
 * 24-bit records, the separator, the data and a metadata map. Values are encoded with the format's
 * control bytes (type in the top three bits, size in the lower five, with longer sizes in
 * following bytes). Data offsets are fixed at insert time, relative to the data section's start,
 * and every insert encodes its value anew.
 */
#include "support/MmdbWriter.h"

#include <arpa/inet.h>
#include <stdexcept>

namespace tollmarsh::test
{

namespace
{

// Type numbers of the format; those above 7 are written as "extended".
constexpr int kUtf8 = 2;
constexpr int kUint16 = 5;
constexpr int kUint32 = 6;
constexpr int kMap = 7;
constexpr int kUint64 = 9;
constexpr int kArray = 11;

// Writes a control byte for `type` and `size`. Sizes below 29 fit in the byte; larger ones use
// markers 29, 30 or 31 followed by 1, 2 or 3 bytes of the size minus 29, 285 or 65821. Example:
// size 300 gives marker 30 and bytes 0x00 0x0F (300 - 285 = 15).
void Control(std::string& out, int type, std::size_t size)
{
    unsigned sizeBits = 0;
    std::string extra;
    if (size < 29)
        sizeBits = static_cast<unsigned>(size);
    else if (size < 285)
    {
        sizeBits = 29;
        extra += static_cast<char>(size - 29);
    }
    else if (size < 65821)
    {
        sizeBits = 30;
        const std::size_t v = size - 285;
        extra += static_cast<char>(v >> 8);
        extra += static_cast<char>(v & 0xFF);
    }
    else
    {
        sizeBits = 31;
        const std::size_t v = size - 65821;
        extra += static_cast<char>(v >> 16);
        extra += static_cast<char>((v >> 8) & 0xFF);
        extra += static_cast<char>(v & 0xFF);
    }
    if (type <= 7)
        out += static_cast<char>((type << 5) | static_cast<int>(sizeBits));
    else
    {
        // Extended types put 0 in the top bits and add a byte holding type - 7, e.g. 4 for kArray
        // (11); the size bytes follow that byte.
        out += static_cast<char>(sizeBits);
        out += static_cast<char>(type - 7);
    }
    out += extra;
}

void Text(std::string& out, const std::string& text)
{
    Control(out, kUtf8, text.size());
    out += text;
}

void Unsigned(std::string& out, int type, std::uint64_t value)
{
    std::string bytes;
    // Big-endian with leading zero bytes dropped: 2 becomes one byte, and 0 becomes zero bytes
    // (size 0).
    for (; value != 0; value >>= 8)
        bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
    Control(out, type, bytes.size());
    out += bytes;
}

void Encode(std::string& out, const MmdbValue& value)
{
    switch (value.Type)
    {
    case MmdbValue::Kind::Text:
        Text(out, value.String);
        break;
    case MmdbValue::Kind::Number:
        Unsigned(out, kUint32, value.Unsigned);
        break;
    case MmdbValue::Kind::Map:
        Control(out, kMap, value.Entries.size());
        for (const auto& [key, entry] : value.Entries)
        {
            Text(out, key);
            Encode(out, entry);
        }
        break;
    }
}

} // namespace

MmdbValue MmdbValue::Str(std::string text)
{
    MmdbValue v;
    v.String = std::move(text);
    return v;
}

MmdbValue MmdbValue::Num(std::uint32_t number)
{
    MmdbValue v;
    v.Type = Kind::Number;
    v.Unsigned = number;
    return v;
}

MmdbValue MmdbValue::Map(std::vector<std::pair<std::string, MmdbValue>> entries)
{
    MmdbValue v;
    v.Type = Kind::Map;
    v.Entries = std::move(entries);
    return v;
}

MmdbWriter::MmdbWriter(int ipVersion, std::string databaseType)
    : IpVersion(ipVersion), DatabaseType(std::move(databaseType)), Nodes(1)
{}

void MmdbWriter::Insert(const std::string& network, const MmdbValue& data)
{
    const auto slash = network.find('/');
    if (slash == std::string::npos)
        throw std::invalid_argument("no prefix length in " + network);
    const std::string address = network.substr(0, slash);
    const int length = std::stoi(network.substr(slash + 1));
    unsigned char bytes[16] = {};
    int bits = 0;
    if (inet_pton(AF_INET, address.c_str(), bytes + (IpVersion == 6 ? 12 : 0)) == 1)
        bits = IpVersion == 6 ? 96 + length : length;
    else if (IpVersion == 6 && inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        bits = length;
    else
        throw std::invalid_argument("not a network of this database: " + network);
    // A prefix of 0 is rejected, so at least one bit is always walked.
    if (length < 1 || bits > (IpVersion == 6 ? 128 : 32))
        throw std::invalid_argument("bad prefix length in " + network);

    // Recorded before encoding, so the offset points at where this value starts in Data.
    const auto offset = static_cast<std::uint32_t>(Data.size());
    Encode(Data, data);
    std::size_t node = 0;
    for (int i = 0; i < bits; ++i)
    {
        // Bits are taken most significant first, bit 0 choosing the left record.
        const int bit = (bytes[i / 8] >> (7 - i % 8)) & 1;
        Record& record = bit == 0 ? Nodes[node].first : Nodes[node].second;
        if (i == bits - 1)
        {
            record = {Record::Kind::Data, offset};
            break;
        }
        if (record.Type != Record::Kind::Node)
        {
            if (record.Type == Record::Kind::Data)
                throw std::invalid_argument("overlapping network " + network);
            record = {Record::Kind::Node, static_cast<std::uint32_t>(Nodes.size())};
            Nodes.emplace_back();
        }
        // Read again through Nodes because emplace_back may have reallocated and left `record`
        // dangling.
        node = (bit == 0 ? Nodes[node].first : Nodes[node].second).Value;
    }
}

std::string MmdbWriter::Bytes() const
{
    const auto count = static_cast<std::uint32_t>(Nodes.size());
    const auto value = [count](const Record& r) -> std::uint32_t {
        switch (r.Type)
        {
        case Record::Kind::Node:
            return r.Value;
        case Record::Kind::Data:
            // Data pointers are node count + 16 (the separator's length) + the data offset; an
            // empty record holds the node count itself, meaning no data.
            return count + 16 + r.Value;
        case Record::Kind::Empty:
            break;
        }
        return count;
    };
    std::string out;
    for (const auto& [left, right] : Nodes)
    {
        // Each node is two 24-bit big-endian records, six bytes.
        for (const std::uint32_t v : {value(left), value(right)})
        {
            out += static_cast<char>((v >> 16) & 0xFF);
            out += static_cast<char>((v >> 8) & 0xFF);
            out += static_cast<char>(v & 0xFF);
        }
    }
    out.append(16, '\0');
    out += Data;
    // The metadata start marker the format defines; readers look for it to find the map that
    // follows.
    out += "\xAB\xCD\xEFMaxMind.com";
    // Nine must equal the number of key/value pairs written below.
    Control(out, kMap, 9);
    Text(out, "binary_format_major_version");
    Unsigned(out, kUint16, 2);
    Text(out, "binary_format_minor_version");
    Unsigned(out, kUint16, 0);
    Text(out, "build_epoch");
    Unsigned(out, kUint64, 1700000000);
    Text(out, "database_type");
    Text(out, DatabaseType);
    Text(out, "description");
    Control(out, kMap, 1);
    Text(out, "en");
    Text(out, "test database");
    Text(out, "ip_version");
    Unsigned(out, kUint16, static_cast<std::uint64_t>(IpVersion));
    Text(out, "languages");
    Control(out, kArray, 1);
    Text(out, "en");
    Text(out, "node_count");
    Unsigned(out, kUint32, count);
    Text(out, "record_size");
    Unsigned(out, kUint16, 24);
    return out;
}

} // namespace tollmarsh::test
