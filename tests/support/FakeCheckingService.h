#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/LoopbackHttpServer.h"

namespace tollmarsh::test
{

/// The proxy class bits a fake answer reports (the values of the program's class flags).
namespace fakeflags
{
inline constexpr std::uint8_t Http = 0x01;
inline constexpr std::uint8_t Anonymous = 0x02;
inline constexpr std::uint8_t HighAnonymous = 0x04;
inline constexpr std::uint8_t Https = 0x08;
inline constexpr std::uint8_t Socks4 = 0x40;
inline constexpr std::uint8_t Socks5 = 0x80;
} // namespace fakeflags

/// How the marker texts are written in a fake answer page.
enum class MarkerCase
{
    AsWritten, ///< "Brannoch: This is SOCKS5 proxy"
    Lower,     ///< "brannoch: this is socks5 proxy"
    Upper,     ///< "BRANNOCH: THIS IS SOCKS5 PROXY"
    Mixed,     ///< letters alternate in case: "bRaNnOcH: …"
};

/// What the fake service answers for one proxy.
struct FakeAnswer
{
    /// The class markers put into the page (a set of fakeflags bits).
    std::uint8_t Flags = 0;
    /// Whether the page carries the testing marker; without it the program takes the answer
    /// for a failure of the service.
    bool Genuine = true;
    MarkerCase Case = MarkerCase::AsWritten;
    /// How long the service waits before answering; cut short when the service stops.
    std::chrono::milliseconds Delay{0};
    /// The HTTP status of the answer (the program ignores it).
    int Status = 200;
    /// Put into the page after the markers as it is (a current service's details block).
    std::string Details{};
};

/// The answer page for `answer`: some HTML around the markers, written in its letter case.
std::string FakeAnswerPage(const FakeAnswer& answer);

/// A `tollmarsh.cfg` in the format the program reads: the title, the "[2.2]" section with
/// `pairs` (each "name = value"), the end line. Lines end with CR LF.
std::string ConfigurationFile(const std::vector<std::pair<std::string, std::string>>& pairs);

/// The eight proxy type names of the configuration file.
const std::vector<std::string>& ProxyTypeNames();

/// A checking service on 127.0.0.1 for tests: it answers the program's checking requests
/// ("<checker URL>?proxy=H&port=P&timeout=S") per proxy from a table, counts the requests per
/// proxy, and also serves `tollmarsh.cfg` as a mirror.
///
/// Checking URLs are "/check/<type>" for each of the eight proxy types, so a test sees which
/// type's URL a run used. The configuration served at MirrorUrl() names them all (and no
/// MaxThreads) until SetConfiguration replaces it; the file is rendered when requested, so
/// changes apply at once. Answers with a Delay sleep on a server thread; up to `serverThreads`
/// requests are served at once. Destruction wakes every sleeping answer, stops the server and
/// joins its threads. The table and the configuration may be changed while the service runs;
/// everything here is safe to call from any thread.
///
/// Example:
///   FakeCheckingService service;
///   service.SetAnswer("10.0.0.1:8080", {fakeflags::Anonymous | fakeflags::Http});
///   // mirror: service.MirrorUrl(), checker: service.CheckerUrl("http")
class FakeCheckingService
{
public:
    /// Binds and starts serving; throws std::runtime_error when it cannot.
    explicit FakeCheckingService(int serverThreads = 32);
    ~FakeCheckingService();
    FakeCheckingService(const FakeCheckingService&) = delete;
    FakeCheckingService& operator=(const FakeCheckingService&) = delete;

    /// The answer for the proxy line `proxy` ("host:port"), replacing an earlier one.
    void SetAnswer(const std::string& proxy, const FakeAnswer& answer);
    /// The answer for proxies without an entry of their own; at first a genuine answer with
    /// no class marker (the proxy does not work).
    void SetDefaultAnswer(const FakeAnswer& answer);
    /// Replaces the configuration file served at MirrorUrl(); an empty text makes the mirror
    /// answer 404.
    void SetConfiguration(std::string body);
    /// The configuration naming every type's checking URL, plus `extra` pairs.
    std::string DefaultConfiguration(const std::vector<std::pair<std::string, std::string>>& extra = {}) const;

    /// "http://127.0.0.1:<port>/check/<type>".
    std::string CheckerUrl(std::string_view type = "socks") const;
    /// "http://127.0.0.1:<port>/tollmarsh.cfg".
    std::string MirrorUrl() const;
    int Port() const { return Http.Port(); }

    /// Checking requests received so far, in all.
    std::size_t CheckCount() const;
    /// Checking requests received so far for `proxy` ("host:port").
    std::size_t CheckCount(const std::string& proxy) const;
    /// The most checking requests that were being answered at the same time so far.
    std::size_t MaxConcurrentChecks() const;
    /// Requests for the configuration file received so far.
    std::size_t MirrorCount() const;
    /// Every request received so far (checks and mirror), in order of arrival.
    std::vector<RecordedRequest> Requests() const { return Http.Requests(); }

private:
    void AnswerCheck(const httplib::Request& request, httplib::Response& response);
    bool SleepUnlessStopping(std::chrono::milliseconds delay);

    mutable std::mutex TableLock;
    std::map<std::string, FakeAnswer> Answers;
    FakeAnswer DefaultAnswer;
    std::string Configuration;
    std::map<std::string, std::size_t> Counts;
    std::size_t TotalChecks = 0;
    std::size_t ChecksInProgress = 0;
    std::size_t MostChecksInProgress = 0;
    std::size_t MirrorRequests = 0;
    bool Stopping = false;
    std::condition_variable StopWake;
    // Last, so that it is destroyed first: its handlers use everything above.
    LoopbackHttpServer Http;
};

} // namespace tollmarsh::test
