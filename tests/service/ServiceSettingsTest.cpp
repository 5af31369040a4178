/*
 * Tests ParseServiceSettings, which turns a list of arguments into an MTServiceSettingsParse whose
 * Error is empty on success, and DeriveConnectionLimits, which fits the connection and per-client
 * limits to a file-descriptor limit. Options are taken both as "--name value" and "--name=value".
 * Repeatable options collect into vectors in the order given. A --config file is read as "name =
 * value" lines, and a value set on the command line wins over the file's. Refusals are mostly
 * checked only as a non-empty Error; the one for a news value is compared word for word.
 */
#include "service/ServiceSettings.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

TEST(ServiceSettingsTest, DefaultsAndEveryOption)
{
    // An empty argument list must parse cleanly and yield every default.
    const MTServiceSettingsParse defaults = ParseServiceSettings({});
    ASSERT_EQ(defaults.Error, "");
    EXPECT_EQ(defaults.Settings.Listen, "127.0.0.1:8460");
    EXPECT_EQ(defaults.Settings.PublicUrl, "");
    EXPECT_FALSE(defaults.Settings.AllowPrivate);

    // Mixes both option forms on purpose, and repeats --own-address once in each form.
    const MTServiceSettingsParse p = ParseServiceSettings({"--listen",
                                                           "127.0.0.4:9000",
                                                           "--public-url=http://checker.example.org/",
                                                           "--egress",
                                                           "127.0.0.2",
                                                           "--own-address",
                                                           "198.51.100.7",
                                                           "--own-address=2001:db8::7",
                                                           "--smtp-listen",
                                                           "[::1]:2525",
                                                           "--allow-private",
                                                           "--max-inflight",
                                                           "4096",
                                                           "--max-per-client=8",
                                                           "--max-per-target",
                                                           "3",
                                                           "--max-threads-proposal",
                                                           "0",
                                                           "--threads=3",
                                                           "--news",
                                                           "about:<b>Hi</b>",
                                                           "--header-timeout",
                                                           "2",
                                                           "--peer-url",
                                                           "http://b.example.org"});
    ASSERT_EQ(p.Error, "");
    const MTServiceSettings& s = p.Settings;
    EXPECT_EQ(s.Listen, "127.0.0.4:9000");
    // The trailing slash of the public URL is dropped when it is stored.
    EXPECT_EQ(s.PublicUrl, "http://checker.example.org");
    EXPECT_EQ(s.Egress, "127.0.0.2");
    // Both repeats of --own-address are kept, in the order given, whichever form each used.
    EXPECT_EQ(s.OwnAddresses, (std::vector<std::string>{"198.51.100.7", "2001:db8::7"}));
    EXPECT_EQ(s.SmtpListen, "[::1]:2525");
    EXPECT_TRUE(s.AllowPrivate);
    EXPECT_EQ(s.MaxInflight, 4096);
    EXPECT_EQ(s.MaxPerClient, 8);
    EXPECT_EQ(s.MaxPerTarget, 3);
    // Zero is accepted for the proposal, unlike --max-inflight, where zero is refused below.
    EXPECT_EQ(s.MaxThreadsProposal, 0);
    EXPECT_EQ(s.Threads, 3);
    // The HTML after about: is kept as given, markup included.
    EXPECT_EQ(s.News, "about:<b>Hi</b>");
    EXPECT_EQ(s.HeaderTimeoutSeconds, 2);
    EXPECT_EQ(s.PeerUrls, (std::vector<std::string>{"http://b.example.org"}));

    // A second set of options, so each group stays short; none of these options is repeated here.
    const MTServiceSettingsParse limits = ParseServiceSettings({"--max-per-proxy",
                                                                "2",
                                                                "--max-connections",
                                                                "0",
                                                                "--max-connections-per-client",
                                                                "9",
                                                                "--fail-rate",
                                                                "0",
                                                                "--fail-burst",
                                                                "5",
                                                                "--dns-server",
                                                                "127.0.0.1:5353,[::1]:53",
                                                                "--metrics-listen",
                                                                "127.0.0.1:9460",
                                                                "--judge-listen",
                                                                "0.0.0.0:8461",
                                                                "--idle-timeout",
                                                                "3",
                                                                "--public-url",
                                                                "http://x.example.org"});
    ASSERT_EQ(limits.Error, "");
    EXPECT_EQ(limits.Settings.MaxPerProxy, 2);
    // Zero is accepted here; the connection-limit cases below show zero being replaced by a
    // derived limit.
    EXPECT_EQ(limits.Settings.MaxConnections, 0);
    EXPECT_EQ(limits.Settings.MaxConnectionsPerClient, 9);
    EXPECT_EQ(limits.Settings.FailRate, 0);
    EXPECT_EQ(limits.Settings.FailBurst, 5);
    // The DNS server list is kept as one comma-separated string, not split.
    EXPECT_EQ(limits.Settings.DnsServers, "127.0.0.1:5353,[::1]:53");
    EXPECT_EQ(limits.Settings.MetricsListen, "127.0.0.1:9460");
    EXPECT_EQ(limits.Settings.JudgeListen, "0.0.0.0:8461");
    EXPECT_EQ(limits.Settings.IdleTimeoutSeconds, 3);

    // The short form -h sets Help as well; only the flag is checked, not the other fields.
    EXPECT_TRUE(ParseServiceSettings({"-h"}).Settings.Help);
    EXPECT_TRUE(ParseServiceSettings({"--version"}).Settings.Version);
}

TEST(ServiceSettingsTest, RefusesBadValues)
{
    // Each entry is a full argument list that must be refused on its own: for example a host name
    // where an address is needed, a port above 65535, a wildcard listen address without a public
    // URL, a query in the public URL, a flag with no value, a trailing comma in the DNS list, an
    // unreadable --config file, or a third --judge-key-file.
    const std::vector<std::vector<std::string>> bad = {
        {"--listen", "localhost:8460"},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:70000"},
        {"--listen", "0.0.0.0:8460"},
        {"--public-url", "https://x.example.org"},
        {"--public-url", "http://x.example.org/?a=1"},
        {"--public-url", "http://x;y"},
        {"--egress", "host.example.org"},
        {"--max-inflight", "0"},
        {"--max-inflight", "12x"},
        {"--max-threads-proposal", "-1"},
        {"--threads", "0"},
        {"--threads", "257"},
        {"--news", "a;b"},
        // Plain text, an address without a scheme, another scheme: a blank News page.
        {"--news", "Maintenance tonight"},
        {"--news", "www.example.org/news.html"},
        {"--news", "http://"},
        {"--news", "ftp://example.org/news.html"},
        {"--allow-private=maybe"},
        {"--max-per-client"},
        {"--dns-server", "ns.example.org:53"},
        {"--dns-server", "127.0.0.1:53,"},
        {"--metrics-listen", "localhost:9460"},
        {"--fail-burst", "0"},
        {"--no-such-option"},
        {"stray"},
        {"--config", "/nonexistent/settings"},
        {"--judge-key-file", ""},
        {"--judge-key-file", "a", "--judge-key-file", "b", "--judge-key-file", "c"},
        {"--instance", "a\"b"},
        {"--instance", "a\nb"},
    };
    // The trace names only the first argument, so a failure among the entries that share an option
    // is told apart by the second argument in the output.
    for (const auto& args : bad)
    {
        SCOPED_TRACE(args[0]);
        // Only that some error is reported is checked, not its wording.
        EXPECT_NE(ParseServiceSettings(args).Error, "");
    }
    // The same wildcard listen address refused above is accepted once a public URL is given.
    EXPECT_EQ(
        ParseServiceSettings({"--listen", "0.0.0.0:8460", "--public-url", "http://x.example.org"}).Error, "");
    // The key and the one being rotated out; the files are read when the service starts.
    const MTServiceSettingsParse keys =
        ParseServiceSettings({"--judge-key-file", "new.key", "--judge-key-file=old.key", "--instance", "pod-1"});
    ASSERT_EQ(keys.Error, "");
    EXPECT_EQ(keys.Settings.JudgeKeyFiles, (std::vector<std::string>{"new.key", "old.key"}));
    EXPECT_EQ(keys.Settings.Instance, "pod-1");
    // The refusal says what is taken, with the text turned into an example.
    EXPECT_EQ(ParseServiceSettings({"--news", "Maintenance tonight"}).Error,
              "'news' must be a web address (http:// or https://) or about: followed by HTML, such as "
              "about:<p>Maintenance tonight</p>, not 'Maintenance tonight'");
    // Accepted news values: an upper-case scheme, a loopback address with a port, a capitalised
    // about:, and the empty string.
    for (const char* news : {"HTTPS://example.org/news.html", "http://127.0.0.1:8080/n", "About:<p>x</p>", ""})
    {
        SCOPED_TRACE(news);
        const MTServiceSettingsParse p = ParseServiceSettings({"--news", news});
        EXPECT_EQ(p.Error, "");
        // Each value is stored exactly as given, so the scheme's case is not folded.
        EXPECT_EQ(p.Settings.News, news);
    }
}

// A quarter of the descriptors stays with the checks; one client gets an eighth of the rest
// (the judge's connections are bounded apart). Limits set by hand stay,
// but never below one client's checks in flight and the slack; where the file limit leaves
// too little, one client's checks (and the proposal) shrink instead of its connections growing.
TEST(ServiceSettingsTest, ConnectionLimitsFollowTheFileLimit)
{
    // Files is the descriptor limit. PerClientChecks seeds both MaxPerClient and
    // MaxThreadsProposal. Set and SetPerClient are hand-set limits, where 0 means derive. The last
    // three fields are the expected results.
    const struct
    {
        long Files;
        int PerClientChecks, Set, SetPerClient, Total, PerClient, Checks;
    } cases[] = {
        {1024, 8, 0, 0, 736, 92, 8},      {65536, 8, 0, 0, 49120, 6140, 8}, {64, 8, 0, 0, 33, 33, 1},
        {1024, 8, 100, 0, 100, 33, 1},    {1024, 8, 0, 5, 736, 40, 8},
        // 512 checks a client under `ulimit -n 1024`: fewer checks, so others keep descriptors.
        {1024, 512, 0, 0, 736, 92, 60},   {256, 512, 0, 0, 160, 33, 1},
        // ... unless the operator set the connections: then they get theirs.
        {1024, 512, 0, 100, 736, 544, 512}, {1048576, 512, 0, 0, 786400, 98300, 512},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Files);
        SCOPED_TRACE(c.PerClientChecks);
        // Starts from the defaults and overrides only the fields the derivation reads in these
        // cases.
        MTServiceSettings s;
        // Held at 64 in every case, so only the file limit and the hand-set values vary.
        s.MaxPerTarget = 64;
        s.MaxPerClient = c.PerClientChecks;
        s.MaxThreadsProposal = c.PerClientChecks;
        s.MaxConnections = c.Set;
        s.MaxConnectionsPerClient = c.SetPerClient;
        DeriveConnectionLimits(s, c.Files);
        EXPECT_EQ(s.MaxConnections, c.Total);
        EXPECT_EQ(s.MaxConnectionsPerClient, c.PerClient);
        EXPECT_EQ(s.MaxPerClient, c.Checks);
        EXPECT_EQ(s.MaxThreadsProposal, c.Checks);
    }
}

// The program runs as many checks at once as the service proposes: the proposal follows what
// one client may have in flight, and one above it is refused at start.
TEST(ServiceSettingsTest, ProposalAgreesWithThePerClientLimit)
{
    // The defaults must already agree: the proposal equals the 512 checks one client may have in
    // flight.
    const MTServiceSettings defaults = ParseServiceSettings({}).Settings;
    EXPECT_EQ(defaults.MaxPerClient, 512);
    EXPECT_GE(defaults.MaxInflight, 4096);
    EXPECT_EQ(defaults.MaxThreadsProposal, 512);
    EXPECT_EQ(defaults.ConnectTimeoutSeconds, 5);

    // When the proposal is not given, it follows --max-per-client.
    EXPECT_EQ(ParseServiceSettings({"--max-per-client", "100"}).Settings.MaxThreadsProposal, 100);
    EXPECT_EQ(ParseServiceSettings({"--max-per-client", "100", "--max-threads-proposal", "100"})
                  .Settings.MaxThreadsProposal,
              100);
    // Zero is kept as given rather than replaced by the per-client limit.
    EXPECT_EQ(ParseServiceSettings({"--max-threads-proposal", "0"}).Settings.MaxThreadsProposal, 0);
    // One above the per-client limit is refused, and the message must name the option that caps
    // it.
    const std::string over =
        ParseServiceSettings({"--max-per-client", "100", "--max-threads-proposal", "101"}).Error;
    EXPECT_NE(over.find("max-per-client"), std::string::npos) << over;
    // 513 is refused on its own because the default per-client limit is 512.
    EXPECT_NE(ParseServiceSettings({"--max-threads-proposal", "513"}).Error, "");

    EXPECT_EQ(ParseServiceSettings({"--connect-timeout", "30"}).Settings.ConnectTimeoutSeconds, 30);
    EXPECT_EQ(ParseServiceSettings({"--connect-timeout=1"}).Settings.ConnectTimeoutSeconds, 1);
    // 1 and 30 are accepted while 0 and 31 are refused, so the timeout is taken as whole seconds
    // within that range; a fraction or an empty value is refused as well.
    for (const char* bad : {"0", "31", "2.5", ""})
        EXPECT_NE(ParseServiceSettings({"--connect-timeout", bad}).Error, "") << bad;
}

TEST(ServiceSettingsTest, SettingsFileUnderTheCommandLine)
{
    test::TempDir dir;
    // The file holds a comment line, an indented line with trailing spaces, a blank line, "yes" as
    // a boolean, and an about: value containing a space; all must parse.
    const auto path = dir.Write("service.conf", "# the unit's settings\n"
                                                "listen = 127.0.0.5:8000\n"
                                                "  max-inflight = 77  \n"
                                                "\n"
                                                "allow-private = yes\n"
                                                "own-address = 198.51.100.1\n"
                                                "news = about:News here\n");
    // --max-inflight comes before --config and still beats the file's 77, so precedence does not
    // depend on argument order.
    const MTServiceSettingsParse p = ParseServiceSettings(
        {"--max-inflight", "99", "--config", path.string(), "--own-address", "198.51.100.2"});
    ASSERT_EQ(p.Error, "");
    EXPECT_EQ(p.Settings.Listen, "127.0.0.5:8000");
    EXPECT_EQ(p.Settings.MaxInflight, 99);
    EXPECT_TRUE(p.Settings.AllowPrivate);
    // The file's address comes first, then the command line's, so repeatable values are joined
    // rather than replaced.
    EXPECT_EQ(p.Settings.OwnAddresses, (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
    EXPECT_EQ(p.Settings.News, "about:News here");

    // A non-numeric value in the file is refused just as it would be on the command line.
    const auto broken = dir.Write("broken.conf", "max-inflight = many\n");
    EXPECT_NE(ParseServiceSettings({"--config", broken.string()}).Error, "");
    // An unknown name in the file is an error, not ignored.
    const auto unknown = dir.Write("unknown.conf", "colour = blue\n");
    EXPECT_NE(ParseServiceSettings({"--config", unknown.string()}).Error, "");
}

} // namespace
} // namespace tollmarsh
