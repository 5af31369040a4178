// Writes the databases the service benchmark gives the checking service, so that its
// look-ups walk a tree of realistic depth and find data:
//   tollmarsh-bench write_mmdb --out FILE [--networks N]
// FILE maps 127.0.0.0/24 (the benchmark's proxies) and N more /24 networks spread over the
// IPv4 space to a country and a network, in both the nested and the flat layout.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Bench.h"
#include "support/MmdbWriter.h"

namespace
{

tollmarsh::test::MmdbValue Place(const char* country, std::uint32_t asn)
{
    using tollmarsh::test::MmdbValue;
    return MmdbValue::Map({
        {"country", MmdbValue::Map({{"iso_code", MmdbValue::Str(country)}})},
        {"country_code", MmdbValue::Str(country)},
        {"autonomous_system_number", MmdbValue::Num(asn)},
        {"autonomous_system_organization", MmdbValue::Str("Example Network " + std::to_string(asn))},
    });
}

} // namespace

TOLLMARSH_BENCH(write_mmdb)
{
    const bool sanity = tollmarsh::bench::IsSanity(args);
    const std::string out = sanity ? (std::filesystem::temp_directory_path() /
                                      ("tollmarsh-bench-" + std::to_string(getpid()) + ".mmdb"))
                                         .string()
                                   : tollmarsh::bench::Option(args, "--out", "");
    const int networks =
        sanity ? 100 : std::atoi(tollmarsh::bench::Option(args, "--networks", "50000").c_str());
    if (out.empty() || networks < 0 || networks > 56000)
    {
        std::fprintf(stderr, "write_mmdb: --out FILE [--networks 0..56000]\n");
        return 2;
    }
    static const char* const kCountries[] = {"DE", "NL", "FR", "US", "JP", "BR", "ZA", "IN"};
    tollmarsh::test::MmdbWriter db(6);
    db.Insert("127.0.0.0/24", Place("DE", 64500));
    // Spread over 1.0.0.0–126.255.255.0 and 128.0.0.0–223.255.255.0, no two the same.
    for (int i = 0; i < networks; ++i)
    {
        const unsigned spread = static_cast<unsigned>(i) * 277U % 56832U;
        unsigned first = 1 + spread / 256;
        if (first >= 127)
            ++first;
        db.Insert(std::to_string(first) + "." + std::to_string(spread % 256) + "." + std::to_string(i % 256) + ".0/24",
                  Place(kCountries[i % 8], 65000U + static_cast<std::uint32_t>(i)));
    }
    const std::string bytes = db.Bytes();
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file)
    {
        std::fprintf(stderr, "write_mmdb: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("write_mmdb: %s, %d networks, %zu bytes\n", out.c_str(), networks + 1, bytes.size());
    if (sanity)
        std::filesystem::remove(out);
    return 0;
}
