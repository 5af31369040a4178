#pragma once

#include <string>
#include <vector>

namespace tollmarsh
{

/// Everything an operator can set for the checking service. Filled once at start by
/// ParseServiceSettings from the command line and the settings file; read-only afterwards.
struct MTServiceSettings
{
    /// HTTP listener (configuration, checks, judge, health), "ADDR:PORT" or "[V6]:PORT".
    std::string Listen = "127.0.0.1:8460";
    /// Base address written into tollmarsh.cfg and fetched by the proxies for the judge,
    /// without a trailing "/". Empty: "http://" + the bound listen address.
    std::string PublicUrl;
    /// More base addresses of other instances, listed after this one for every type.
    std::vector<std::string> PeerUrls;
    /// Local address the checks connect from; empty: the system chooses.
    std::string Egress;
    /// More addresses that count as the service's own (e.g. the public address behind NAT).
    std::vector<std::string> OwnAddresses;
    /// The judge's SMTP greeter, "ADDR:PORT"; empty: no mail types.
    std::string SmtpListen;
    /// MaxMind DB files that place the exits of working proxies: country, network (AS number
    /// and name). Empty: none.
    std::string GeoIpDb;
    std::string AsnDb;
    /// Private and loopback targets allowed (a LAN, tests); own listeners stay refused.
    bool AllowPrivate = false;
    /// Checks in flight in all and per client (address, IPv6 /64); refused with 503 beyond.
    int MaxInflight = 4096;
    int MaxPerClient = 512;
    /// Seconds each leg has to connect to its proxy (and a SOCKS proxy to answer the greeting);
    /// never more than the check's own budget.
    int ConnectTimeoutSeconds = 5;
    /// Checks connected at once to one proxy address and to one address and port; more wait
    /// for a slot within their own budget.
    int MaxPerTarget = 512;
    int MaxPerProxy = 8;
    /// Client connections open at once in all and per client; 0: derived from the file limit.
    int MaxConnections = 0;
    int MaxConnectionsPerClient = 0;
    /// Failing connections per second to one proxy address once a burst of FailBurst is
    /// used up; 0 lifts the limit.
    int FailRate = 200;
    int FailBurst = 400;
    /// Name servers to ask, "ADDR:PORT,…"; empty: the system's.
    std::string DnsServers;
    /// Separate listener for /metrics, "ADDR:PORT"; empty: /metrics only on the main one.
    std::string MetricsListen;
    /// Listener the GET leg fetches the judge from, "ADDR:PORT"; empty: the listen address
    /// at a port the system chooses.
    std::string JudgeListen;
    /// Files holding the key the instances of one deployment share for the judge (the first
    /// makes new nonces, a second is still accepted while a key is rotated); none: a key of
    /// this instance alone.
    std::vector<std::string> JudgeKeyFiles;
    /// The `instance` label of every sample in /metrics; empty: no such label.
    std::string Instance;
    /// Event loops, each on its own thread; 0: one per core.
    int Threads = 0;
    /// MaxThreads written into tollmarsh.cfg; 0 leaves the line out. Never above MaxPerClient:
    /// unset, it is MaxPerClient, what one client may have in flight.
    int MaxThreadsProposal = 512;
    /// News line of tollmarsh.cfg; empty leaves it out. Never holds ";" or a line break.
    std::string News;
    /// A request's header must be complete within this many seconds of its first byte (of
    /// the connection, for the first request).
    int HeaderTimeoutSeconds = 10;
    /// A kept-alive connection may wait this long for its next request.
    int IdleTimeoutSeconds = 10;
    /// Largest request header accepted, in bytes.
    int HeaderLimit = 8192;
    bool Help = false;
    bool Version = false;
};

/// The outcome of ParseServiceSettings: Error is empty when the settings are usable.
struct MTServiceSettingsParse
{
    MTServiceSettings Settings;
    std::string Error;
};

/// Fills the settings from the command-line arguments (without the program name). Options
/// take "--name VALUE" or "--name=VALUE". "--config FILE" reads the same names from a file,
/// one "name = value" a line ("#" starts a comment line); options given on the command line
/// win over the file, and list options (own-address, peer-url) collect from both.
MTServiceSettingsParse ParseServiceSettings(const std::vector<std::string>& args);

/// Client connection limits for a file limit of `files` descriptors: a quarter of them is
/// kept for the checks' own connections and the service, the rest shared by the clients, one
/// client at most an eighth of it (the judge's connections are bounded apart). A client gets at
/// least its checks in flight and a few connections more (MaxPerClient + kConnectionSlack): a
/// limit set by hand is raised to that; a derived one keeps its size and lowers MaxPerClient
/// (and MaxThreadsProposal) to fit instead, so that one client never takes every descriptor.
void DeriveConnectionLimits(MTServiceSettings& settings, long files);

/// Connections a client may hold beyond its checks in flight (its configuration download, a
/// connection closing while the next one opens).
inline constexpr int kConnectionSlack = 32;
/// Help text listing every option.
std::string ServiceHelpText();

/// Splits "ADDR:PORT" or "[V6]:PORT" into host and port; false when it is not of that form
/// or the port is not 0–65535 (0: any free port).
bool SplitHostPort(const std::string& text, std::string& host, int& port);

} // namespace tollmarsh
