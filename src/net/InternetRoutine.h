#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tollmarsh
{

/// Everything one download needs besides its URL. The referenced values are read during the
/// download and must outlive it.
struct MTDownloadSettings
{
    /// Agent name sent as the User-Agent header.
    std::string UserAgent;
    /// The Internet layer's proxy mode (INTERNET_OPEN_TYPE_PRECONFIG…), passed on unchanged.
    std::int32_t AccessType = 0;
    /// How many times each network call (open the session, open the URL, each read) is tried.
    std::int32_t Attempts = 1;
    /// When it turns true the download is abandoned at its next check; a network call under
    /// way is cut short too. Not owned; may be null.
    const std::atomic<bool>* Aborted = nullptr;
    /// The longest the request may last in milliseconds; 0 leaves only the layer's limits.
    std::int64_t TotalTimeoutMs = 0;
};

/// Downloads the body of `url` with a GET request: each network call in an attempt loop that
/// first lets the calling thread handle its pending window messages, the body read in blocks
/// of at most 1000 bytes until a read delivers none, and returned byte for byte. The empty text
/// when the download failed or was abandoned (and when the body is empty); handles are closed
/// on every path. Only an exception raised outside the network calls (memory running out while
/// the body grows, a message handler's) reaches the caller. Any thread.
std::string DownloadUrl(const std::string& url, const MTDownloadSettings& settings);

/// Downloads whole pages through the system's preconfigured Internet access.
/// Any number of downloads may run one after another or, while nobody changes the fields, at
/// the same time from several threads: the handles and the body belong to each call.
class MTInternetRoutine
{
public:
    /// Agent "Mozilla/4.0 (compatible)", one attempt per call, not aborted.
    MTInternetRoutine();
    virtual ~MTInternetRoutine();
    MTInternetRoutine(const MTInternetRoutine&) = delete;
    MTInternetRoutine& operator=(const MTInternetRoutine&) = delete;

    /// Downloads the body of `url` with the Internet layer's proxy mode `accessType`, as
    /// DownloadUrl does with the fields below. The empty text on failure.
    std::string GetUrlEx(const std::string& url, std::int32_t accessType);
    /// GetUrlEx with INTERNET_OPEN_TYPE_PRECONFIG: through the system's proxy settings.
    std::string GetUrl(const std::string& url);

    /// The agent name given to the Internet layer.
    std::string UserAgent = "Mozilla/4.0 (compatible)";
    /// How many times each network call is tried before the download is abandoned.
    std::int32_t Attempts = 1;
    /// When set, a download in progress is abandoned at its next check; may be set from any
    /// thread.
    std::atomic<bool> Aborted = false;
};

} // namespace tollmarsh
