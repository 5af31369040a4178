#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tollmarsh
{

/// What all proxy tests of a run share: the checking service's URL, the time limit, the agent
/// name and the marker texts (held upper-cased). A plain value; the single instance
/// gProxySettings is filled by the UI thread before a run's threads exist and only read
/// while they run, so it needs no lock.
class MTProxySettings
{
public:
    /// Time limit for one proxy in milliseconds; sent to the service in whole seconds.
    std::int32_t TimeoutMs = 1000;
    /// Base URL of the checking service for the run's proxy type; carries no query part.
    std::string CheckerUrl;
    /// Every checking URL the configuration offers for the run's proxy type, CheckerUrl among
    /// them: when the one in use stops answering, the run moves to another of these that has
    /// not failed yet (MTCheckerFailover). Empty: CheckerUrl alone.
    std::vector<std::string> CheckerUrls;
    /// Agent name for the requests.
    std::string UserAgent;
    /// How many times each network call of one download is tried.
    std::int32_t Attempts = 1;
    /// Present in every genuine answer of the service.
    std::string TestingMarker;
    /// Class marker for pfHttp.
    std::string HttpMarker;
    /// Class marker for pfAnonymous.
    std::string AnonymousMarker;
    /// Class marker for pfHighAnonymous.
    std::string HighAnonymousMarker;
    /// Class marker for pfHttps.
    std::string HttpsMarker;
    /// Second class marker for pfHttps.
    std::string HttpsMarker2;
    /// Class marker for pfSocks4.
    std::string Socks4Marker;
    /// Class marker for pfSocks5.
    std::string Socks5Marker;
    /// Second class marker for pfSocks4.
    std::string Socks4Marker2;
    /// Second class marker for pfSocks5.
    std::string Socks5Marker2;
};

/// Sets the agent name every check sends and the ten marker texts of the checking service,
/// upper-cased, in the order the fields are listed. Both front ends call it when a run starts.
void SetAgentAndMarkers(MTProxySettings& settings);

/// The settings of the current run, alive for the whole program.
extern MTProxySettings gProxySettings;

} // namespace tollmarsh
