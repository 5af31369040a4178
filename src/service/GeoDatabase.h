#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tollmarsh
{

struct MTIpAddress;

/// What the operator's databases say about one address. Empty texts and an unset number when
/// they say nothing.
struct MTExitPlace
{
    /// ISO 3166 code as the database spells it ("DE"); empty when unknown.
    std::string Country;
    /// Autonomous system number; unset when unknown.
    std::optional<std::uint32_t> Asn;
    /// The network's name, UTF-8 as the database holds it; empty when unknown.
    std::string AsName;
};

/// One read-only database file in the MaxMind DB format (any layout). Opened once at start,
/// mapped into memory; look-ups never touch the file system or the network and may run on any
/// thread at once.
class MTGeoDatabase
{
public:
    /// Opens `path`; throws std::runtime_error naming the file and the reason when it is not
    /// a readable database.
    explicit MTGeoDatabase(const std::string& path);
    ~MTGeoDatabase();
    MTGeoDatabase(const MTGeoDatabase&) = delete;
    MTGeoDatabase& operator=(const MTGeoDatabase&) = delete;

    /// Adds to `place` what this database knows of `address` and `place` does not hold yet:
    /// the country from `country.iso_code` (GeoLite2 / GeoIP2 layout) or `country_code` (flat
    /// layout), the network from `autonomous_system_number` and
    /// `autonomous_system_organization`. An address the database does not cover adds nothing.
    void Fill(const MTIpAddress& address, MTExitPlace& place) const;

private:
    struct Impl;
    std::unique_ptr<Impl> Self;
};

/// The country database (`--geoip-db`) and the network database (`--asn-db`), each optional.
/// Each is asked for every field, the country database first, so one file holding both is
/// enough.
class MTExitLookup
{
public:
    /// Opens the files that are named (empty: none); throws as MTGeoDatabase does.
    MTExitLookup(const std::string& countryDb, const std::string& asnDb);
    ~MTExitLookup();
    MTExitLookup(const MTExitLookup&) = delete;
    MTExitLookup& operator=(const MTExitLookup&) = delete;

    /// Whether any database is open.
    bool Enabled() const { return Country || Network; }
    /// What the databases say of the numeric address `text` (IPv4-mapped and similar IPv6
    /// forms are looked up as the IPv4 address they carry); nothing for a text that is not an
    /// address.
    MTExitPlace Find(const std::string& text) const;

private:
    std::unique_ptr<MTGeoDatabase> Country;
    std::unique_ptr<MTGeoDatabase> Network;
};

} // namespace tollmarsh
