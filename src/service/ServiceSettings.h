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
    /// Checks in flight in all, per client address, per proxy host.
    int MaxInflight = 1024;
    int MaxPerClient = 64;
    int MaxPerTarget = 8;
    /// MaxThreads written into tollmarsh.cfg; 0 leaves the line out.
    int MaxThreadsProposal = 16;
    /// News line of tollmarsh.cfg; empty leaves it out. Never holds ";" or a line break.
    std::string News;
    /// A request's header must arrive within this many seconds; a kept-alive connection
    /// may stay idle as long.
    int HeaderTimeoutSeconds = 10;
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

/// Help text listing every option.
std::string ServiceHelpText();

/// Splits "ADDR:PORT" or "[V6]:PORT" into host and port; false when it is not of that form
/// or the port is not 0–65535 (0: any free port).
bool SplitHostPort(const std::string& text, std::string& host, int& port);

} // namespace tollmarsh
