#include "net/InternetRoutine.h"

#include <cstddef>
#include <memory>

#include "foundation/BusyAnswer.h"
#include "foundation/NotValid.h"
#include "platform/Internet.h"
#include "platform/MessagePump.h"

namespace tollmarsh
{

namespace
{

constexpr std::size_t kReadBlock = 1000;

bool IsAborted(const MTDownloadSettings& settings)
{
    return settings.Aborted && settings.Aborted->load();
}

// Tries `call` up to `Attempts` times, letting the thread's windows breathe before each try.
// An exception out of the call is one failed attempt; the abort flag is looked at after every
// attempt, the successful one included, and abandons the download.
template <class Call> bool Attempt(const MTDownloadSettings& settings, Call call)
{
    bool done = false;
    // 64 bits, so that a count of INT32_MAX failing attempts cannot overflow.
    for (std::int64_t counter = 1; counter <= settings.Attempts && !done; ++counter)
    {
        ProcessMessages();
        try
        {
            done = call();
        }
        catch (...)
        {
            done = false;
        }
        if (IsAborted(settings))
            RaiseNotValid();
    }
    return done;
}

} // namespace

std::string DownloadUrl(const std::string& url, const MTDownloadSettings& settings)
{
    // Declared in this order so that the URL handle is closed before the session.
    std::unique_ptr<MTInternetSession> session;
    std::unique_ptr<MTInternetRequest> request;
    try
    {
        Attempt(settings, [&] {
            session = MTInternetSession::Open(settings.UserAgent, settings.AccessType);
            return session != nullptr;
        });
        if (!session || IsAborted(settings))
            RaiseNotValid();

        MTInternetRequestOptions options;
        options.Flags = kStandardRequestFlags;
        options.TotalTimeoutMs = settings.TotalTimeoutMs;
        options.Abort = settings.Aborted;
        Attempt(settings, [&] {
            request = session->OpenUrl(url, options);
            return request != nullptr;
        });
        if (!request || IsAborted(settings))
            RaiseNotValid();

        auto note = [&] {
            if (settings.Answer == nullptr)
                return;
            settings.Answer->Status = request->StatusCode();
            settings.Answer->RetryAfter = request->Header("Retry-After");
            settings.Answer->Refused = request->Header(kRefusalHeader);
        };
        std::string body;
        std::size_t bytesRead = 0;
        do
        {
            char buffer[kReadBlock];
            bytesRead = 0;
            const bool readOk =
                Attempt(settings, [&] { return request->Read(buffer, sizeof buffer, bytesRead); });
            if (!readOk || IsAborted(settings))
                RaiseNotValid();
            // A body at the limit is still read to its end, so it comes back exactly as one
            // below it would; only a byte beyond the limit stops the download.
            if (bytesRead > settings.MaxBodyBytes - body.size())
            {
                if (settings.Overflow == MTBodyOverflow::Fail)
                    RaiseNotValid();
                body.append(buffer, settings.MaxBodyBytes - body.size());
                note();
                // The request is closed unread: its connection is dropped, never reused.
                return body;
            }
            body.append(buffer, bytesRead);
        } while (bytesRead != 0);
        note();
        return body;
    }
    catch (const ENotValid&)
    {
        return std::string();
    }
}

MTInternetRoutine::MTInternetRoutine() = default;

MTInternetRoutine::~MTInternetRoutine() = default;

std::string MTInternetRoutine::GetUrlEx(const std::string& url, std::int32_t accessType)
{
    MTDownloadSettings settings;
    settings.UserAgent = UserAgent;
    settings.AccessType = accessType;
    settings.Attempts = Attempts;
    settings.Aborted = &Aborted;
    settings.MaxBodyBytes = MaxBodyBytes;
    settings.Overflow = Overflow;
    return DownloadUrl(url, settings);
}

std::string MTInternetRoutine::GetUrl(const std::string& url)
{
    return GetUrlEx(url, INTERNET_OPEN_TYPE_PRECONFIG);
}

} // namespace tollmarsh
