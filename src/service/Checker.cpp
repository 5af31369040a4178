#include "service/Checker.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

#include "service/Admission.h"
#include "service/CurlLoop.h"
#include "service/GeoDatabase.h"
#include "service/Judge.h"
#include "service/JudgeClassify.h"
#include "service/Metrics.h"
#include "service/Resolver.h"
#include "service/ServiceSettings.h"
#include "service/SocketProbe.h"

namespace tollmarsh
{

namespace
{

using Clock = std::chrono::steady_clock;

// More than any token or greeting line; a proxy that sends more is not passing the judge on.
constexpr std::size_t kReadCap = 4096;
// A sealed record carries the headers the judge received, in hexadecimal.
constexpr std::size_t kRecordCapPerHeaderByte = 3;
// The answer must leave before the client's budget ends.
constexpr long kDeadlineMarginMs = 300;
constexpr long kMinBudgetMs = 700;
// Short enough that a failing self-test is tried again within seconds.
constexpr long kSelfTestBudgetMs = 3000;
// Fixed texts of a check that could not reach its proxy in time, or of this machine failing.
constexpr const char* kLocalShortage = "the service ran short of descriptors or memory";
constexpr const char* kTransferSetup = "the service could not set up a transfer";
constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; proxy judge)";
// The headers the service itself sends through an HTTP proxy; the judge diffs against them.
const std::vector<std::string>& kSentHeaders = ServiceSentHeaders();

enum class LegKind
{
    HttpGet,
    Connect,
    Socks4,
    Socks5,
    SmtpConnect,
    SmtpSocks4,
    SmtpSocks5,
    // The self-test: the judge fetched without a proxy, at the public address and at the
    // judge's own listener, then both again at this instance's own listeners.
    Direct,
    DirectJudge,
    LocalDirect,
    LocalDirectJudge,
};

bool IsDirect(LegKind kind)
{
    return kind == LegKind::Direct || kind == LegKind::DirectJudge || kind == LegKind::LocalDirect ||
           kind == LegKind::LocalDirectJudge;
}

const char* LegName(LegKind kind)
{
    switch (kind)
    {
    case LegKind::HttpGet:
        return "GET through the HTTP proxy";
    case LegKind::Connect:
        return "CONNECT tunnel";
    case LegKind::Socks4:
        return "SOCKS 4";
    case LegKind::Socks5:
        return "SOCKS 5";
    case LegKind::SmtpConnect:
        return "SMTP greeting through a CONNECT tunnel";
    case LegKind::SmtpSocks4:
        return "SMTP greeting through SOCKS 4";
    case LegKind::SmtpSocks5:
        return "SMTP greeting through SOCKS 5";
    case LegKind::Direct:
        return "judge self-test";
    case LegKind::DirectJudge:
        return "judge self-test at the judge's listener";
    case LegKind::LocalDirect:
        return "judge self-test at this instance's listener";
    case LegKind::LocalDirectJudge:
        return "judge self-test at this instance's judge listener";
    }
    return "leg";
}

bool IsSocks(LegKind kind)
{
    return kind == LegKind::Socks4 || kind == LegKind::Socks5 || kind == LegKind::SmtpSocks4 ||
           kind == LegKind::SmtpSocks5;
}

bool IsSmtp(LegKind kind)
{
    return kind == LegKind::SmtpConnect || kind == LegKind::SmtpSocks4 || kind == LegKind::SmtpSocks5;
}

std::uint8_t LegFlag(LegKind kind)
{
    switch (kind)
    {
    case LegKind::HttpGet:
        return pfHttp;
    case LegKind::Connect:
    case LegKind::SmtpConnect:
        return pfHttps;
    case LegKind::Socks4:
    case LegKind::SmtpSocks4:
        return pfSocks4;
    case LegKind::Socks5:
    case LegKind::SmtpSocks5:
        return pfSocks5;
    case LegKind::Direct:
    case LegKind::DirectJudge:
    case LegKind::LocalDirect:
    case LegKind::LocalDirectJudge:
        break;
    }
    return 0;
}

std::vector<LegKind> LegsOf(MTProxyType type)
{
    switch (type)
    {
    case MTProxyType::Http:
        return {LegKind::HttpGet, LegKind::Connect};
    case MTProxyType::Https:
        return {LegKind::Connect};
    case MTProxyType::Socks:
        return {LegKind::Socks4, LegKind::Socks5};
    case MTProxyType::Socks4:
        return {LegKind::Socks4};
    case MTProxyType::Socks5:
        return {LegKind::Socks5};
    case MTProxyType::EmailSocks4:
        return {LegKind::SmtpSocks4};
    case MTProxyType::EmailSocks5:
        return {LegKind::SmtpSocks5};
    case MTProxyType::EmailHttps:
        return {LegKind::SmtpConnect};
    }
    return {};
}

std::string FailureText(int code, MTGuardVerdict verdict)
{
    if (verdict != MTGuardVerdict::Allowed)
        return std::string("target refused: ") + GuardVerdictText(verdict);
    switch (static_cast<CURLcode>(code))
    {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return "host name not found";
    case CURLE_COULDNT_CONNECT:
        return "connection refused or unreachable";
    case CURLE_OPERATION_TIMEDOUT:
        return "no answer within the time budget";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return "connection closed or failed";
    case CURLE_WRITE_ERROR:
        return "answer too long";
    case CURLE_PROXY:
        return "the proxy refused or broke the handshake";
    default:
        // curl's own fixed text for the code, never anything the peer sent.
        return curl_easy_strerror(static_cast<CURLcode>(code));
    }
}

} // namespace

struct MTChecker::Impl
{
    struct RunningCheck;

    // One transfer of a check. Owns its easy handle and header list.
    struct Leg
    {
        ~Leg()
        {
            if (Easy != nullptr)
                curl_easy_cleanup(Easy);
            if (AwaitedAt != nullptr)
                AwaitedAt->ExpectAtMainDoor(-1);
            curl_slist_free_all(Headers);
        }
        Impl* Owner = nullptr;
        LegKind Kind = LegKind::HttpGet;
        // The judge this leg's request is due at through the main listener, told when it ends.
        const MTJudge* AwaitedAt = nullptr;
        CURL* Easy = nullptr;
        curl_slist* Headers = nullptr;
        std::string Nonce;
        std::string Body;
        MTGuardVerdict Verdict = MTGuardVerdict::Allowed;
        bool Finished = false;
        bool Passed = false;
        // socket() failed here (no descriptor, no memory): nothing is known of the proxy.
        bool LocalFailure = false;
        // A socket of the transfer was connected when curl closed it (see CloseSocket).
        bool Connected = false;
        // The transfer's connection while curl holds it, for the end of the connect phase.
        int Socket = -1;
        // A mail leg's way through the proxy is open: its conversation has begun.
        bool Through = false;
        // The leg's connection got through (curl awaits the proxy's answer) and admission
        // has heard of it; a leg that ends unsettled is settled by the check's Leave.
        bool Settled = false;
        MTIpAddress Address;
        int Code = 0;
        long long Milliseconds = 0;
        std::string LocalIp;
        // The SMTP conversation after a connect-only transfer: what was read and not yet
        // taken as lines, how far it got, the line that should carry the token, why it failed.
        Clock::time_point Deadline;
        int Stage = 0;
        std::string Reply;
        std::string TalkFailure;
        // What the judge saw, from the sealed record that came back, once opened.
        std::optional<MTJudgeRecord> Record;
        MTSealFault RecordFault = MTSealFault::None;
    };

    enum class Stage
    {
        Resolving,
        Waiting,
        Connecting,
    };

    struct RunningCheck
    {
        MTProxyType Type = MTProxyType::Http;
        MTCheckQuery Query;
        Stage At = Stage::Resolving;
        std::uint64_t ResolveId = 0;
        // The address connected to, by number, and whether the check holds its slot.
        MTIpAddress Address;
        bool HoldsSlot = false;
        Clock::time_point End;
        std::string NotTried;
        std::string Unavailable;
        std::vector<std::unique_ptr<Leg>> Legs;
        std::size_t Pending = 0;
        Clock::time_point Start;
        Done Finish;
        // Answers the check at its budget with what is known, whether or not curl's own
        // timeouts have fired by then.
        std::unique_ptr<boost::asio::steady_timer> Deadline;
        // Ends the legs still without a connection (or a SOCKS leg still without an answer to
        // its greeting) at the end of the connect phase.
        std::unique_ptr<boost::asio::steady_timer> ConnectDeadline;
    };

    Impl(MTCurlLoop& curl, MTResolver& resolver, MTAdmission& admission, MTJudge& judge, MTMetrics& metrics,
         const MTGuardSettings& guard, const MTServiceSettings& settings, MTJudgeTargets targets)
        : Curl(curl), Resolver(resolver), Admission(admission), Judge(judge), Metrics(metrics), Guard(guard),
          Settings(settings), Targets(std::move(targets)), Exits(settings.GeoIpDb, settings.AsnDb),
          Wake(curl.Context())
    {
        Curl.OnFirstRead([this](void* easy) { LegConnected(easy); });
        for (const std::string& text : Settings.OwnAddresses)
        {
            if (const auto a = ParseIpAddress(text))
                OwnAddresses.push_back(*a);
        }
        for (const MTIpAddress& a : Guard.OwnAddresses)
            OwnAddresses.push_back(a);
    }

    ~Impl()
    {
        for (auto& [id, check] : Checks)
            Abandon(*check);
    }

    void Abandon(RunningCheck& check)
    {
        if (check.At == Stage::Resolving)
            Resolver.Abandon(check.ResolveId);
        for (auto& leg : check.Legs)
        {
            if (!leg->Finished)
                Release(*leg);
        }
    }

    // Takes an unfinished leg off the loop without its completion: a mail leg's wait for the
    // greeter first (the descriptor is curl's and closes with the handle), then the transfer,
    // whose sockets curl lets go of through the socket callback.
    void Release(Leg& leg)
    {
        if (IsSmtp(leg.Kind))
        {
            curl_socket_t fd = CURL_SOCKET_BAD;
            if (curl_easy_getinfo(leg.Easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
                Curl.CancelWait(static_cast<int>(fd));
        }
        Curl.Cancel(leg.Easy);
    }

    // The check's budget is over: every leg still running fails as timed out and the check
    // is answered now. Its legs' completions find the check gone and do nothing.
    void TimeUp(std::uint64_t id)
    {
        const auto it = Checks.find(id);
        if (it == Checks.end())
            return;
        RunningCheck& check = *it->second;
        if (check.At == Stage::Resolving)
        {
            Resolver.Abandon(check.ResolveId);
            check.NotTried = "host name not resolved within the time budget";
        }
        else if (check.At == Stage::Waiting)
        {
            // Granted on another loop and on its way here: the slot is this check's to leave.
            if (!Admission.Withdraw(id))
                check.HoldsSlot = true;
            // Not tried is not a verdict: the program asks again later.
            check.Unavailable = kNoSlotInTime;
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - check.Start).count();
        for (auto& leg : check.Legs)
        {
            if (leg->Finished)
                continue;
            Release(*leg);
            leg->Finished = true;
            leg->Passed = false;
            leg->Code = CURLE_OPERATION_TIMEDOUT;
            leg->TalkFailure.clear();
            leg->Milliseconds = took;
        }
        Complete(id);
    }

    static curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address)
    {
        auto* leg = static_cast<Leg*>(user);
        if (purpose != CURLSOCKTYPE_IPCXN)
            return CURL_SOCKET_BAD;
        if (!IsDirect(leg->Kind))
        {
            int port = 0;
            const std::optional<MTIpAddress> target = IpAddressOf(&address->addr, address->addrlen, &port);
            if (!target)
            {
                leg->Verdict = MTGuardVerdict::Reserved;
                return CURL_SOCKET_BAD;
            }
            const MTGuardVerdict verdict = GuardTarget(leg->Owner->Guard, *target, port);
            if (verdict != MTGuardVerdict::Allowed)
            {
                leg->Verdict = verdict;
                leg->Owner->Metrics.CountGuardRefusal();
                return CURL_SOCKET_BAD;
            }
        }
        const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM))
            leg->LocalFailure = true;
        // With an egress address curl binds before it connects; the port is then chosen at
        // the connect, per destination, instead of by the bind out of the ports no socket on
        // that address holds, which closed legs lingering in TIME_WAIT use up within a minute
        // at a few hundred legs a second.
        if (fd >= 0)
        {
            const int on = 1;
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
            leg->Socket = fd;
        }
        return fd;
    }

    // Notes whether the proxy ever answered the connection: a socket closed unconnected was
    // refused, unreachable or unanswered.
    static int CloseSocket(void* user, curl_socket_t fd)
    {
        auto* leg = static_cast<Leg*>(user);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            leg->Connected = true;
        if (leg->Socket == fd)
            leg->Socket = -1;
        return close(fd);
    }

    // Inside curl: a leg's connection got through. Admission hears of it now; the checks it
    // lets go start from the loop, outside curl.
    void LegConnected(void* easy)
    {
        char* data = nullptr;
        if (curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_PRIVATE, &data) != CURLE_OK ||
            data == nullptr)
            return;
        auto* leg = reinterpret_cast<Leg*>(data);
        if (leg->Settled || IsDirect(leg->Kind))
            return;
        leg->Settled = true;
        Admission.Connected(leg->Address, Clock::now());
        boost::asio::post(Curl.Context(), [this] { StartGranted(Admission.Grant(Clock::now())); });
    }

    // Whether a finished leg counts as a failing connection to its proxy's address.
    static bool FailedToConnect(const Leg& leg)
    {
        if (leg.Passed || leg.LocalFailure || leg.Verdict != MTGuardVerdict::Allowed)
            return false;
        if (IsSmtp(leg.Kind))
            return leg.Code == CURLE_COULDNT_CONNECT;
        return !leg.Connected;
    }

    static std::size_t Write(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* leg = static_cast<Leg*>(user);
        const std::size_t bytes = size * count;
        const std::size_t cap =
            kReadCap + kRecordCapPerHeaderByte * static_cast<std::size_t>(leg->Owner->Settings.HeaderLimit);
        if (leg->Body.size() + bytes > cap)
            return 0;
        leg->Body.append(data, bytes);
        return bytes;
    }

    // The proxy by the number of the address resolved for it, so that curl never resolves.
    static std::string ProxyUrl(LegKind kind, const MTIpAddress& address, int port)
    {
        const char* scheme = "http://";
        if (kind == LegKind::Socks4 || kind == LegKind::SmtpSocks4)
            scheme = "socks4://";
        else if (kind == LegKind::Socks5 || kind == LegKind::SmtpSocks5)
            scheme = "socks5://";
        const std::string host = FormatIpAddress(address);
        return std::string(scheme) + (address.V6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }

    std::unique_ptr<Leg> MakeLeg(LegKind kind, const RunningCheck* check, long budgetMs)
    {
        auto leg = std::make_unique<Leg>();
        leg->Owner = this;
        leg->Kind = kind;
        leg->Easy = curl_easy_init();
        if (leg->Easy == nullptr)
            throw std::runtime_error("curl_easy_init failed");
        // The GET leg asks for the judge at its own listener: a plain forwarder to the
        // service delivers the request elsewhere, where the nonce does not count.
        const bool judgeListener = (kind == LegKind::HttpGet || kind == LegKind::DirectJudge ||
                                    kind == LegKind::LocalDirectJudge) &&
                                   !Targets.JudgeBase.empty();
        leg->Nonce = Judge.Issue(IsSmtp(kind)    ? MTJudgeDoor::Smtp
                                 : judgeListener ? MTJudgeDoor::JudgeListener
                                                 : MTJudgeDoor::MainListener);
        if (!IsSmtp(kind) && !judgeListener)
        {
            leg->AwaitedAt = &Judge;
            Judge.ExpectAtMainDoor(1);
        }
        CURL* e = leg->Easy;
        const bool local = kind == LegKind::LocalDirect || kind == LegKind::LocalDirectJudge;
        // A mail leg only has curl open the way through the proxy to the greeter; the SMTP
        // conversation is ours (Talk), so nothing in it can block the loop.
        const std::string url = IsSmtp(kind) ? "http://" + Targets.Smtp + "/"
                                : judgeListener
                                    ? (local ? Targets.LocalJudgeBase : Targets.JudgeBase) + "/judge/" + leg->Nonce
                                    : (local ? Targets.LocalBase : Targets.HttpBase) + "/judge/" + leg->Nonce;
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
        if (IsSmtp(kind))
            curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
        leg->Deadline = Clock::now() + std::chrono::milliseconds(budgetMs);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Should curl still resolve a name (the judge's, for SOCKS 4), taking the transfer off
        // the loop never waits for its resolver.
        curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        // A connect-only connection is never handed to another transfer; closing it at the end
        // of the transfer would take it away from the conversation.
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, IsSmtp(kind) ? 0L : 1L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, budgetMs);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, budgetMs);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::Write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, leg.get());
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::OpenSocket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, leg.get());
        curl_easy_setopt(e, CURLOPT_PRIVATE, leg.get());
        // A mail leg's connection outlives its transfer in curl's hands; it is told apart by
        // its result instead.
        if (!IsSmtp(kind) && !IsDirect(kind))
        {
            curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::CloseSocket);
            curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, leg.get());
        }
        curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        // The only request header curl adds on its own beyond Host, User-Agent and Accept.
        leg->Headers = curl_slist_append(nullptr, "Proxy-Connection:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, leg->Headers);
        // The own listeners are reached over loopback, from whatever address that takes.
        if (!Settings.Egress.empty() && !local)
            curl_easy_setopt(e, CURLOPT_INTERFACE, ("host!" + Settings.Egress).c_str());
        if (IsDirect(kind))
            curl_easy_setopt(e, CURLOPT_PROXY, "");
        else
        {
            leg->Address = check->Address;
            curl_easy_setopt(e, CURLOPT_PROXY, ProxyUrl(kind, check->Address, check->Query.Port).c_str());
            if (kind == LegKind::Connect || kind == LegKind::SmtpConnect)
                curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
        }
        return leg;
    }

    // Whether a judge of this deployment answered this leg's nonce: the record that came
    // back opens with the key for exactly this nonce. What the judge saw is kept for the
    // classification. A record that fails is counted and logged; a page that is no record
    // at all (a proxy's own error page) is only a failed leg.
    bool Judged(Leg& leg) const
    {
        if (leg.Code != CURLE_OK)
            return false;
        std::string_view answer = leg.Body;
        if (IsSmtp(leg.Kind))
        {
            if (leg.Stage != 3 || leg.Reply.rfind("214 ", 0) != 0)
                return false;
            answer = std::string_view(leg.Reply).substr(4);
        }
        if (!LooksSealed(answer))
            return false;
        MTOpenedRecord opened = Judge.Open(leg.Nonce, answer);
        if (opened.Fault != MTSealFault::None)
        {
            leg.RecordFault = opened.Fault;
            Metrics.CountRecordRejected(SealFaultName(opened.Fault));
            Judge.LogFault("leg", opened.Fault, IsDirect(leg.Kind) ? std::string() : FormatIpAddress(leg.Address));
            return false;
        }
        leg.Record = std::move(opened.Record);
        return true;
    }

    static bool SendText(Leg& leg, const std::string& text)
    {
        std::size_t sent = 0;
        // A few bytes on a fresh connection: the socket buffer takes them at once.
        return curl_easy_send(leg.Easy, text.data(), text.size(), &sent) == CURLE_OK && sent == text.size();
    }

    // The greeter's side of a mail leg: greeting, EHLO <nonce>, HELP; its answer to HELP is
    // the line that must carry the token. Reads what is there, then waits on the loop for
    // more until the leg's deadline.
    void Talk(Leg* leg, const std::function<void()>& finished)
    {
        auto fail = [&](const char* why) {
            leg->TalkFailure = why;
            finished();
        };
        for (;;)
        {
            char buffer[512];
            std::size_t got = 0;
            const CURLcode rc = curl_easy_recv(leg->Easy, buffer, sizeof buffer, &got);
            if (rc == CURLE_AGAIN)
                break;
            if (rc != CURLE_OK || got == 0)
                return fail("connection closed during the SMTP greeting");
            if (leg->Body.size() + got > kReadCap)
                return fail("answer too long");
            leg->Body.append(buffer, got);
        }
        for (auto end = leg->Body.find('\n'); end != std::string::npos; end = leg->Body.find('\n'))
        {
            std::string line = leg->Body.substr(0, end);
            leg->Body.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.size() >= 4 && line[3] == '-')
                continue;
            if (leg->Stage == 0 && line.rfind("220", 0) == 0)
            {
                if (!SendText(*leg, "EHLO " + leg->Nonce + "\r\n"))
                    return fail("could not send EHLO");
                leg->Stage = 1;
            }
            else if (leg->Stage == 1 && line.rfind("250", 0) == 0)
            {
                if (!SendText(*leg, "HELP\r\n"))
                    return fail("could not send HELP");
                leg->Stage = 2;
            }
            else if (leg->Stage == 2)
            {
                leg->Reply = line;
                leg->Stage = 3;
                return finished();
            }
            else
                return fail("not the judge's SMTP greeter");
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(leg->Deadline - Clock::now()).count();
        if (left <= 0)
            return fail("no answer within the time budget");
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(leg->Easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
            return fail("connection lost");
        Curl.WaitSocket(static_cast<int>(fd), false, static_cast<long>(left),
                        [this, leg, finished](bool ready) {
                            if (!ready)
                            {
                                leg->TalkFailure = "no answer within the time budget";
                                return finished();
                            }
                            Talk(leg, finished);
                        });
    }

    void Finished(Leg& leg, int code, const Clock::time_point start)
    {
        if (IsSmtp(leg.Kind))
            Curl.Cancel(leg.Easy);
        leg.Finished = true;
        leg.Code = code;
        leg.Milliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        char* local = nullptr;
        if (curl_easy_getinfo(leg.Easy, CURLINFO_LOCAL_IP, &local) == CURLE_OK && local != nullptr)
            leg.LocalIp = local;
        leg.Passed = Judged(leg);
    }

    // Where the operator's databases put the exit the judge saw.
    void RecordPlace(MTLegReport& line) const
    {
        if (!Exits.Enabled() || line.ExitAddress.empty())
            return;
        MTExitPlace place = Exits.Find(line.ExitAddress);
        line.Country = std::move(place.Country);
        line.Asn = place.Asn;
        line.AsName = std::move(place.AsName);
    }

    // A working proxy counts once, under the country of its first passed leg's exit.
    void CountPlace(const MTCheckReport& report)
    {
        if (!Exits.Enabled())
            return;
        for (const MTLegReport& leg : report.Legs)
        {
            if (leg.Passed)
            {
                Metrics.CountCountry(leg.Country);
                return;
            }
        }
    }

    void Complete(std::uint64_t id)
    {
        const auto it = Checks.find(id);
        RunningCheck& check = *it->second;
        MTCheckReport report;
        report.Type = check.Type;
        report.Query = check.Query;
        report.NotTried = check.NotTried;
        std::string unavailable = check.Unavailable;
        int failedConnections = 0;
        int unsettled = static_cast<int>(LegsOf(check.Type).size() - check.Legs.size());
        for (auto& leg : check.Legs)
        {
            if (!leg->Settled)
                ++unsettled;
            if (leg->LocalFailure)
                unavailable = kLocalShortage;
            if (FailedToConnect(*leg))
                ++failedConnections;
            MTLegReport line;
            line.Name = LegName(leg->Kind);
            line.Passed = leg->Passed;
            line.Milliseconds = leg->Milliseconds;
            if (leg->Record)
                line.ExitAddress = leg->Record->Peer;
            if (leg->Passed)
            {
                line.Flags = LegFlag(leg->Kind);
                if (leg->Kind == LegKind::HttpGet)
                {
                    std::vector<MTIpAddress> own = OwnAddresses;
                    if (const auto local = ParseIpAddress(leg->LocalIp))
                        own.push_back(*local);
                    switch (ClassifyJudgeRequest(leg->Record->Headers, kSentHeaders, own))
                    {
                    case MTAnonymity::Transparent:
                        break;
                    case MTAnonymity::Anonymous:
                        line.Flags |= pfAnonymous;
                        break;
                    case MTAnonymity::HighAnonymous:
                        line.Flags |= pfHighAnonymous;
                        break;
                    }
                }
                report.Flags |= line.Flags;
                RecordPlace(line);
            }
            else if (!leg->TalkFailure.empty())
                line.Failure = leg->TalkFailure;
            else if (leg->RecordFault != MTSealFault::None)
                line.Failure = "the judge's record did not verify";
            else if (leg->Code == CURLE_OK)
                line.Failure = "no record of this deployment's judge came back";
            else
                line.Failure = FailureText(leg->Code, leg->Verdict);
            report.Legs.push_back(std::move(line));
        }
        report.Milliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - check.Start).count();
        CountPlace(report);
        auto finish = std::move(check.Finish);
        const bool heldSlot = check.HoldsSlot;
        const MTIpAddress address = check.Address;
        const int port = check.Query.Port;
        Checks.erase(it);
        if (heldSlot)
            Admission.Leave(address, port, unsettled, failedConnections, Clock::now());
        finish(report, unavailable);
        if (heldSlot)
            StartGranted(Admission.Grant(Clock::now()));
    }

    // The proxy's addresses are known: the first one the guard allows is the one connected
    // to, and the check waits for its slot.
    void Resolved(std::uint64_t id, const std::vector<MTIpAddress>& addresses, const std::string& failure,
                  bool local)
    {
        const auto it = Checks.find(id);
        if (it == Checks.end())
            return;
        RunningCheck& check = *it->second;
        if (addresses.empty())
        {
            if (local)
                check.Unavailable = kLocalShortage;
            check.NotTried = failure;
            return Complete(id);
        }
        std::optional<MTIpAddress> chosen;
        MTGuardVerdict refusal = MTGuardVerdict::Allowed;
        for (const MTIpAddress& address : addresses)
        {
            const MTGuardVerdict verdict = GuardTarget(Guard, address, check.Query.Port);
            if (verdict == MTGuardVerdict::Allowed)
            {
                chosen = address;
                break;
            }
            if (refusal == MTGuardVerdict::Allowed)
                refusal = verdict;
        }
        if (!chosen)
        {
            Metrics.CountGuardRefusal();
            check.NotTried = std::string("target refused: ") + GuardVerdictText(refusal);
            return Complete(id);
        }
        check.Address = *chosen;
        check.At = Stage::Waiting;
        StartGranted(Admission.Enter(id, check.Address, check.Query.Port,
                                     static_cast<int>(LegsOf(check.Type).size()), Clock::now()));
    }

    // Starts the checks admission let go, then waits for the next one a failing address
    // holds back.
    void StartGranted(const std::vector<std::uint64_t>& ids)
    {
        for (std::uint64_t id : ids)
        {
            if (OwnerOf(id) != Loop.Index)
            {
                Loop.PassOn(id);
                continue;
            }
            const auto it = Checks.find(id);
            // Checks that end while waiting withdraw first; one granted on another loop that
            // ended before the grant got here has left its slot already.
            if (it == Checks.end() || it->second->At != Stage::Waiting)
                continue;
            it->second->HoldsSlot = true;
            StartLegs(id);
        }
        const auto next = Admission.NextGrant(Clock::now());
        if (!next)
            return;
        Wake.expires_at(*next + std::chrono::milliseconds(1));
        Wake.async_wait([this](const boost::system::error_code& ec) {
            if (!ec)
                StartGranted(Admission.Grant(Clock::now()));
        });
    }

    void StartLegs(std::uint64_t id)
    {
        RunningCheck& check = *Checks.at(id);
        check.At = Stage::Connecting;
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(check.End - Clock::now()).count());
        const long budget = std::max(100L, left);
        try
        {
            for (LegKind kind : LegsOf(check.Type))
                check.Legs.push_back(MakeLeg(kind, &check, budget));
        }
        catch (const std::exception&)
        {
            check.Legs.clear();
            check.Unavailable = kTransferSetup;
            return Complete(id);
        }
        check.Pending = check.Legs.size();
        Impl* self = this;
        for (auto& leg : check.Legs)
        {
            Leg* raw = leg.get();
            const Clock::time_point start = Clock::now();
            auto legDone = [self, id, raw, start](int code) {
                const auto it = self->Checks.find(id);
                if (it == self->Checks.end())
                    return;
                self->Finished(*raw, code, start);
                if (--it->second->Pending == 0)
                    self->Complete(id);
            };
            try
            {
                Curl.Start(
                    raw->Easy,
                    [self, raw, legDone](int code) {
                        if (code != CURLE_OK || !IsSmtp(raw->Kind))
                            return legDone(code);
                        raw->Through = true;
                        self->Talk(raw, [legDone] { legDone(CURLE_OK); });
                    },
                    IsSmtp(raw->Kind));
            }
            catch (const std::exception&)
            {
                for (auto& started : check.Legs)
                {
                    if (!started->Finished)
                        Release(*started);
                    started->Finished = true;
                }
                check.Unavailable = kTransferSetup;
                return Complete(id);
            }
        }
        // A connect time as long as the budget is the budget: its legs end as timed out.
        const auto connectMs =
            std::chrono::milliseconds(static_cast<long>(Settings.ConnectTimeoutSeconds) * 1000L);
        if (connectMs.count() >= budget)
            return;
        check.ConnectDeadline = std::make_unique<boost::asio::steady_timer>(Curl.Context());
        check.ConnectDeadline->expires_after(connectMs);
        check.ConnectDeadline->async_wait([self, id](const boost::system::error_code& ec) {
            if (!ec)
                self->ConnectPhaseOver(id);
        });
    }

    // The connect phase of check `id` is over: a leg whose proxy has not accepted the
    // connection has failed, and so has a SOCKS leg whose proxy has not said a word (a SOCKS
    // proxy answers the greeting before it connects anywhere; an HTTP proxy waits for a
    // request line and never does). An HTTP leg that got through keeps the rest of the budget
    // for the proxy's answer. The check is answered once no leg is left.
    void ConnectPhaseOver(std::uint64_t id)
    {
        const auto it = Checks.find(id);
        if (it == Checks.end())
            return;
        RunningCheck& check = *it->second;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - check.Start).count();
        for (auto& leg : check.Legs)
        {
            if (leg->Finished || leg->Through)
                continue;
            const char* failure = nullptr;
            if (!SocketConnected(leg->Socket))
                failure = "no connection within the connect time";
            else if (IsSocks(leg->Kind) && !PeerHasSent(leg->Socket))
                failure = "no answer to the SOCKS greeting within the connect time";
            if (failure == nullptr)
                continue;
            Release(*leg);
            leg->Finished = true;
            leg->Passed = false;
            leg->Code = CURLE_OPERATION_TIMEDOUT;
            leg->TalkFailure = failure;
            leg->Milliseconds = took;
            --check.Pending;
        }
        if (check.Pending == 0)
            Complete(id);
    }

    MTCurlLoop& Curl;
    MTResolver& Resolver;
    MTAdmission& Admission;
    MTJudge& Judge;
    MTMetrics& Metrics;
    const MTGuardSettings& Guard;
    const MTServiceSettings& Settings;
    MTJudgeTargets Targets;
    std::vector<MTIpAddress> OwnAddresses;
    MTExitLookup Exits;
    std::map<std::uint64_t, std::unique_ptr<RunningCheck>> Checks;
    MTCheckerLoop Loop;
    // Counts checks; an id is the count with the loop's index in its low byte.
    std::uint64_t NextId = 1;
    // Wakes the checks a failing address holds back once its allowance has grown.
    boost::asio::steady_timer Wake;
};

MTChecker::MTChecker(MTCurlLoop& curl, MTResolver& resolver, MTAdmission& admission, MTJudge& judge,
                     MTMetrics& metrics, const MTGuardSettings& guard, const MTServiceSettings& settings,
                     MTJudgeTargets targets, MTCheckerLoop loop)
    : Self(std::make_unique<Impl>(curl, resolver, admission, judge, metrics, guard, settings,
                                  std::move(targets)))
{
    if (loop.Index < 0 || loop.Index >= kMaxLoops)
        throw std::invalid_argument("loop index out of range");
    Self->Loop = std::move(loop);
}

void MTChecker::TakeGrant(std::uint64_t id)
{
    Self->StartGranted({id});
}

MTChecker::~MTChecker() = default;

std::size_t MTChecker::Running() const
{
    return Self->Checks.size();
}

void MTChecker::AbortAll()
{
    std::vector<std::uint64_t> ids;
    for (const auto& [id, check] : Self->Checks)
        ids.push_back(id);
    for (std::uint64_t id : ids)
    {
        const auto it = Self->Checks.find(id);
        if (it == Self->Checks.end())
            continue;
        it->second->Unavailable = "the service is stopping";
        Self->TimeUp(id);
    }
}

void MTChecker::Run(MTProxyType type, const MTCheckQuery& query, Done done)
{
    MTCheckReport notTried;
    notTried.Type = type;
    notTried.Query = query;
    if (!query.Problem.empty())
        notTried.NotTried = query.Problem;
    else if (IsMailType(type) && Self->Targets.Smtp.empty())
        notTried.NotTried = "this service has no mail target";
    if (!notTried.NotTried.empty())
    {
        done(notTried, std::string());
        return;
    }

    const long budget = std::max(kMinBudgetMs, query.TimeoutSeconds * 1000L - kDeadlineMarginMs);
    const std::uint64_t id = (Self->NextId++ << 8) | static_cast<std::uint64_t>(Self->Loop.Index);
    auto check = std::make_unique<Impl::RunningCheck>();
    check->Type = type;
    check->Query = query;
    check->Start = Clock::now();
    check->End = check->Start + std::chrono::milliseconds(budget);
    check->Finish = std::move(done);
    Impl* self = Self.get();
    check->Deadline = std::make_unique<boost::asio::steady_timer>(Self->Curl.Context());
    check->Deadline->expires_at(check->End);
    // Aborted when the check ends first and its timer goes with it; `self` is only used
    // when the wait really ran out.
    check->Deadline->async_wait([self, id](const boost::system::error_code& ec) {
        if (!ec)
            self->TimeUp(id);
    });
    Impl::RunningCheck& running = *check;
    Self->Checks.emplace(id, std::move(check));
    // Any spelling of a number is connected to as that number; a name is resolved off the
    // loop, and the wait for it ends with the check's budget.
    if (const auto number = ParseNumericHost(query.Host))
        return Self->Resolved(id, {*number}, std::string(), false);
    running.ResolveId = Self->Resolver.Resolve(
        query.Host, [self, id](const std::vector<MTIpAddress>& addresses, const std::string& failure,
                               bool local) { self->Resolved(id, addresses, failure, local); });
}

void MTChecker::SelfTest(std::function<void(bool own, bool publicPath)> done)
{
    // Every way a proxy reaches the judge, at once: at this instance's own listeners (what
    // readiness needs; a balancer in front may route to no one yet) and at the public
    // addresses. The legs' completions own them, so they are freed whether they complete or
    // the loop drops them.
    struct Outcome
    {
        int Left = 4;
        bool Own = true;
        bool Public = true;
        std::function<void(bool, bool)> Done;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->Done = std::move(done);
    Impl* self = Self.get();
    for (LegKind kind : {LegKind::LocalDirect, LegKind::LocalDirectJudge, LegKind::Direct, LegKind::DirectJudge})
    {
        try
        {
            std::shared_ptr<Impl::Leg> leg = Self->MakeLeg(kind, nullptr, kSelfTestBudgetMs);
            const Clock::time_point start = Clock::now();
            self->Curl.Start(leg->Easy, [self, leg, start, outcome](int code) {
                self->Finished(*leg, code, start);
                bool& passed = leg->Kind == LegKind::LocalDirect || leg->Kind == LegKind::LocalDirectJudge
                                   ? outcome->Own
                                   : outcome->Public;
                passed = passed && leg->Passed;
                if (--outcome->Left == 0)
                    outcome->Done(outcome->Own, outcome->Public);
            });
        }
        catch (...)
        {
            // The caller hears of it from the exception; a leg already started only ends it.
            outcome->Own = false;
            outcome->Done = [](bool, bool) {};
            throw;
        }
    }
}

} // namespace tollmarsh
