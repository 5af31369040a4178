/*
 * Looks up addresses in MaxMind DB files through libmaxminddb: MTExitLookup parses and unwraps the
 * text address, then asks the country database and the network database in turn to fill one
 * MTExitPlace. Fill sets only fields still unset, so the first database that knows a field wins.
 * Helpers read a value by key path and convert it to text or a 32-bit number.
 */
#include "service/GeoDatabase.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

#include <maxminddb.h>

#include "service/AddressGuard.h"

namespace tollmarsh
{

namespace
{

// A value at `path` (null-terminated list of keys) of the entry, or none.
bool Value(MMDB_entry_s& entry, MMDB_entry_data_s& data, const char* const* path)
{
    // A failed look-up and a path found without data both count as absent, so the caller can try
    // another layout.
    return MMDB_aget_value(&entry, &data, path) == MMDB_SUCCESS && data.has_data;
}

std::string Text(const MMDB_entry_data_s& data)
{
    // A value of another type gives empty text, which leaves the field unknown so a later database
    // may still fill it.
    if (data.type != MMDB_DATA_TYPE_UTF8_STRING)
        return std::string();
    return std::string(data.utf8_string, data.data_size);
}

std::optional<std::uint32_t> Number(const MMDB_entry_data_s& data)
{
    switch (data.type)
    {
    case MMDB_DATA_TYPE_UINT16:
        return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
        return data.uint32;
    case MMDB_DATA_TYPE_INT32:
        // Negative values and 64-bit values above UINT32_MAX give no number rather than a
        // truncated one.
        if (data.int32 >= 0)
            return static_cast<std::uint32_t>(data.int32);
        break;
    case MMDB_DATA_TYPE_UINT64:
        if (data.uint64 <= UINT32_MAX)
            return static_cast<std::uint32_t>(data.uint64);
        break;
    default:
        break;
    }
    return std::nullopt;
}

} // namespace

struct MTGeoDatabase::Impl
{
    MMDB_s Db{};
};

MTGeoDatabase::MTGeoDatabase(const std::string& path) : Self(std::make_unique<Impl>())
{
    const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &Self->Db);
    if (rc != MMDB_SUCCESS)
    {
        std::string why = MMDB_strerror(rc);
        if (rc == MMDB_IO_ERROR)
            why += std::string(" (") + std::strerror(errno) + ")";
        throw std::runtime_error("cannot open the database '" + path + "': " + why);
    }
}

MTGeoDatabase::~MTGeoDatabase()
{
    MMDB_close(&Self->Db);
}

void MTGeoDatabase::Fill(const MTIpAddress& address, MTExitPlace& place) const
{
    sockaddr_storage storage{};
    if (address.V6)
    {
        // A database of IPv4 addresses only has nothing to say of an IPv6 one.
        if (Self->Db.metadata.ip_version != 6)
            return;
        // The storage is zero-initialised, so only the family and the address bytes are set; the
        // port stays zero.
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, address.Bytes.data(), 16);
    }
    else
    {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, address.Bytes.data(), 4);
    }
    int error = MMDB_SUCCESS;
    MMDB_lookup_result_s found =
        MMDB_lookup_sockaddr(&Self->Db, reinterpret_cast<const sockaddr*>(&storage), &error);
    // A lookup error and an address the database does not cover are treated alike: nothing is
    // added.
    if (error != MMDB_SUCCESS || !found.found_entry)
        return;
    MMDB_entry_data_s data{};
    // Each field is read only while still unset, so the database asked first by Find takes
    // precedence.
    if (place.Country.empty())
    {
        static const char* const nested[] = {"country", "iso_code", nullptr};
        static const char* const flat[] = {"country_code", nullptr};
        if (Value(found.entry, data, nested) || Value(found.entry, data, flat))
            place.Country = Text(data);
    }
    if (!place.Asn)
    {
        static const char* const number[] = {"autonomous_system_number", nullptr};
        if (Value(found.entry, data, number))
            place.Asn = Number(data);
    }
    if (place.AsName.empty())
    {
        static const char* const name[] = {"autonomous_system_organization", nullptr};
        if (Value(found.entry, data, name))
            place.AsName = Text(data);
    }
}

MTExitLookup::MTExitLookup(const std::string& countryDb, const std::string& asnDb)
{
    if (!countryDb.empty())
        Country = std::make_unique<MTGeoDatabase>(countryDb);
    if (!asnDb.empty())
        Network = std::make_unique<MTGeoDatabase>(asnDb);
}

MTExitLookup::~MTExitLookup() = default;

MTExitPlace MTExitLookup::Find(const std::string& text) const
{
    MTExitPlace place;
    const std::optional<MTIpAddress> parsed = ParseIpAddress(text);
    // Text that is not an address, or no open database, gives an empty place without any lookup.
    if (!parsed || !Enabled())
        return place;
    // Unwrapping lets IPv4-mapped forms reach an IPv4-only database, which Fill skips for IPv6
    // addresses.
    const MTIpAddress address = UnwrapIpAddress(*parsed);
    if (Country)
        Country->Fill(address, place);
    if (Network)
        Network->Fill(address, place);
    return place;
}

} // namespace tollmarsh
