#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tollmarsh
{

/// What a download does with a body longer than its limit (MTDownloadSettings::MaxBodyBytes).
enum class MTBodyOverflow
{
    /// The download fails: the result is the empty text, as for any failed download. For
    /// bodies that are only usable whole (a configuration file).
    Fail,
    /// The first MaxBodyBytes bytes are the result; the rest is never read. For bodies that
    /// are looked through or shown as far as they go (a checking answer, a news page).
    KeepStart,
};

/// The most a download keeps unless its caller says otherwise. Every body the system
/// fetches is a few kilobytes; the limit is there so that a broken or hostile server that
/// streams without end costs a bounded amount of memory, not all of it.
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;

/// The most the window's news page keeps, with MTBodyOverflow::KeepStart: a news page is a
/// short HTML page, so a megabyte is far beyond any real one, and what came within it is
/// shown. Example: `MTInternetRoutine news; news.MaxBodyBytes = kNewsPageLimit;
/// news.Overflow = MTBodyOverflow::KeepStart; page = news.GetUrl(url);`
inline constexpr std::size_t kNewsPageLimit = 1024 * 1024;

/// What a download learnt of its answer besides the body.
struct MTAnswerInfo
{
    /// The HTTP status; 0 when no answer came.
    long Status = 0;
    /// The Retry-After header as sent, and the checking service's reason for a refusal
    /// (kRefusalHeader of BusyAnswer.h); empty when absent.
    std::string RetryAfter;
    std::string Refused;
};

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
    /// The most bytes of the body the download keeps; what it does with a longer body is
    /// Overflow's. Reading stops as soon as the body is known to be longer, so at most this
    /// much (and one read block) is ever held, whatever the server sends.
    std::size_t MaxBodyBytes = kDefaultBodyLimit;
    /// What happens to a body longer than MaxBodyBytes.
    MTBodyOverflow Overflow = MTBodyOverflow::Fail;
    /// When not null, receives the status and the headers above of an answer read to its end
    /// (or to MaxBodyBytes); left as it was when the download fails. Not owned.
    MTAnswerInfo* Answer = nullptr;
};

/// Downloads the body of `url` with a GET request: each network call in an attempt loop that
/// first lets the calling thread handle its pending window messages, the body read in blocks
/// of at most 1000 bytes until a read delivers none, and returned byte for byte. The empty text
/// when the download failed or was abandoned (and when the body is empty); handles are closed
/// on every path. A body longer than `settings.MaxBodyBytes` fails the download or is cut to
/// that length, as `settings.Overflow` says; one of at most that length is returned whole.
/// Only an exception raised outside the network calls (memory running out while the body
/// grows, a message handler's) reaches the caller. Any thread.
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
    /// DownloadUrl does with the fields below (the body limit included). The empty text on
    /// failure.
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
    /// The most bytes of a body a download keeps (see MTDownloadSettings::MaxBodyBytes).
    std::size_t MaxBodyBytes = kDefaultBodyLimit;
    /// What a download does with a longer body: by default it fails (the empty text).
    MTBodyOverflow Overflow = MTBodyOverflow::Fail;
};

} // namespace tollmarsh
