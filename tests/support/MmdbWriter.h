#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tollmarsh::test
{

/// A value of a MaxMind DB data section: a text, an unsigned number or a map of them.
struct MmdbValue
{
    enum class Kind
    {
        Text,
        Number,
        Map,
    };
    Kind Type = Kind::Text;
    std::string String;
    std::uint32_t Unsigned = 0;
    std::vector<std::pair<std::string, MmdbValue>> Entries;

    static MmdbValue Str(std::string text);
    static MmdbValue Num(std::uint32_t number);
    static MmdbValue Map(std::vector<std::pair<std::string, MmdbValue>> entries);
};

/// Writes small databases in the published MaxMind DB format (version 2.0, 24-bit records),
/// so that tests place loopback addresses in chosen countries and networks. Networks must not
/// overlap.
///
/// Example:
///     MmdbWriter db(6);
///     db.Insert("127.0.0.3/32", MmdbValue::Map({{"country_code", MmdbValue::Str("DE")}}));
///     WriteFileBytes(path, db.Bytes());
class MmdbWriter
{
public:
    /// A database of IPv4 (`ipVersion` 4) or IPv6 addresses (6; IPv4 networks go under ::/96).
    explicit MmdbWriter(int ipVersion = 6, std::string databaseType = "Tollmarsh-Test");
    /// Maps the network "ADDR/LEN" (IPv4, or IPv6 in a version-6 database) to `data`. Throws
    /// std::invalid_argument for a network it cannot read.
    void Insert(const std::string& network, const MmdbValue& data);
    /// The database file's bytes.
    std::string Bytes() const;

private:
    struct Record
    {
        enum class Kind
        {
            Empty,
            Node,
            Data,
        };
        Kind Type = Kind::Empty;
        std::uint32_t Value = 0;
    };
    int IpVersion;
    std::string DatabaseType;
    std::vector<std::pair<Record, Record>> Nodes;
    std::string Data;
};

} // namespace tollmarsh::test
