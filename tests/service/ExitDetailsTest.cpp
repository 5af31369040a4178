// What the service tells of a working proxy beyond its classes: the details block of the
// answer page, the databases that place an exit address, the country counters.
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "foundation/TextUtils.h"
#include "service/AnswerPage.h"
#include "service/GeoDatabase.h"
#include "service/Metrics.h"
#include "service/ServiceServer.h"
#include "service/ServiceSettings.h"
#include "support/LoopbackProxy.h"
#include "support/MmdbWriter.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using test::MmdbValue;
using namespace std::chrono_literals;

// Every class flag ShownFlags looks for.
constexpr std::uint8_t kAllFlags[] = {pfHttp, pfAnonymous, pfHighAnonymous, pfHttps, pfSocks4, pfSocks5};

// Finds which class markers a page shows, ignoring case by upper-casing both page and marker. A
// non-zero FindStr result counts as found.
std::uint8_t ShownFlags(const std::string& page)
{
    const std::string upper = UpperStr(page);
    std::uint8_t flags = 0;
    for (std::uint8_t flag : kAllFlags)
    {
        if (FindStr(upper, UpperStr(ClassMarker(flag))) != 0)
            flags |= flag;
    }
    return flags;
}

// Country code under country.iso_code, the nested layout the lookup must read.
MmdbValue Nested(const char* country)
{
    return MmdbValue::Map({{"country", MmdbValue::Map({{"iso_code", MmdbValue::Str(country)}})}});
}

// Country code as a top-level country_code, the flat layout.
MmdbValue Flat(const char* country)
{
    return MmdbValue::Map({{"country_code", MmdbValue::Str(country)}});
}

// An AS record: number and organization name.
MmdbValue Network(std::uint32_t number, const char* name)
{
    return MmdbValue::Map({{"autonomous_system_number", MmdbValue::Num(number)},
                           {"autonomous_system_organization", MmdbValue::Str(name)}});
}

TEST(GeoDatabaseTest, ReadsEveryLayoutFromIpv4AndIpv6Databases)
{
    test::TempDir dir;
    for (int version : {4, 6})
    {
        SCOPED_TRACE(version);
        test::MmdbWriter countries(version);
        countries.Insert("127.0.0.3/32", Nested("DE"));
        countries.Insert("127.0.1.0/24", Flat("NL"));
        test::MmdbWriter networks(version);
        networks.Insert("127.0.0.0/24", Network(64500, "Example Net"));
        // Only the version-6 tree holds the IPv6 network, so a version-4 lookup of 2001:db8::1
        // finds no country.
        if (version == 6)
            countries.Insert("2001:db8::/32", Flat("FR"));
        const auto geo = dir.Write("geo" + std::to_string(version), countries.Bytes());
        const auto asn = dir.Write("asn" + std::to_string(version), networks.Bytes());
        // Country database path first, AS database path second.
        const MTExitLookup both(geo.string(), asn.string());

        MTExitPlace place = both.Find("127.0.0.3");
        EXPECT_EQ(place.Country, "DE");
        EXPECT_EQ(place.Asn, 64500U);
        EXPECT_EQ(place.AsName, "Example Net");
        // An IPv4-mapped spelling is the IPv4 address.
        EXPECT_EQ(both.Find("::ffff:127.0.1.9").Country, "NL");
        place = both.Find("127.0.1.9");
        EXPECT_EQ(place.Country, "NL");
        EXPECT_FALSE(place.Asn);
        place = both.Find("127.0.2.1");
        EXPECT_TRUE(place.Country.empty() && !place.Asn && place.AsName.empty());
        EXPECT_EQ(both.Find("2001:db8::1").Country, version == 6 ? "FR" : "");
        EXPECT_TRUE(both.Find("not an address").Country.empty());

        // One file alone answers every field it has.
        const MTExitLookup networkOnly("", asn.string());
        EXPECT_TRUE(networkOnly.Enabled());
        EXPECT_EQ(networkOnly.Find("127.0.0.3").Asn, 64500U);
        EXPECT_TRUE(networkOnly.Find("127.0.0.3").Country.empty());
    }
    // No file at all leaves the lookup disabled.
    EXPECT_FALSE(MTExitLookup("", "").Enabled());
}

// Both a file that is not a database and a missing file make the constructor throw runtime_error,
// and the message must contain the path.
TEST(GeoDatabaseTest, UnreadableFileIsRefusedByName)
{
    test::TempDir dir;
    const auto junk = dir.Write("junk.mmdb", "not a database at all");
    for (const std::string& path : {junk.string(), dir.File("missing.mmdb").string()})
    {
        try
        {
            MTExitLookup lookup(path, "");
            ADD_FAILURE() << "opened " << path;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

// RenderDetails writes one line for each passed leg between kDetailsOpen and kDetailsClose, so the
// failed SOCKS 4 leg is left out. Each line has class, latency_ms and exit, then country, asn and
// as_name only when set. Values are percent-encoded: space %20, & %26, ':' %3A, other bytes byte
// by byte. HTTP with high anonymity is named EliteHTTP.
TEST(AnswerDetailsTest, OneLinePerPassedLegWithEncodedValues)
{
    MTCheckReport report;
    report.Flags = pfHttp | pfHighAnonymous | pfHttps;
    MTLegReport get{"GET", true, "", 12, "127.0.0.3"};
    get.Flags = pfHttp | pfHighAnonymous;
    get.Country = "DE";
    get.Asn = 64500;
    get.AsName = "Ex & Co: \xC3\xA9";
    MTLegReport connect{"CONNECT", true, "", 30, "::1"};
    connect.Flags = pfHttps;
    MTLegReport failed{"SOCKS 4", false, "refused", 5, ""};
    report.Legs = {get, connect, failed};
    EXPECT_EQ(RenderDetails(report), std::string(kDetailsOpen) +
                                         "leg class=EliteHTTP latency_ms=12 exit=127.0.0.3 country=DE asn=64500 "
                                         "as_name=Ex%20%26%20Co%3A%20%C3%A9\n"
                                         "leg class=HTTPS latency_ms=30 exit=%3A%3A1\n" +
                                         kDetailsClose);
    const std::string page = RenderAnswerPage(report);
    // The answer page carries the details block unchanged.
    EXPECT_NE(page.find(RenderDetails(report)), std::string::npos);
    // With no passed leg, the block is empty and has no open or close marker.
    report.Flags = 0;
    report.Legs = {failed};
    EXPECT_EQ(RenderDetails(report), "");
}

// Whatever a database holds, the details never show a class the check did not find.
TEST(AnswerDetailsTest, NoDetailValueReadsAsAMarker)
{
    // Puts each class marker into a SOCKS 4 leg's country, AS name or exit address: bare, inside
    // tags, upper-cased, or between newlines. The page must still show only SOCKS 4, and the
    // details must hold no ':' at all.
    for (std::uint8_t forged : kAllFlags)
    {
        const std::string marker = ClassMarker(forged);
        for (const std::string& text : {marker, "<p>" + marker + "</p>", UpperStr(marker), "x\n" + marker + "\n"})
        {
            for (int field = 0; field < 3; ++field)
            {
                SCOPED_TRACE(marker + " in field " + std::to_string(field));
                MTCheckReport report;
                report.Flags = pfSocks4;
                MTLegReport leg{"SOCKS 4", true, "", 7, "127.0.0.3"};
                leg.Flags = pfSocks4;
                (field == 0 ? leg.Country : field == 1 ? leg.AsName : leg.ExitAddress) = text;
                report.Legs = {leg};
                EXPECT_EQ(ShownFlags(RenderAnswerPage(report)), pfSocks4);
                EXPECT_EQ(RenderDetails(report).find(':'), std::string::npos);
            }
        }
    }
}

TEST(MetricsCountryTest, BusiestCountriesThenOtherAndUnknown)
{
    MTMetrics metrics;
    // Country i is counted i + 1 times: the ten busiest are the last ten.
    for (int i = 0; i < 15; ++i)
    {
        // Codes run from "ax" to "ox" and are shown upper-cased.
        const std::string code{static_cast<char>('a' + i), 'x'};
        for (int n = 0; n <= i; ++n)
            metrics.CountCountry(code);
    }
    metrics.CountCountry("");
    metrics.CountCountry("Brannoch\"} 1\nx");
    // The ten busiest, FX (6) to OX (15), get series of their own. AX to EX are summed into
    // "other": 1+2+3+4+5 = 15. The empty code and the code holding a quote, brace and newline both
    // count as "unknown" (2), and the latter's text never reaches the output.
    const std::string text = metrics.Render({});
    const std::string name = "tollmarsh_working_proxies_by_country_total";
    EXPECT_NE(text.find(name + "{country=\"OX\"} 15\n"), std::string::npos);
    EXPECT_NE(text.find(name + "{country=\"FX\"} 6\n"), std::string::npos);
    EXPECT_EQ(text.find(name + "{country=\"EX\"}"), std::string::npos);
    EXPECT_NE(text.find(name + "{country=\"other\"} 15\n"), std::string::npos);
    EXPECT_NE(text.find(name + "{country=\"unknown\"} 2\n"), std::string::npos);
    EXPECT_EQ(text.find("Brannoch"), std::string::npos);
}

// The running service, a real SOCKS 5 proxy that goes out from another address than it is
// reached at, and databases that place that address.
TEST(ServiceDetailsTest, WorkingProxyIsPlacedAtTheExitTheJudgeSaw)
{
    test::TempDir dir;
    test::MmdbWriter countries(6);
    countries.Insert("127.0.0.5/32", Flat("DE"));
    test::MmdbWriter networks(4);
    networks.Insert("127.0.0.0/29", Network(64500, "Brannoch: This is HTTP proxy"));
    test::LoopbackProxy socks(test::ProxyKind::Socks5, {"127.0.0.3", "127.0.0.5", true});

    MTServiceSettings settings;
    settings.Listen = "127.0.0.1:0";
    // The proxy is on loopback, which the connect-time guard refuses unless AllowPrivate is set.
    settings.AllowPrivate = true;
    settings.GeoIpDb = dir.Write("geo.mmdb", countries.Bytes()).string();
    settings.AsnDb = dir.Write("asn.mmdb", networks.Bytes()).string();
    MTService service(settings);
    // Run blocks, so it gets its own thread, which is joined after RequestDrain.
    std::thread runner([&] { service.Run(false); });
    httplib::Client client("127.0.0.1", service.HttpPort());
    client.set_read_timeout(20s);
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Waits up to 10 s, asking every 20 ms, until /readyz answers 200.
    while (std::chrono::steady_clock::now() < until)
    {
        if (const auto ready = client.Get("/readyz"); ready && ready->status == 200)
            break;
        std::this_thread::sleep_for(20ms);
    }
    const auto start = std::chrono::steady_clock::now();
    // The wall time around this one check bounds the latency the page reports.
    const auto answer = client.Get("/check/socks?proxy=127.0.0.3&port=" + std::to_string(socks.Port()) + "&timeout=5");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const auto metrics = client.Get("/metrics");
    service.RequestDrain();
    runner.join();

    ASSERT_TRUE(answer);
    // microsocks speaks SOCKS 5 only; the network's name is not taken for the HTTP class.
    EXPECT_EQ(ShownFlags(answer->body), pfSocks5);
    const auto open = answer->body.find(kDetailsOpen);
    ASSERT_NE(open, std::string::npos) << answer->body;
    const std::string prefix = std::string(kDetailsOpen) + "leg class=SOCKS5 latency_ms=";
    EXPECT_EQ(answer->body.compare(open, prefix.size(), prefix), 0) << answer->body;
    const std::string rest = " exit=127.0.0.5 country=DE asn=64500 as_name=Brannoch%3A%20This%20is%20HTTP%20proxy\n";
    const auto restAt = answer->body.find(rest);
    ASSERT_NE(restAt, std::string::npos) << answer->body;
    // The latency is the text between the prefix and the rest, and it must lie between 0 and the
    // measured wall time.
    const long long latency = std::stoll(answer->body.substr(open + prefix.size(), restAt - open - prefix.size()));
    EXPECT_GE(latency, 0);
    EXPECT_LE(latency, took.count());
    ASSERT_TRUE(metrics);
    // A working proxy placed in DE adds one to that country's counter.
    EXPECT_NE(metrics->body.find("tollmarsh_working_proxies_by_country_total{country=\"DE\"} 1\n"),
              std::string::npos);
}

} // namespace
} // namespace tollmarsh
