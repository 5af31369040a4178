// What placing an exit costs the checking service per passed leg: looking the address up in
// both databases and writing the details line, against rendering the same answer page alone.
//   tollmarsh-bench exit_lookup --db FILE [--legs N]
// FILE is a database as write_mmdb makes it. Prints the microseconds per leg of each and the
// difference, which the service benchmark sets against the service's CPU time per check.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Bench.h"
#include "service/AnswerPage.h"
#include "service/GeoDatabase.h"
#include "support/MmdbWriter.h"

namespace
{

// Microseconds per leg of rendering a one-leg answer page, with the exit placed when `lookup`.
double PerLeg(const tollmarsh::MTExitLookup* lookup, int legs, std::size_t& sink)
{
    using namespace tollmarsh;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < legs; ++i)
    {
        MTCheckReport report;
        report.Flags = pfSocks5;
        MTLegReport leg{"SOCKS 5", true, "", 12, i % 2 ? "127.0.0.3" : "1.0.0.9"};
        leg.Flags = pfSocks5;
        if (lookup != nullptr)
        {
            MTExitPlace place = lookup->Find(leg.ExitAddress);
            leg.Country = std::move(place.Country);
            leg.Asn = place.Asn;
            leg.AsName = std::move(place.AsName);
        }
        report.Legs.push_back(std::move(leg));
        sink += RenderAnswerPage(report).size();
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / legs;
}

} // namespace

TOLLMARSH_BENCH(exit_lookup)
{
    const bool sanity = tollmarsh::bench::IsSanity(args);
    std::string db = tollmarsh::bench::Option(args, "--db", "");
    const int legs = sanity ? 1000 : std::atoi(tollmarsh::bench::Option(args, "--legs", "200000").c_str());
    if (sanity)
    {
        db = (std::filesystem::temp_directory_path() / ("tollmarsh-bench-" + std::to_string(getpid()) + ".mmdb")).string();
        tollmarsh::test::MmdbWriter writer(6);
        writer.Insert("127.0.0.0/24", tollmarsh::test::MmdbValue::Map(
                                          {{"country_code", tollmarsh::test::MmdbValue::Str("DE")}}));
        const std::string bytes = writer.Bytes();
        std::ofstream(db, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (db.empty() || legs < 1)
    {
        std::fprintf(stderr, "exit_lookup: --db FILE [--legs N]\n");
        return 2;
    }
    int status = 0;
    try
    {
        const tollmarsh::MTExitLookup lookup(db, db);
        std::size_t sink = 0;
        // Alternated, best of three each.
        double plain = 1e9;
        double placed = 1e9;
        for (int round = 0; round < 3; ++round)
        {
            plain = std::min(plain, PerLeg(nullptr, legs, sink));
            placed = std::min(placed, PerLeg(&lookup, legs, sink));
        }
        std::printf("exit_lookup page_us=%.3f placed_page_us=%.3f added_us=%.3f (%zu bytes)\n", plain, placed,
                    placed - plain, sink);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "exit_lookup: %s\n", e.what());
        status = 1;
    }
    if (sanity)
        std::filesystem::remove(db);
    return status;
}
