/*
 * Turns the command-line arguments and an optional settings file into one MTServiceSettings, and
 * builds the help text from the same option table. ParseServiceSettings first collects name and
 * value pairs from the arguments, then reads the file named by --config, and then runs every pair
 * through Apply. File pairs go first, so a later command-line value overwrites a single-valued
 * setting while list settings grow from both. Apply checks each value and writes its field, and
 * the first error ends the parse. Cross-setting checks follow. DeriveConnectionLimits is not
 * called here: it adjusts the connection limits from a descriptor count it is given.
 */
#include "service/ServiceSettings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "foundation/AsciiText.h"

namespace tollmarsh
{

namespace
{

// Whether the program's news view can show `news`: "about:" and HTML, or an http(s) address with
// something after the scheme (letter case of the prefix ignored, as the view does).
bool IsNewsPage(std::string_view news)
{
    const auto startsWith = [news](std::string_view prefix) {
        return news.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), news.begin(),
                          [](char a, char b) { return a == AsciiLower(b); });
    };
    // Any text after "about:" is accepted, even none: "about:" alone passes.
    if (startsWith("about:"))
        return true;
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
        if (startsWith(scheme) && news.size() > scheme.size())
            return true;
    return false;
}

// Only Flag and Number change how a value is handled. A Flag may stand without a value, and a
// Number value goes through range parsing. Text and List entries are told apart by name in Apply,
// not by kind.
enum class OptionKind
{
    Text,
    List,
    Number,
    Flag,
};

// Help starts with the value placeholder, then two spaces, then the description; ServiceHelpText
// splits it at the first double space.
struct OptionEntry
{
    const char* Name;
    OptionKind Kind;
    const char* Help;
};

// The one table of accepted names. FindOption looks up command-line and file names here, and
// ServiceHelpText prints the entries in this order.
constexpr OptionEntry kOptions[] = {
    {"listen", OptionKind::Text, "ADDR:PORT  HTTP listener (default 127.0.0.1:8460)"},
    {"public-url", OptionKind::Text, "URL  base address in tollmarsh.cfg, fetched by proxies for the judge"},
    {"peer-url", OptionKind::List, "URL  base address of another instance, also listed (repeatable)"},
    {"egress", OptionKind::Text, "ADDR  local address the checks connect from"},
    {"own-address", OptionKind::List, "ADDR  another address of this service (repeatable)"},
    {"smtp-listen", OptionKind::Text, "ADDR:PORT  the judge's SMTP greeter; enables the mail types"},
    {"geoip-db", OptionKind::Text, "FILE  MaxMind DB file giving the country of each exit address"},
    {"asn-db", OptionKind::Text, "FILE  MaxMind DB file giving the network (AS number, name) of each exit"},
    {"allow-private", OptionKind::Flag, "allow private and loopback targets (own listeners stay refused)"},
    {"max-inflight", OptionKind::Number, "N  checks in flight in all (default 4096)"},
    {"max-per-client", OptionKind::Number, "N  checks in flight per client address (default 512)"},
    {"connect-timeout", OptionKind::Number,
     "S  seconds a proxy has to accept the connection and to answer a SOCKS greeting, 1 to 30, never "
     "beyond the check's timeout (default 5)"},
    {"max-per-target", OptionKind::Number,
     "N  checks connected at once to one proxy address, whatever its spelling; more wait (default 512)"},
    {"max-per-proxy", OptionKind::Number,
     "N  checks connected at once to one proxy address and port; more wait (default 8)"},
    {"max-connections", OptionKind::Number,
     "N  client connections open at once; 0: derived from the file limit (default 0)"},
    {"max-connections-per-client", OptionKind::Number,
     "N  client connections open at once per client address (IPv6: per /64); 0: derived (default 0)"},
    {"fail-rate", OptionKind::Number,
     "N  failing connections per second to one proxy address after the burst; 0: no limit (default 200)"},
    {"fail-burst", OptionKind::Number,
     "N  failing connections to one proxy address before the rate applies (default 400)"},
    {"dns-server", OptionKind::Text, "ADDR:PORT,...  name servers to ask instead of the system's"},
    {"metrics-listen", OptionKind::Text, "ADDR:PORT  another listener serving /metrics only"},
    {"judge-listen", OptionKind::Text,
     "ADDR:PORT  listener the HTTP proxies fetch the judge from (default: listen address, a free port)"},
    {"judge-key-file", OptionKind::List,
     "FILE  key shared by the instances behind one address, 32+ bytes, mode 600; a second one is also "
     "accepted (key rotation)"},
    {"instance", OptionKind::Text, "NAME  instance label of every sample in /metrics"},
    {"max-threads-proposal", OptionKind::Number,
     "N  MaxThreads in tollmarsh.cfg, at most max-per-client, 0: none (default: max-per-client)"},
    {"threads", OptionKind::Number, "N  event loops, each on a thread of its own, 1 to 256 (default: one per core)"},
    {"news", OptionKind::Text,
     "TEXT  News line of tollmarsh.cfg: a web address (http://, https://) or about: followed by HTML,\n"
     "      e.g. about:<p>Maintenance tonight</p> (no ';', one line); other text is refused"},
    {"header-timeout", OptionKind::Number,
     "S  seconds for a request header from its first byte (default 10)"},
    {"idle-timeout", OptionKind::Number,
     "S  seconds a kept-alive connection may wait for its next request (default 10)"},
    {"config", OptionKind::Text, "FILE  settings file, one 'name = value' a line"},
};

// Linear, case-sensitive, exact match, so "Listen" or "listen " is unknown.
const OptionEntry* FindOption(const std::string& name)
{
    for (const OptionEntry& entry : kOptions)
    {
        if (name == entry.Name)
            return &entry;
    }
    return nullptr;
}

// Accepts only decimal digits filling the whole text, with an optional leading '-' as
// std::from_chars allows. Blanks, a '+', trailing text, a value beyond int and anything outside
// low..high inclusive are refused. `out` is left untouched on failure.
bool ParseNumber(const std::string& text, int low, int high, int& out)
{
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        return false;
    out = value;
    return true;
}

// Letter case is ignored. An empty value counts as true, so a file line "allow-private =" turns
// the flag on.
bool ParseFlag(const std::string& text, bool& out)
{
    const std::string lower = AsciiLowerStr(text);
    if (lower.empty() || lower == "1" || lower == "true" || lower == "yes" || lower == "on")
        out = true;
    else if (lower == "0" || lower == "false" || lower == "no" || lower == "off")
        out = false;
    else
        return false;
    return true;
}

// Numeric IPv4 or IPv6 only, since inet_pton resolves no names: "localhost" fails. 16 bytes hold
// either form.
bool IsAddress(const std::string& text)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// One name and value pair, from the command line or the file; `source` names where it came
// from for messages.
struct Assignment
{
    std::string Name;
    std::string Value;
    bool HasValue = false;
};

// Checks one pair and writes its field in `s`, returning an empty string on success or else the
// message. The branch is chosen by name, so a new Text or List option needs a branch here.
// `proposalSet` records that max-threads-proposal was given, so the caller can tell a chosen value
// from the default.
std::string Apply(MTServiceSettings& s, const Assignment& a, bool& proposalSet)
{
    const OptionEntry* entry = FindOption(a.Name);
    if (entry == nullptr)
        return "unknown option '" + a.Name + "'";
    if (entry->Kind == OptionKind::Flag)
    {
        // allow-private is the only Flag; given without a value it means yes.
        bool value = true;
        if (a.HasValue && !ParseFlag(a.Value, value))
            return "'" + a.Name + "' takes yes or no, not '" + a.Value + "'";
        s.AllowPrivate = value;
        return std::string();
    }
    if (!a.HasValue)
        return "'" + a.Name + "' needs a value";
    const std::string& v = a.Value;
    std::string host;
    int port = 0;
    if (a.Name == "listen" || a.Name == "smtp-listen" || a.Name == "metrics-listen" ||
        a.Name == "judge-listen")
    {
        // Port 0 passes here (a free port), unlike dns-server. The whole text, not the split host,
        // is stored, so "[::1]:8460" keeps its brackets.
        if (!SplitHostPort(v, host, port) || !IsAddress(host))
            return "'" + a.Name + "' takes ADDR:PORT with a numeric address, not '" + v + "'";
        (a.Name == "listen"           ? s.Listen
         : a.Name == "smtp-listen"    ? s.SmtpListen
         : a.Name == "metrics-listen" ? s.MetricsListen
                                      : s.JudgeListen) = v;
    }
    else if (a.Name == "dns-server")
    {
        // Each comma-separated piece is trimmed and must be ADDR:PORT with a nonzero port; e.g.
        // "ADDR:53, [V6]:53" passes. An empty piece, as from a trailing comma, fails the split.
        // The original untrimmed text is what gets stored.
        for (std::size_t start = 0;;)
        {
            const auto comma = v.find(',', start);
            const std::string server(
                TrimBlanks(std::string_view(v).substr(start, comma == std::string::npos ? comma : comma - start)));
            if (!SplitHostPort(server, host, port) || !IsAddress(host) || port == 0)
                return "'dns-server' takes ADDR:PORT[,ADDR:PORT...] with numeric addresses, not '" + v + "'";
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        s.DnsServers = v;
    }
    else if (a.Name == "public-url" || a.Name == "peer-url")
    {
        std::string url = v;
        while (!url.empty() && url.back() == '/')
            url.pop_back();
        const bool http = url.rfind("http://", 0) == 0 && url.size() > 7;
        if (!http || url.find_first_of(" \t;?#") != std::string::npos)
            return "'" + a.Name + "' takes an http:// address without query, not '" + v + "'";
        if (a.Name == "public-url")
            s.PublicUrl = url;
        else
            s.PeerUrls.push_back(url);
    }
    else if (a.Name == "egress" || a.Name == "own-address")
    {
        if (!IsAddress(v))
            return "'" + a.Name + "' takes a numeric address, not '" + v + "'";
        if (a.Name == "egress")
            s.Egress = v;
        else
            s.OwnAddresses.push_back(v);
    }
    else if (a.Name == "judge-key-file")
    {
        if (v.empty())
            return "'judge-key-file' needs a file name";
        // Both the file and the command line add to this one list, so the count spans them. A
        // third file is an error; it does not replace one.
        if (s.JudgeKeyFiles.size() == 2)
            return "'judge-key-file' is taken twice at most (the key and the one being rotated out)";
        s.JudgeKeyFiles.push_back(v);
    }
    else if (a.Name == "instance")
    {
        // size() counts bytes, so the 128 limit is in bytes. An empty value is accepted.
        if (v.find_first_of("\"\\\r\n") != std::string::npos || v.size() > 128)
            return "'instance' takes a name of up to 128 characters without quotes, backslashes or line breaks";
        s.Instance = v;
    }
    else if (a.Name == "geoip-db" || a.Name == "asn-db")
        (a.Name == "geoip-db" ? s.GeoIpDb : s.AsnDb) = v;
    else if (a.Name == "news")
    {
        // The program reads everything after ";" as a comment and the file line by line.
        if (v.find_first_of(";\r\n") != std::string::npos)
            return "'news' may hold neither ';' nor a line break";
        // The window shows a web address or "about:" and HTML; any other text gives a blank page.
        if (!v.empty() && !IsNewsPage(v))
            return "'news' must be a web address (http:// or https://) or about: followed by HTML, such as "
                   "about:<p>" + v + "</p>, not '" + v + "'";
        // An empty value passes both checks and clears News.
        s.News = v;
    }
    else if (entry->Kind == OptionKind::Number)
    {
        int value = 0;
        // Zero is accepted only by these four settings. Every other number starts at 1, so threads
        // cannot be set to 0 here although 0 is its default.
        const bool zeroAllowed = a.Name == "max-threads-proposal" || a.Name == "max-connections" ||
                                 a.Name == "max-connections-per-client" || a.Name == "fail-rate";
        const bool proposal = a.Name == "max-threads-proposal";
        const bool seconds = a.Name == "header-timeout" || a.Name == "idle-timeout";
        // Upper bounds are 600 for the two request timeouts, 256 for threads, 30 for
        // connect-timeout and 1000000 otherwise; e.g. "connect-timeout = 31" is refused.
        const int most = seconds                       ? 600
                         : a.Name == "threads"         ? 256
                         : a.Name == "connect-timeout" ? 30
                                                       : 1000000;
        if (!ParseNumber(v, zeroAllowed ? 0 : 1, most, value))
            return "'" + a.Name + "' takes a whole number in range, not '" + v + "'";
        // The final else takes header-timeout, the only Number name left. A new Number option
        // needs its own branch above it, or it would overwrite HeaderTimeoutSeconds.
        if (a.Name == "max-inflight")
            s.MaxInflight = value;
        else if (a.Name == "max-per-client")
            s.MaxPerClient = value;
        else if (a.Name == "max-per-target")
            s.MaxPerTarget = value;
        else if (a.Name == "max-per-proxy")
            s.MaxPerProxy = value;
        else if (a.Name == "max-connections")
            s.MaxConnections = value;
        else if (a.Name == "max-connections-per-client")
            s.MaxConnectionsPerClient = value;
        else if (a.Name == "fail-rate")
            s.FailRate = value;
        else if (a.Name == "fail-burst")
            s.FailBurst = value;
        else if (a.Name == "idle-timeout")
            s.IdleTimeoutSeconds = value;
        else if (proposal)
        {
            s.MaxThreadsProposal = value;
            proposalSet = true;
        }
        else if (a.Name == "connect-timeout")
            s.ConnectTimeoutSeconds = value;
        else if (a.Name == "threads")
            s.Threads = value;
        else
            s.HeaderTimeoutSeconds = value;
    }
    return std::string();
}

// Appends one Assignment per setting line to `out`. Lines that are blank or start with '#' after
// trimming are skipped; a '#' later in a line is part of the value. A line without '=' yields a
// name with no value, which Apply accepts only for the flag.
std::string ReadSettingsFile(const std::string& path, std::vector<Assignment>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot read the settings file '" + path + "'";
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        const std::string trimmed(TrimBlanks(line));
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        const auto eq = trimmed.find('=');
        Assignment a;
        a.Name = TrimBlanks(std::string_view(trimmed).substr(0, eq));
        if (eq != std::string::npos)
        {
            a.Value = TrimBlanks(std::string_view(trimmed).substr(eq + 1));
            a.HasValue = true;
        }
        // Only these names are caught here with path and line number. Other bad names or values
        // are reported later by Apply, without a position.
        if (a.Name == "config" || a.Name == "help" || a.Name == "version")
            return path + ":" + std::to_string(number) + ": '" + a.Name + "' is not a setting";
        out.push_back(a);
    }
    return std::string();
}

} // namespace

// Worked example with files 1024 and default settings. shared = max(16, 1024-256-32) = 736 becomes
// MaxConnections, and per client = min(736, max(8, 92)) = 92. MaxPerClient = min(512, 92-32) = 60,
// per client stays max(92, 60+32) = 92, and MaxThreadsProposal = min(512, 60) = 60.
void DeriveConnectionLimits(MTServiceSettings& settings, long files)
{
    // The floor of 16 covers tiny or negative counts, and the min with 1000000 keeps the cast to
    // int in range.
    const long shared = std::max(16L, files - files / 4 - 32);
    if (settings.MaxConnections == 0)
        settings.MaxConnections = static_cast<int>(std::min(shared, 1000000L));
    // Judge connections are bounded apart and never count against a client's share.
    const bool derived = settings.MaxConnectionsPerClient == 0;
    if (derived)
        settings.MaxConnectionsPerClient = std::min(settings.MaxConnections, std::max(8, settings.MaxConnections / 8));
    // Each check in flight holds its client's connection: a client within its share of checks
    // must get its connections. A limit set by hand is raised to that; where the file limit
    // leaves one client fewer, its share of checks (and what the configuration proposes)
    // shrinks to fit instead, so that one client can never take every descriptor.
    if (derived)
        settings.MaxPerClient =
            std::min(settings.MaxPerClient, std::max(1, settings.MaxConnectionsPerClient - kConnectionSlack));
    // A hand-set limit is raised here: MaxConnectionsPerClient 100 with MaxPerClient 512 becomes
    // 544. The last line then lifts MaxConnections to at least that, so MaxConnections can end
    // above the derived share; e.g. files 64 gives 33, not 16.
    settings.MaxConnectionsPerClient =
        std::max(settings.MaxConnectionsPerClient, settings.MaxPerClient + kConnectionSlack);
    // A proposal of 0 (no MaxThreads line) stays 0.
    settings.MaxThreadsProposal = std::min(settings.MaxThreadsProposal, settings.MaxPerClient);
    settings.MaxConnections = std::max(settings.MaxConnections, settings.MaxConnectionsPerClient);
}

// The bracketed form must be followed directly by ':' and the port. The plain form needs exactly
// one colon, so an unbracketed IPv6 address is refused. An empty host ("[]:80", ":80") or an empty
// port fails.
bool SplitHostPort(const std::string& text, std::string& host, int& port)
{
    std::string portText;
    if (!text.empty() && text[0] == '[')
    {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    }
    else
    {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    // Port 0 asks the system for a free port (tests).
    return !host.empty() && ParseNumber(portText, 0, 65535, port);
}

// Arguments are first only collected. Help and version are noted, each --name is checked against
// the table, and its value comes from "=..." or the next argument. Only a flag may stand without a
// value, so "--listen" consumes the next argument even if it starts with "--". An error in any
// argument ends the parse, even after --help.
MTServiceSettingsParse ParseServiceSettings(const std::vector<std::string>& args)
{
    MTServiceSettingsParse result;
    std::vector<Assignment> command;
    std::string configPath;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help")
        {
            result.Settings.Help = true;
            continue;
        }
        if (arg == "--version")
        {
            result.Settings.Version = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0 || arg.size() == 2)
        {
            result.Error = "unexpected argument '" + arg + "'";
            return result;
        }
        Assignment a;
        const auto eq = arg.find('=');
        a.Name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionEntry* entry = FindOption(a.Name);
        if (entry == nullptr)
        {
            result.Error = "unknown option '" + arg + "'";
            return result;
        }
        if (eq != std::string::npos)
        {
            a.Value = arg.substr(eq + 1);
            a.HasValue = true;
        }
        else if (entry->Kind != OptionKind::Flag)
        {
            if (i + 1 >= args.size())
            {
                result.Error = "'" + arg + "' needs a value";
                return result;
            }
            a.Value = args[++i];
            a.HasValue = true;
        }
        // --config is taken out of the pairs, and if it is given twice, the later path wins.
        // Inside the file it is refused.
        if (a.Name == "config")
            configPath = a.Value;
        else
            command.push_back(a);
    }
    // With help or version, no file is read and no value is checked, so "--help --listen bogus"
    // succeeds.
    if (result.Settings.Help || result.Settings.Version)
        return result;

    std::vector<Assignment> all;
    if (!configPath.empty())
    {
        result.Error = ReadSettingsFile(configPath, all);
        if (!result.Error.empty())
            return result;
    }
    all.insert(all.end(), command.begin(), command.end());
    bool proposalSet = false;
    for (const Assignment& a : all)
    {
        result.Error = Apply(result.Settings, a, proposalSet);
        if (!result.Error.empty())
            return result;
    }

    // When unset, the proposal follows the final MaxPerClient, whichever source set it. An
    // explicit value above MaxPerClient is an error here, while DeriveConnectionLimits may still
    // lower either value later.
    MTServiceSettings& s = result.Settings;
    // The program runs as many checks at once as proposed; more than one client may have in
    // flight would have every run refused part of its checks.
    if (!proposalSet)
        s.MaxThreadsProposal = s.MaxPerClient;
    else if (s.MaxThreadsProposal > s.MaxPerClient)
    {
        result.Error = "'max-threads-proposal' (" + std::to_string(s.MaxThreadsProposal) +
                       ") is more than one client may have in flight ('max-per-client' " +
                       std::to_string(s.MaxPerClient) + ")";
        return result;
    }
    std::string host;
    int port = 0;
    // Listen has already passed SplitHostPort in Apply or is the default, so the result is not
    // checked; "[::]:8460" yields host "::". The error below is set and the result still returned.
    SplitHostPort(s.Listen, host, port);
    if (s.PublicUrl.empty() && (host == "0.0.0.0" || host == "::"))
        result.Error = "a listener on every address needs --public-url";
    return result;
}

std::string ServiceHelpText()
{
    std::ostringstream out;
    out << "Usage: tollmarsh-service [options]\n"
           "The checking service: serves tollmarsh.cfg and tests proxies for the program.\n\n";
    for (const OptionEntry& entry : kOptions)
    {
        const std::string help = entry.Help;
        // The part before the double space follows "--name" on the first line, and the rest goes
        // on an indented line below. Entries without a double space, such as allow-private, print
        // the name alone.
        const auto blank = help.find("  ");
        if (blank != std::string::npos)
            out << "  --" << entry.Name << ' ' << help.substr(0, blank) << "\n      " << help.substr(blank + 2)
                << '\n';
        else
            out << "  --" << entry.Name << "\n      " << help << '\n';
    }
    out << "  -h, --help\n      this text\n  --version\n      the version\n\n"
           "The settings file takes the option names without '--', e.g. 'max-inflight = 2048'.\n"
           "SIGTERM drains: no new checks, running ones are answered, then the service ends; a second\n"
           "SIGTERM ends it at once. SIGHUP reads the settings file again (limits, news, peers).\n";
    return out.str();
}

} // namespace tollmarsh
