#include "platform/Internet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <proxy.h>

#include "foundation/AsciiText.h"
#include "platform/KerberosTicket.h"
#include "platform/MessagePump.h"
#include "platform/ProxyAddress.h"
#include "platform/ProxyAuthRounds.h"
#include "platform/ProxyCredentials.h"
#include "platform/ProxyEnvironment.h"
#include "platform/ProxyFailure.h"
#include "platform/ProxyText.h"
#include "platform/Secret.h"

namespace tollmarsh
{

namespace
{

// How often a waiting call looks at its abort flag. Short enough for a quick Stop, long
// enough that an idle wait costs nothing worth measuring.
constexpr int kAbortPollMs = 50;
// Without an abort flag the wait only has to wake up for curl's own timers, which
// curl_multi_poll honours by itself.
constexpr int kIdlePollMs = 1000;
constexpr long kMaxRedirects = 20;

bool LibraryReady()
{
    static const MTInternetLibrary holder;
    return holder.Ready();
}

struct FactoryDeleter
{
    void operator()(pxProxyFactory* factory) const { px_proxy_factory_free(factory); }
};
using FactoryHandle = std::unique_ptr<pxProxyFactory, FactoryDeleter>;

// The process's proxy resolvers. A resolver reads the system's settings anew on every query,
// so changed settings apply to the next request, but it answers one query at a time; a query
// takes a resolver no other thread is using, so queries run side by side. Resolvers live as
// long as the process and keep what they cache (a downloaded PAC script), and there are never
// more of them than queries that ran at the same time.
class SystemProxyResolvers
{
public:
    SystemProxyResolvers() = default;
    SystemProxyResolvers(const SystemProxyResolvers&) = delete;
    SystemProxyResolvers& operator=(const SystemProxyResolvers&) = delete;

    // A resolver for the caller alone until it is given back; null when none can be made.
    FactoryHandle Take()
    {
        {
            const std::lock_guard<std::mutex> guard(Lock);
            if (!Idle.empty())
            {
                FactoryHandle factory = std::move(Idle.back());
                Idle.pop_back();
                return factory;
            }
        }
        return FactoryHandle(px_proxy_factory_new());
    }

    void GiveBack(FactoryHandle factory) noexcept
    {
        if (!factory)
            return;
        try
        {
            const std::lock_guard<std::mutex> guard(Lock);
            Idle.push_back(std::move(factory));
        }
        catch (...)
        {
            // Out of memory for the list: the resolver goes, the next query makes another.
        }
    }

private:
    std::mutex Lock;
    std::vector<FactoryHandle> Idle;
};

SystemProxyResolvers& Resolvers()
{
    // Never destroyed: freeing a resolver unloads libproxy's PAC-runner plugin, and at exit
    // threads of its script engine may still be running in it, which crashes the ending
    // process after all its work is done.
    static SystemProxyResolvers* const resolvers = new SystemProxyResolvers;
    return *resolvers;
}

// Holds a resolver for one query and gives it back however the query ends.
class BorrowedResolver
{
public:
    BorrowedResolver() : Factory(Resolvers().Take()) {}
    ~BorrowedResolver() { Resolvers().GiveBack(std::move(Factory)); }
    BorrowedResolver(const BorrowedResolver&) = delete;
    BorrowedResolver& operator=(const BorrowedResolver&) = delete;

    pxProxyFactory* get() const { return Factory.get(); }

private:
    FactoryHandle Factory;
};

struct ProxyListDeleter
{
    void operator()(char** list) const { px_proxy_factory_free_proxies(list); }
};

// The proxy address curl should use for one entry of the system's list: the empty text for a
// direct connection, false for an entry curl cannot use.
bool CurlProxyFor(std::string_view entry, std::string& proxy)
{
    const std::size_t schemeEnd = entry.find("://");
    if (schemeEnd == std::string_view::npos)
        return false;
    const std::string_view scheme = entry.substr(0, schemeEnd);
    if (scheme == "direct")
    {
        proxy.clear();
        return true;
    }
    // A SOCKS server of unstated version is taken as SOCKS 5, the version desktop settings
    // mean; curl alone would read it as SOCKS 4.
    if (scheme == "socks")
    {
        proxy = "socks5";
        proxy += entry.substr(schemeEnd);
        return true;
    }
    static constexpr std::string_view usable[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(usable), std::end(usable), scheme) == std::end(usable))
        return false;
    proxy.assign(entry);
    return true;
}

struct UrlDeleter
{
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct EasyDeleter
{
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter
{
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

static_assert(kAuthBasic == CURLAUTH_BASIC && kAuthDigest == CURLAUTH_DIGEST && kAuthNtlm == CURLAUTH_NTLM &&
              kAuthNegotiate == CURLAUTH_NEGOTIATE);

std::string TakeUrlPart(CURLU* url, CURLUPart part, unsigned int flags, bool& ok)
{
    char* raw = nullptr;
    const CURLUcode code = curl_url_get(url, part, &raw, flags);
    std::string text;
    if (code == CURLUE_OK && raw)
        text = raw;
    else if (code != CURLUE_NO_USER && code != CURLUE_NO_PASSWORD)
        ok = false;
    curl_free(raw);
    return text;
}

// The scheme each proxy took from each user, learned from its first request for
// authentication, so that the requests after it (on other threads, on new connections) offer
// it at once instead of asking the proxy again.
std::mutex gSchemeLock;
std::map<std::string, unsigned long> gKnownSchemes;

unsigned long KnownScheme(const std::string& key)
{
    const std::lock_guard<std::mutex> guard(gSchemeLock);
    const auto found = gKnownSchemes.find(key);
    return found == gKnownSchemes.end() ? 0 : found->second;
}

void LearnScheme(const std::string& key, unsigned long scheme) noexcept
{
    try
    {
        const std::lock_guard<std::mutex> guard(gSchemeLock);
        gKnownSchemes[key] = scheme;
    }
    catch (...)
    {
        // Out of memory: the next request asks the proxy again.
    }
}

void ForgetScheme(const std::string& key)
{
    const std::lock_guard<std::mutex> guard(gSchemeLock);
    gKnownSchemes.erase(key);
}

// Wipes a text that may hold a password (a proxy address as configured) when it goes.
class WipedOnExit
{
public:
    explicit WipedOnExit(std::string& text) : Text(text) {}
    ~WipedOnExit() { explicit_bzero(Text.data(), Text.size()); }
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;

private:
    std::string& Text;
};

// Whether `text` holds a C0 control character, which curl refuses in a proxy address.
bool HasControlCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Whether a host of a proxy address is an IPv4 or IPv6 address rather than a name.
bool IsAddressLiteral(const std::string& host)
{
    in_addr v4{};
    return (!host.empty() && host.front() == '[') || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// The certificate authorities the user points at instead of the system's store, as the
// command-line HTTP tools and OpenSSL read them; empty for the system's store.
std::string CertificateBundle()
{
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"})
    {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return std::string();
}

// The keep-alive scope in force on this thread, the outermost one; null outside any.
thread_local MTInternetKeepAlive::Kept* tKept = nullptr;

// "Pragma: no-cache" as a header list curl only reads, so no request has to build one.
char gPragmaNoCache[] = "Pragma: no-cache";
curl_slist gPragmaNoCacheHeader = {gPragmaNoCache, nullptr};

} // namespace

MTInternetLibrary::MTInternetLibrary() : Initialised(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}

MTInternetLibrary::~MTInternetLibrary()
{
    if (Initialised)
        curl_global_cleanup();
}

// The handles a keep-alive scope holds between the requests of its thread. The connections a
// finished request leaves open live in the multi handle, so the thread's next request reuses
// them; it sets all of its options anew on the reset easy handle. A request holds the handles
// it uses alone and gives them back to the scope of the thread that closes it.
struct MTInternetKeepAlive::Kept
{
    // Declared in this order so that the easy handle goes before the multi handle, whose
    // destruction closes the connections.
    MultiHandle Multi;
    EasyHandle Easy;
    // The certificate bundle the kept easy handle was set up with.
    std::string EasyBundle;
};

MTInternetKeepAlive::MTInternetKeepAlive()
{
    if (!tKept)
    {
        Handles = std::make_unique<Kept>();
        tKept = Handles.get();
    }
}

MTInternetKeepAlive::~MTInternetKeepAlive()
{
    if (Handles)
        tKept = nullptr;
}

bool IsLoopbackUrl(const std::string& url)
{
    // curl's own parser, so that the host is the one curl will connect to, with its numeric
    // IPv4 spellings already turned into dotted decimal.
    const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    char* rawHost = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &rawHost, 0) != CURLUE_OK || !rawHost)
        return false;
    std::string host(rawHost);
    curl_free(rawHost);

    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    {
        host = host.substr(1, host.size() - 2);
        in6_addr address{};
        if (inet_pton(AF_INET6, host.c_str(), &address) != 1)
            return false;
        if (IN6_IS_ADDR_LOOPBACK(&address))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
    }
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
        return (ntohl(address.s_addr) >> 24) == 127;
    std::transform(host.begin(), host.end(), host.begin(), AsciiLower);
    constexpr std::string_view kLocalhost = "localhost";
    constexpr std::string_view kUnderLocalhost = ".localhost";
    return host == kLocalhost ||
           (host.size() > kUnderLocalhost.size() &&
            std::string_view(host).substr(host.size() - kUnderLocalhost.size()) == kUnderLocalhost);
}

namespace
{

// Where the system's proxy settings are read when no proxy variable applies.
constexpr const char* kDesktopSettings = "the desktop proxy settings";

// The proxy for `url` (as SystemProxyFor) and where it was set: the environment variable, or
// the desktop settings (libproxy, which also runs PAC files). The environment is read first,
// as the command-line tools read it; no_proxy applies to what either source says.
bool SystemProxyDecision(const std::string& url, std::string& proxy, std::string& source)
{
    proxy.clear();
    source.clear();
    if (IsLoopbackUrl(url))
        return true;
    std::string scheme;
    std::string host;
    int port = 0;
    const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK)
    {
        bool ok = true;
        scheme = TakeUrlPart(parsed.get(), CURLUPART_SCHEME, 0, ok);
        host = TakeUrlPart(parsed.get(), CURLUPART_HOST, 0, ok);
        port = std::atoi(TakeUrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, ok).c_str());
    }
    const MTEnvironmentLookup lookup = [](const char* name) -> const char* { return std::getenv(name); };
    MTEnvironmentProxy environment = EnvironmentProxyFor(scheme, host, port, lookup);
    const WipedOnExit wipeEnvironment(environment.Proxy);
    if (environment.Decides)
    {
        if (environment.Proxy.empty())
            return true;
        source = environment.Variable;
        // "proxy.corp:3128" is an http proxy, as every tool reads it.
        const std::string_view value = environment.Proxy;
        const std::size_t schemeEnd = value.find("://");
        if (schemeEnd == std::string_view::npos || value.substr(0, schemeEnd).find_first_of("/@?#:") !=
                                                        std::string_view::npos)
            proxy = "http://" + environment.Proxy;
        else if (!CurlProxyFor(value, proxy))
            proxy = environment.Proxy;
        return true;
    }

    std::unique_ptr<char*, ProxyListDeleter> list;
    {
        const BorrowedResolver resolver;
        if (!resolver.get())
            return false;
        list.reset(px_proxy_factory_get_proxies(resolver.get(), url.c_str()));
    }
    if (!list)
        return false;
    const char* noProxy = std::getenv("no_proxy");
    if (!noProxy || !*noProxy)
        noProxy = std::getenv("NO_PROXY");
    if (noProxy && NoProxyMatches(noProxy, host, port))
        return true;
    // The list is in order of preference; the first entry curl can use is taken.
    for (char** entry = list.get(); *entry; ++entry)
    {
        if (CurlProxyFor(*entry, proxy))
        {
            if (!proxy.empty())
                source = kDesktopSettings;
            return true;
        }
    }
    return false;
}

} // namespace

bool SystemProxyFor(const std::string& url, std::string& proxy)
{
    std::string source;
    return SystemProxyDecision(url, proxy, source);
}

// One transfer on a multi handle of its own while it lasts, driven only while a caller waits
// in OpenUrl or Read. Once the bytes not yet read cover what the waiting call asked for, the
// transfer is paused (curl keeps the piece it offered and stops reading the socket) until a
// later call needs more, so what is held here stays below one read's size plus one piece of
// curl's, however fast and however much the server sends.
struct MTInternetRequest::Transfer
{
    ~Transfer()
    {
        // Removing a transfer that has not ended closes its connection, so no later request
        // can read what is left of this answer.
        if (Added)
            curl_multi_remove_handle(Multi.get(), Easy.get());
        MTInternetKeepAlive::Kept* cache = tKept;
        if (!cache)
            return;
        if (!cache->Multi)
            cache->Multi = std::move(Multi);
        // The easy handle is kept without a reset, so that it remembers the authentication
        // scheme its proxy wanted and offers it at once next time (on a kept NTLM connection
        // it sends nothing: the connection is authenticated). Every option a request sets, it
        // sets anew; the pointers into this transfer go now. A handle that had a cookie engine
        // is not used again: its cookies would carry over.
        if (!CookieEngine && !cache->Easy && Easy)
        {
            curl_easy_setopt(Easy.get(), CURLOPT_WRITEDATA, nullptr);
            curl_easy_setopt(Easy.get(), CURLOPT_HEADERDATA, nullptr);
            curl_easy_setopt(Easy.get(), CURLOPT_ERRORBUFFER, nullptr);
            curl_easy_setopt(Easy.get(), CURLOPT_PROXYPASSWORD, nullptr);
            curl_easy_setopt(Easy.get(), CURLOPT_PROXY, nullptr);
            cache->Easy = std::move(Easy);
            cache->EasyBundle = Bundle;
        }
    }

    // Takes the thread's idle handles, or makes new ones; false when curl cannot make them.
    bool TakeHandles(bool cookieEngine, const std::string& bundle)
    {
        CookieEngine = cookieEngine;
        Bundle = bundle;
        MTInternetKeepAlive::Kept* cache = tKept;
        if (cache && cache->Multi)
            Multi = std::move(cache->Multi);
        else
            Multi.reset(curl_multi_init());
        // A handle set up with other certificate authorities is not reused: curl cannot be
        // told to go back to its built-in store.
        if (cache && cache->Easy && cache->EasyBundle == bundle)
            Easy = std::move(cache->Easy);
        else
            Easy.reset(curl_easy_init());
        return Multi && Easy;
    }

    // Drives the transfer until `enough()` holds or the transfer has ended. False when the
    // abort flag stopped it; the transfer then counts as failed.
    template <class Predicate> bool Run(Predicate enough)
    {
        const int pollMs = Abort ? kAbortPollMs : kIdlePollMs;
        while (!Done && !enough())
        {
            if (Abort && Abort->load())
            {
                Finish(CURLE_ABORTED_BY_CALLBACK);
                return false;
            }
            if (Paused)
            {
                // Hands the piece curl kept to TakeBody at once, which may pause again.
                Paused = false;
                if (curl_easy_pause(Easy.get(), CURLPAUSE_CONT) != CURLE_OK)
                {
                    Finish(CURLE_FAILED_INIT);
                    break;
                }
                if (enough())
                    break;
            }
            int running = 0;
            if (curl_multi_perform(Multi.get(), &running) != CURLM_OK)
            {
                Finish(CURLE_FAILED_INIT);
                break;
            }
            CollectEnd();
            if (Done || enough())
                break;
            if (curl_multi_poll(Multi.get(), nullptr, 0, pollMs, nullptr) != CURLM_OK)
            {
                Finish(CURLE_FAILED_INIT);
                break;
            }
            // A UI thread waiting for a server that is slow to connect or answer keeps handling
            // its window messages (a no-op on threads without such a pump).
            ProcessMessagesWhileWaiting();
        }
        return true;
    }

    void CollectEnd()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(Multi.get(), &left))
        {
            if (message->msg == CURLMSG_DONE)
                Finish(message->data.result);
        }
    }

    void Finish(CURLcode result)
    {
        if (!Done)
        {
            Done = true;
            Result = result;
        }
    }

    bool Failed() const { return Done && Result != CURLE_OK; }

    static std::size_t TakeBody(char* data, std::size_t size, std::size_t count, void* user) noexcept
    {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        if (length > 0 && self->Pending.size() - self->PendingPos >= self->Wanted)
        {
            self->Paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        try
        {
            self->Pending.append(data, length);
        }
        catch (...)
        {
            // A short count makes curl fail the transfer, which the next read reports.
            return 0;
        }
        if (length > 0)
            self->BodyStarted = true;
        return length;
    }

    // Collects the schemes of the Proxy-Authenticate headers of the latest answer: only names
    // we know, each once, since whatever else a proxy sends may hold terminal controls.
    static std::size_t TakeHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept
    {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
        constexpr std::string_view kName = "proxy-authenticate:";
        try
        {
            if (line.substr(0, 5) == "HTTP/")
                self->AskedSchemes.clear();
            else if (line.size() > kName.size() &&
                     std::equal(kName.begin(), kName.end(), line.begin(),
                                [](char a, char b) { return a == AsciiLower(b); }))
            {
                const std::string scheme = KnownAuthScheme(line.substr(kName.size()));
                if (!scheme.empty() && self->AskedSchemes.find(scheme) == std::string::npos)
                {
                    if (!self->AskedSchemes.empty())
                        self->AskedSchemes += ", ";
                    self->AskedSchemes += scheme;
                }
            }
        }
        catch (...)
        {
            return 0;
        }
        return length;
    }

    bool SetUp(const std::string& url, const MTInternetRequestOptions& options, const std::string& agent,
               const char* proxyUrl, bool httpProxy, bool credentials, const char* optionUser,
               const char* optionPassword, const std::string& bundle, unsigned long schemes);

    // Whether the proxy answered 407 to the request, or to its tunnel.
    bool RefusedByProxy() const
    {
        if (ProxyHostPort.empty())
            return false;
        long connectCode = 0;
        curl_easy_getinfo(Easy.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
        long code = 0;
        curl_easy_getinfo(Easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return connectCode == 407 || (!Failed() && code == 407);
    }

    // Keeps why the request failed at the proxy (or at a certificate) for the front ends.
    void RecordFailure(const std::string& url) const
    {
        MTProxyFailure failure;
        failure.Proxy = ProxyHostPort;
        if (RefusedByProxy())
        {
            failure.Kind = MTProxyFailureKind::AuthenticationRefused;
            failure.Schemes = AskedSchemes;
            failure.Credentials = Credentials;
            failure.NtlmUnsendable = NtlmUnsendable;
            failure.KerberosNeedsName = KerberosNeedsName;
            failure.KerberosHost = KerberosHost;
            failure.NetrcUnsafe = Credentials == MTCredentialOrigin::None && NetrcWasUnsafe();
        }
        else if (!Failed())
            return;
        else if (Result == CURLE_PEER_FAILED_VERIFICATION || Result == CURLE_SSL_CACERT_BADFILE ||
                 Result == CURLE_SSL_ISSUER_ERROR || Result == CURLE_SSL_CERTPROBLEM)
        {
            failure.Kind = MTProxyFailureKind::Certificate;
            // The library's text may quote what the peer sent; never anything of a proxy address
            // with user information.
            const std::string_view text = ErrorText[0] ? ErrorText : curl_easy_strerror(Result);
            failure.Detail = CleanNetworkText(text.find('@') == std::string_view::npos
                                                  ? text
                                                  : std::string_view(curl_easy_strerror(Result)));
            long connectCode = 0;
            curl_easy_getinfo(Easy.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
            const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
            bool ok = true;
            // Through a proxy reached over TLS, a failure before the proxy answered anything
            // is the proxy's own certificate.
            if (ProxyTls && connectCode == 0)
                failure.Server = ProxyHostPort;
            else if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK)
                failure.Server = TakeUrlPart(parsed.get(), CURLUPART_HOST, 0, ok) + ":" +
                                 TakeUrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, ok);
        }
        else if (ProxyHostPort.empty())
            return;
        else if (Result == CURLE_COULDNT_RESOLVE_PROXY)
        {
            failure.Kind = MTProxyFailureKind::Unreachable;
            failure.Detail = "its name is unknown";
        }
        else if (Result == CURLE_COULDNT_CONNECT)
        {
            failure.Kind = MTProxyFailureKind::Unreachable;
            long osError = 0;
            curl_easy_getinfo(Easy.get(), CURLINFO_OS_ERRNO, &osError);
            failure.Detail = osError == ECONNREFUSED || osError == 0
                                 ? std::string("connection refused")
                                 : std::strerror(static_cast<int>(osError));
        }
        else if (Result == CURLE_OPERATION_TIMEDOUT)
        {
            curl_off_t connected = 0;
            curl_easy_getinfo(Easy.get(), CURLINFO_CONNECT_TIME_T, &connected);
            if (connected != 0)
                return;
            failure.Kind = MTProxyFailureKind::Unreachable;
            failure.Detail = "no answer in time";
        }
        else
            return;
        RecordProxyFailure(failure);
    }

    MultiHandle Multi;
    EasyHandle Easy;
    std::string Bundle;
    // The proxy as "host:port", empty without one, and whether it is reached over TLS.
    std::string ProxyHostPort;
    std::string ProxyHost;
    bool ProxyTls = false;
    // What a refusal is explained with.
    MTCredentialOrigin Credentials = MTCredentialOrigin::None;
    bool NtlmUnsendable = false;
    bool KerberosNeedsName = false;
    std::string KerberosHost;
    std::string AskedSchemes;
    char ErrorText[CURL_ERROR_SIZE] = {};
    bool CookieEngine = false;
    bool Added = false;
    const std::atomic<bool>* Abort = nullptr;
    std::string Pending;
    std::size_t PendingPos = 0;
    // How many unread bytes the waiting call needs; more are not taken from curl.
    std::size_t Wanted = 1;
    bool Paused = false;
    bool BodyStarted = false;
    bool Done = false;
    CURLcode Result = CURLE_OK;
};

// Sets every option of one request on the transfer's easy handle. `proxyUrl` is the proxy ("" for
// none), with the user name and password in it when `credentials`; `schemes` are the proxy
// authentication schemes offered. False when curl refuses an option.
bool MTInternetRequest::Transfer::SetUp(const std::string& url, const MTInternetRequestOptions& options,
                                        const std::string& agent, const char* proxyUrl, bool httpProxy,
                                        bool credentials, const char* optionUser, const char* optionPassword,
                                        const std::string& bundle, unsigned long schemes)
{
    const bool cookies = !(options.Flags & INTERNET_FLAG_NO_COOKIES);
    // A kept handle still has the options of its last request: every option is set here,
    // those a request may leave out to their defaults.
    CURL* easy = Easy.get();
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
    // Worker threads share the process: time-outs must not rely on signals.
    ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // A new connection looks its server's name up anew, as if nothing had been kept.
    ok = ok && curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kInternetConnectTimeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kInternetStallTimeoutSeconds) == CURLE_OK;
    ok = ok &&
         curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                          static_cast<long>(std::max<std::int64_t>(options.TotalTimeoutMs, 0))) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.empty() ? nullptr : agent.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPHEADER,
                                (options.Flags & INTERNET_FLAG_PRAGMA_NOCACHE) ? &gPragmaNoCacheHeader
                                                                               : nullptr) == CURLE_OK;
    if (cookies)
        ok = ok && curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "") == CURLE_OK;
    // Certificates are always verified (curl's default, never turned off), against the
    // system's store unless the user named other authorities.
    if (!bundle.empty())
    {
        ok = ok && curl_easy_setopt(easy, CURLOPT_CAINFO, bundle.c_str()) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, bundle.c_str()) == CURLE_OK;
    }
    // The proxy is always given explicitly, "" meaning none, and the bypass list is emptied:
    // the system's answer above already took its exceptions into account, and curl's own
    // reading of the environment must not override it.
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_NOPROXY, "") == CURLE_OK;
    if (credentials)
    {
        // The user name and password travel inside the proxy address, percent-encoded: curl
        // decodes them there exactly once, also on the rounds after a 407, whereas the separate
        // options are decoded again on every round (a password "rd%2520" would become "rd ").
        // Only control characters, which curl refuses inside an address, go as options, as they
        // are: without a '%' the decoding changes nothing.
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, optionUser) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, optionPassword) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYAUTH, schemes) == CURLE_OK;
    }
    else if (httpProxy && (schemes & CURLAUTH_NEGOTIATE))
    {
        // No password: the user's Kerberos ticket is all we can offer. An empty user name
        // makes curl answer a proxy's request for authentication at all.
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, "") == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, "") == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_NEGOTIATE) == CURLE_OK;
    }
    else
    {
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, nullptr) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, nullptr) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_BASIC) == CURLE_OK;
    }
    ok = ok && curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ErrorText) == CURLE_OK;
    ok = ok &&
         curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &MTInternetRequest::Transfer::TakeBody) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
    ok = ok &&
         curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &MTInternetRequest::Transfer::TakeHeader) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERDATA, this) == CURLE_OK;
    return ok;
}

MTInternetSession::MTInternetSession(std::string agent, std::int32_t accessType)
    : AgentName(std::move(agent)), Access(accessType)
{}

MTInternetSession::~MTInternetSession() = default;

std::unique_ptr<MTInternetSession> MTInternetSession::Open(const std::string& agent, std::int32_t accessType)
{
    if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT)
        return nullptr;
    // The system's proxy settings are read at the first request that needs them: making a
    // resolver loads every plugin of the proxy library (a script engine among them), which a
    // session whose requests all go to loopback addresses never needs.
    if (!LibraryReady())
        return nullptr;
    return std::unique_ptr<MTInternetSession>(new MTInternetSession(agent, accessType));
}

std::unique_ptr<MTInternetRequest> MTInternetSession::OpenUrl(const std::string& url,
                                                              const MTInternetRequestOptions& options) const
{
    std::string proxy;
    const WipedOnExit wipeProxy(proxy);
    std::string source;
    if (Access == INTERNET_OPEN_TYPE_PRECONFIG && !SystemProxyDecision(url, proxy, source))
        return nullptr;
    const bool viaProxy = !proxy.empty();

    MTProxyAddress address;
    if (viaProxy)
    {
        MTProxyAddressError error = MTProxyAddressError::None;
        if (!ParseProxyAddress(proxy, address, error))
        {
            MTProxyFailure failure;
            failure.Kind = MTProxyFailureKind::BadAddress;
            failure.Proxy = ProxyAddressForDisplay(proxy);
            failure.Detail = ProxyAddressErrorText(error);
            failure.Source = source;
            RecordProxyFailure(failure);
            return nullptr;
        }
    }

    const MTProxyCredentials credentials = viaProxy ? ProxyCredentialsFor(address) : MTProxyCredentials();
    const bool hasCredentials = credentials.Origin != MTCredentialOrigin::None;
    const std::string_view user = credentials.User;
    const std::string_view password = credentials.Password ? credentials.Password->View() : std::string_view();
    const MTNtlmText userKind = NtlmTextKind(user);
    const MTNtlmText passwordKind = NtlmTextKind(password);
    const bool ntlmUnsendable = userKind == MTNtlmText::Unsendable || passwordKind == MTNtlmText::Unsendable;
    const bool ntlmOwnRound =
        !ntlmUnsendable && (userKind == MTNtlmText::Latin1 || passwordKind == MTNtlmText::Latin1);

    const bool cookies = !(options.Flags & INTERNET_FLAG_NO_COOKIES);
    const std::string bundle = CertificateBundle();
    // Without a password only Kerberos can be offered, and only once the proxy asked for it:
    // offered at once, curl would make a Kerberos context for every request to a proxy that
    // wants none.
    const std::string schemeKey = address.Url() + '\n' + credentials.User;
    const bool authenticating = viaProxy && (hasCredentials || address.Http());
    const unsigned long learned = authenticating ? KnownScheme(schemeKey) : 0;
    unsigned long schemes = authenticating ? FirstAuthOffer(hasCredentials, ntlmOwnRound, learned) : 0;
    const bool controls = hasCredentials && (HasControlCharacter(user) || HasControlCharacter(password));
    if (controls && (user.find('%') != std::string_view::npos || password.find('%') != std::string_view::npos))
    {
        MTProxyFailure failure;
        failure.Kind = MTProxyFailureKind::CredentialsUnsendable;
        failure.Proxy = address.HostPort();
        failure.Credentials = credentials.Origin;
        RecordProxyFailure(failure);
        return nullptr;
    }
    for (int round = 1;; ++round)
    {
        // curl widens each byte to 16 bits for NTLM: ISO-8859-1 bytes widen to the right
        // UTF-16, UTF-8 ones to wrong characters.
        const bool latin1 = viaProxy && hasCredentials && ntlmOwnRound && schemes == kAuthNtlm;
        MTSecret roundUser;
        MTSecret roundPassword;
        if (latin1)
        {
            Utf8ToLatin1(user, roundUser);
            Utf8ToLatin1(password, roundPassword);
        }
        else if (hasCredentials)
        {
            // Secrets cost pages of their own: only requests that carry credentials make them.
            roundUser.Assign(user);
            roundPassword.Assign(password);
        }
        MTSecret libraryUrl;
        std::string plainUrl;
        if (viaProxy && hasCredentials && !controls)
            libraryUrl = LibraryProxyUrl(address, roundUser.View(), roundPassword.View(), true);
        else if (viaProxy)
            plainUrl = address.Url();

        auto transfer = std::make_unique<MTInternetRequest::Transfer>();
        transfer->Abort = options.Abort;
        if (!transfer->TakeHandles(cookies, bundle))
            return nullptr;
        transfer->ProxyHostPort = viaProxy ? address.HostPort() : std::string();
        transfer->ProxyHost = address.Host;
        transfer->ProxyTls = address.Tls();
        transfer->Credentials = credentials.Origin;
        if (!transfer->SetUp(url, options, AgentName, libraryUrl.Empty() ? plainUrl.c_str() : libraryUrl.CStr(),
                             address.Http(), hasCredentials,
                             controls ? roundUser.CStr() : nullptr, controls ? roundPassword.CStr() : nullptr,
                             bundle, schemes) ||
            curl_multi_add_handle(transfer->Multi.get(), transfer->Easy.get()) != CURLM_OK)
            return nullptr;
        transfer->Added = true;

        MTInternetRequest::Transfer& running = *transfer;
        if (!running.Run([&running] { return running.BodyStarted; }))
            return nullptr;
        if (authenticating)
        {
            long offered = 0;
            curl_easy_getinfo(running.Easy.get(), CURLINFO_PROXYAUTH_AVAIL, &offered);
            const auto usable = static_cast<unsigned long>(offered) & kAuthWithCredentials;
            const bool refused = running.RefusedByProxy();
            if (!refused && usable && hasCredentials)
                LearnScheme(schemeKey, PreferredAuthScheme(usable & schemes));
            if (refused)
            {
                MTAuthRound state;
                state.HasCredentials = hasCredentials;
                state.NtlmNeedsOwnRound = ntlmOwnRound;
                state.Offered = schemes;
                state.Learned = learned != 0 && schemes == learned && round == 1;
                state.Round = round;
                const unsigned long next = NextAuthOffer(state, usable);
                if (next)
                {
                    if (state.Learned)
                        ForgetScheme(schemeKey);
                    if (!hasCredentials)
                        LearnScheme(schemeKey, next);
                    schemes = next;
                    continue;
                }
                running.NtlmUnsendable = hasCredentials && ntlmUnsendable && (usable & kAuthNtlm);
                // The window may ask the user; the request then starts over with what was typed.
                if ((!hasCredentials || credentials.Origin == MTCredentialOrigin::User) &&
                    AskProxyCredentials(address.Host, address.Port))
                    return OpenUrl(url, options);
                if (!hasCredentials)
                {
                    // A ticket for "HTTP/10.1.1.1" exists nowhere: say so rather than "get one".
                    if ((usable & kAuthNegotiate) && IsAddressLiteral(address.Host) && HasKerberosTicket())
                    {
                        running.KerberosNeedsName = true;
                        const std::string name = ReverseLookupName(address.Host);
                        if (!name.empty())
                            running.KerberosHost = name + ":" + std::to_string(address.Port);
                    }
                }
            }
        }
        // A proxy's refusal is an answer like any other; it is only recorded, with the failures.
        running.RecordFailure(url);
        // Once the body has begun the answer is there, even when curl already knows that it
        // breaks off later (all of it may arrive in one round): that failure is the reads' to report.
        if (!running.BodyStarted && running.Failed())
            return nullptr;
        return std::unique_ptr<MTInternetRequest>(new MTInternetRequest(std::move(transfer)));
    }
}

MTInternetRequest::MTInternetRequest(std::unique_ptr<Transfer> transfer) : State(std::move(transfer)) {}

MTInternetRequest::~MTInternetRequest() = default;

bool MTInternetRequest::Read(char* buffer, std::size_t size, std::size_t& bytesRead)
{
    bytesRead = 0;
    if (size == 0)
        return false;
    Transfer& transfer = *State;
    // A read waits for all it asked for unless the body ends first, so the number of reads a
    // body takes does not depend on how the network happened to split it.
    if (transfer.Pending.size() - transfer.PendingPos < size)
    {
        // Fewer than `size` bytes are left to move, so compacting here keeps reading linear.
        transfer.Pending.erase(0, transfer.PendingPos);
        transfer.PendingPos = 0;
        transfer.Wanted = size;
        if (!transfer.Run([&transfer, size] { return transfer.Pending.size() >= size; }))
            return false;
    }
    if (transfer.PendingPos < transfer.Pending.size())
    {
        bytesRead = std::min(size, transfer.Pending.size() - transfer.PendingPos);
        std::memcpy(buffer, transfer.Pending.data() + transfer.PendingPos, bytesRead);
        transfer.PendingPos += bytesRead;
        return true;
    }
    return transfer.Done && transfer.Result == CURLE_OK;
}

std::string MTInternetRequest::Header(const std::string& name) const
{
    curl_header* header = nullptr;
    if (curl_easy_header(State->Easy.get(), name.c_str(), 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr || header->value == nullptr)
        return std::string();
    return header->value;
}

long MTInternetRequest::StatusCode() const
{
    long code = 0;
    if (curl_easy_getinfo(State->Easy.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        return 0;
    return code;
}

} // namespace tollmarsh

// libproxy looks the default port of a URL's scheme up with getservbyname for every URL it
// parses, twice a query. glibc's getservbyname holds one process-wide lock while it reads the
// services database and leaves its answer in one buffer for the whole process, so queries on
// several threads wait for each other and may read each other's answer ("https" for "http").
// This definition takes the place of glibc's in the program (the executable's symbol comes
// first): the same lookup, through getservbyname_r, reading the database anew on every call,
// with the answer kept per thread until that thread's next call.
extern "C" servent* getservbyname(const char* name, const char* proto)
{
    // Far beyond any line of a services database; only bounds the retries.
    constexpr std::size_t kMaxBuffer = 1 << 20;
    thread_local servent answer;
    thread_local std::vector<char> buffer;
    try
    {
        if (buffer.empty())
            buffer.resize(1024);
        for (;;)
        {
            servent* found = nullptr;
            const int error = getservbyname_r(name, proto, &answer, buffer.data(), buffer.size(), &found);
            if (error != ERANGE)
                return found;
            if (buffer.size() >= kMaxBuffer)
                return nullptr;
            buffer.resize(buffer.size() * 2);
        }
    }
    catch (...)
    {
        errno = ENOMEM;
        return nullptr;
    }
}
