/*
 * An HTTP server on loopback standing in for the checking service. GET /check/<type> counts a
 * check for the proxy named by its proxy and port parameters, picks that proxy's FakeAnswer or the
 * default, may wait out a delay, then answers with a page of marker lines. GET /tollmarsh.cfg
 * serves the stored configuration text. Answers, counters and the configuration all sit under
 * TableLock, so tests can change answers and read counts while handler threads run. The destructor
 * sets Stopping and wakes any delayed handler, so those handlers return without a reply while the
 * server is being destroyed.
 */
#include "support/FakeCheckingService.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tollmarsh::test
{
namespace
{

// Pairs one answer flag bit with the line the page shows when that bit is set.
struct MarkerText
{
    std::uint8_t Flag;
    const char* Text;
};

// Shown only when the answer is Genuine, ahead of any class marker.
constexpr const char* kTestingMarker = "Brannoch: testing proxy";
// Markers appear on the page in this order, whatever order the flags were set in.
constexpr MarkerText kClassMarkers[] = {
    {fakeflags::Http, "Brannoch: This is HTTP proxy"},
    {fakeflags::Anonymous, "Brannoch: this proxy is anonymous"},
    {fakeflags::HighAnonymous, "Brannoch: this proxy is high anonymous"},
    {fakeflags::Https, "Brannoch: this proxy is HTTPS"},
    {fakeflags::Socks4, "Brannoch: This is SOCKS4 proxy"},
    {fakeflags::Socks5, "Brannoch: This is SOCKS5 proxy"},
};

// Changes only letters. Mixed alternates starting from lower case and counts letters only, so
// "This" becomes "tHiS".
std::string InCase(std::string text, MarkerCase markerCase)
{
    bool upperNext = false;
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!std::isalpha(byte))
            continue;
        switch (markerCase) {
        case MarkerCase::AsWritten:
            break;
        case MarkerCase::Lower:
            c = static_cast<char>(std::tolower(byte));
            break;
        case MarkerCase::Upper:
            c = static_cast<char>(std::toupper(byte));
            break;
        case MarkerCase::Mixed:
            c = static_cast<char>(upperNext ? std::toupper(byte) : std::tolower(byte));
            upperNext = !upperNext;
            break;
        }
    }
    return text;
}

} // namespace

std::string FakeAnswerPage(const FakeAnswer& answer)
{
    std::string page = "<html><head><title>Proxy check</title></head><body>\r\n";
    // Each marker gets its own paragraph line ending in CRLF; Details is appended raw after them.
    if (answer.Genuine)
        page += "<p>" + InCase(kTestingMarker, answer.Case) + "</p>\r\n";
    for (const MarkerText& marker : kClassMarkers)
        if ((answer.Flags & marker.Flag) != 0)
            page += "<p>" + InCase(marker.Text, answer.Case) + "</p>\r\n";
    page += answer.Details;
    page += "</body></html>\r\n";
    return page;
}

std::string ConfigurationFile(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    // Fixed header lines, then one "name = value" line per pair in the given order, then the end
    // line.
    std::string text = "Tollmarsh\r\n[2.2]\r\n";
    for (const auto& [name, value] : pairs)
        text += name + " = " + value + "\r\n";
    text += "[end]\r\n";
    return text;
}

const std::vector<std::string>& ProxyTypeNames()
{
    // Built once on first use and shared; function-local static initialisation is thread-safe in
    // C++.
    static const std::vector<std::string> names = {"http",        "socks",       "socks4",     "socks5",
                                                   "https",       "emailsocks4", "emailsocks5", "emailhttps"};
    return names;
}

FakeCheckingService::FakeCheckingService(int serverThreads)
{
    // Thread counts below one are raised to one, so the pool always has a worker.
    const auto threads = static_cast<std::size_t>(serverThreads < 1 ? 1 : serverThreads);
    // The pool size bounds how many handlers run at once, and so how high MaxConcurrentChecks can
    // climb.
    Http.Server().new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    Http.Server().Get("/check/.*", [this](const httplib::Request& request, httplib::Response& response) {
        AnswerCheck(request, response);
    });
    Http.Server().Get("/tollmarsh.cfg", [this](const httplib::Request&, httplib::Response& response) {
        std::string body;
        {
            const std::lock_guard<std::mutex> guard(TableLock);
            // Counted even when the answer is 404, so tests can see attempts to fetch a missing
            // configuration.
            ++MirrorRequests;
            body = Configuration;
        }
        // Setting an empty configuration makes the mirror answer 404.
        if (body.empty())
            response.status = 404;
        else
            response.set_content(body, "text/plain");
    });
    // Set before Start, so no request can see an empty configuration by accident.
    Configuration = DefaultConfiguration();
    Http.Start();
}

FakeCheckingService::~FakeCheckingService()
{
    {
        const std::lock_guard<std::mutex> guard(TableLock);
        // Set under the lock, so a handler in SleepUnlessStopping cannot miss it between checking
        // the flag and waiting.
        Stopping = true;
    }
    // The server itself stops when its member is destroyed, before the table it reads; it
    // must not be stopped here as well, since a stopped LoopbackHttpServer restarts to stop.
    StopWake.notify_all();
}

void FakeCheckingService::SetAnswer(const std::string& proxy, const FakeAnswer& answer)
{
    const std::lock_guard<std::mutex> guard(TableLock);
    // Replaces any earlier answer for the same "host:port" key.
    Answers[proxy] = answer;
}

void FakeCheckingService::SetDefaultAnswer(const FakeAnswer& answer)
{
    const std::lock_guard<std::mutex> guard(TableLock);
    DefaultAnswer = answer;
}

void FakeCheckingService::SetConfiguration(std::string body)
{
    const std::lock_guard<std::mutex> guard(TableLock);
    Configuration = std::move(body);
}

std::string FakeCheckingService::DefaultConfiguration(
    const std::vector<std::pair<std::string, std::string>>& extra) const
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& type : ProxyTypeNames())
        pairs.emplace_back(type + "-0", CheckerUrl(type));
    pairs.insert(pairs.end(), extra.begin(), extra.end());
    return ConfigurationFile(pairs);
}

std::string FakeCheckingService::CheckerUrl(std::string_view type) const
{
    return Http.Url("/check/" + std::string(type));
}

std::string FakeCheckingService::MirrorUrl() const
{
    return Http.Url("/tollmarsh.cfg");
}

std::size_t FakeCheckingService::CheckCount() const
{
    const std::lock_guard<std::mutex> guard(TableLock);
    return TotalChecks;
}

std::size_t FakeCheckingService::CheckCount(const std::string& proxy) const
{
    const std::lock_guard<std::mutex> guard(TableLock);
    const auto it = Counts.find(proxy);
    return it == Counts.end() ? 0 : it->second;
}

std::size_t FakeCheckingService::MaxConcurrentChecks() const
{
    const std::lock_guard<std::mutex> guard(TableLock);
    return MostChecksInProgress;
}

std::size_t FakeCheckingService::MirrorCount() const
{
    const std::lock_guard<std::mutex> guard(TableLock);
    return MirrorRequests;
}

void FakeCheckingService::AnswerCheck(const httplib::Request& request, httplib::Response& response)
{
    // Missing parameters give empty strings, so the key is then just ":".
    const std::string proxy = request.get_param_value("proxy") + ":" + request.get_param_value("port");
    FakeAnswer answer;
    {
        const std::lock_guard<std::mutex> guard(TableLock);
        ++TotalChecks;
        ++Counts[proxy];
        // The peak is updated at the increment, under the same lock, so it is the true maximum of
        // concurrent checks.
        MostChecksInProgress = std::max(MostChecksInProgress, ++ChecksInProgress);
        const auto it = Answers.find(proxy);
        // Copied under the lock, so a later SetAnswer does not change a request already in
        // progress.
        answer = it == Answers.end() ? DefaultAnswer : it->second;
    }
    // A zero or negative delay answers at once. A delay cut short by shutdown leaves the response
    // untouched.
    const bool answered = answer.Delay.count() <= 0 || SleepUnlessStopping(answer.Delay);
    if (answered) {
        response.status = answer.Status;
        response.set_content(FakeAnswerPage(answer), "text/html");
    }
    // Decremented even when no answer was written, so the in-progress count returns to zero.
    const std::lock_guard<std::mutex> guard(TableLock);
    --ChecksInProgress;
}

bool FakeCheckingService::SleepUnlessStopping(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(TableLock);
    // The wait releases the lock, so other checks and setters proceed meanwhile. It returns true
    // only when Stopping became set, so the negation means the full delay passed.
    return !StopWake.wait_for(lock, delay, [this] { return Stopping; });
}

} // namespace tollmarsh::test
