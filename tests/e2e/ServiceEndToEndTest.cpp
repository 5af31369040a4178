#include <algorithm>
#include <array>
#include <fstream>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/LoopbackListener.h"
#include "support/LoopbackProxy.h"
#include "support/MmdbWriter.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;
using test::ListenerKind;
using test::LoopbackListener;
using test::LoopbackProxy;
using test::ProxyKind;
using test::ProxyPlacement;

// Every party has an address of its own, so that the judge can tell the service's address
// from the proxy's: the service's checks leave from kEgress, the proxies listen and connect
// from kProxies, the service (and so its judge and mail greeter) listens on kService.
constexpr const char* kEgress = "127.0.0.2";
constexpr const char* kProxies = "127.0.0.3";
constexpr const char* kService = "127.0.0.4";

constexpr const char* kTestingMarker = "Brannoch: testing proxy";

std::string ServiceProgram()
{
    return TOLLMARSH_SERVICE_PATH;
}

// tollmarsh-service on kService at a free port, with `extra` options, run by `launcher` (e.g.
// prlimit) when given; stopped by the destructor.
class RunningService
{
public:
    explicit RunningService(const std::vector<std::string>& extra,
                            const std::vector<std::string>& launcher = {})
    {
        for (int attempt = 0; attempt < 3 && !Process.Running(); ++attempt)
        {
            Port = test::FreeLoopbackPort(kService);
            std::vector<std::string> args = launcher;
            for (const std::string& arg :
                 {ServiceProgram(), std::string("--listen"), Address(), std::string("--public-url"),
                  BaseUrl(), std::string("--egress"), std::string(kEgress)})
                args.push_back(arg);
            args.insert(args.end(), extra.begin(), extra.end());
            Process.Start(args, Folder.File("service.log"), kService, Port);
        }
        if (!Process.Running())
            throw std::runtime_error("the service did not start; its log:\n" + Log());
        // Checks are answered once the judge has passed its first self-test.
        httplib::Client client(kService, Port);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until)
        {
            if (const auto answer = client.Get("/readyz"); answer && answer->status == 200)
                return;
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("the service did not become ready; its log:\n" + Log());
    }

    std::string Address() const { return std::string(kService) + ":" + std::to_string(Port); }
    void Signal(int number) const { Process.Signal(number); }
    int WaitForExit(std::chrono::milliseconds limit) { return Process.WaitForExit(limit); }
    bool Running() const { return Process.Running(); }
    std::string BaseUrl() const { return "http://" + Address(); }
    std::string MirrorUrl() const { return BaseUrl() + "/tollmarsh.cfg"; }
    int ListenPort() const { return Port; }
    std::string Log() const
    {
        try
        {
            return Folder.Read("service.log");
        }
        catch (const std::exception&)
        {
            return {};
        }
    }

private:
    test::TempDir Folder;
    int Port = -1;
    test::DaemonProcess Process;
};

// The destination's lines without their line ends, sorted.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// One process of every proxy kind and of every broken proxy, shared by the tests of the suite
// (starting squid three times is what takes longest).
struct ProxyZoo
{
    ProxyPlacement Placement{kProxies, kProxies, true};
    ProxyPlacement NoTunnel{kProxies, kProxies, false};
    LoopbackProxy SquidForwarded{ProxyKind::SquidForwardedFor, Placement};
    LoopbackProxy SquidForwardedNoTunnel{ProxyKind::SquidForwardedFor, NoTunnel};
    LoopbackProxy SquidUnknown{ProxyKind::SquidForwardedUnknown, Placement};
    LoopbackProxy SquidHidden{ProxyKind::SquidHidden, Placement};
    LoopbackProxy Tinyproxy{ProxyKind::Http, Placement};
    LoopbackProxy TinyproxyClientHeader{ProxyKind::HttpClientHeader, Placement};
    LoopbackProxy Dante{ProxyKind::Socks4And5, Placement};
    LoopbackProxy Microsocks{ProxyKind::Socks5, Placement};
    LoopbackListener Silent{ListenerKind::Silent, kProxies};
    LoopbackListener Canned{ListenerKind::CannedPage, kProxies};
    LoopbackListener Refusing{ListenerKind::Refusing, kProxies};
};

class ServiceEndToEndTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        Zoo = std::make_unique<ProxyZoo>();
        MailPort = test::FreeLoopbackPort(kService);
        Service = std::make_unique<RunningService>(std::vector<std::string>{
            "--allow-private", "--smtp-listen", std::string(kService) + ":" + std::to_string(MailPort)});
    }

    static void TearDownTestSuite()
    {
        Service.reset();
        Zoo.reset();
    }

    // Runs tollmarsh-cli over `proxies` with the type `type` against `service`; returns the
    // outcome and the destination's lines.
    static std::pair<test::ChildOutcome, std::vector<std::string>> Check(const RunningService& service,
                                                                         const std::string& type,
                                                                         const std::vector<std::string>& proxies,
                                                                         int timeout)
    {
        return CheckWith(service.MirrorUrl(), type, proxies, timeout);
    }

    // The same against the configuration at `mirror`.
    static std::pair<test::ChildOutcome, std::vector<std::string>> CheckWith(const std::string& mirror,
                                                                             const std::string& type,
                                                                             const std::vector<std::string>& proxies,
                                                                             int timeout)
    {
        test::TempDir dir;
        std::string source;
        for (const std::string& proxy : proxies)
            source += proxy + "\r\n";
        dir.Write("proxies.txt", source);
        test::ChildProcess child(test::CliProgram(),
                                 {"-q", "-t", type, "--timeout", std::to_string(timeout), "--threads", "32", "-o",
                                  dir.File("good.txt").string(), dir.File("proxies.txt").string()},
                                 {{"TOLLMARSH_MIRRORS", mirror}}, dir.Path());
        test::ChildOutcome outcome = child.Wait(std::chrono::seconds(timeout + 60));
        std::vector<std::string> lines;
        try
        {
            lines = Lines(dir.Read("good.txt"));
        }
        catch (const std::exception&)
        {
        }
        return {outcome, lines};
    }

    // Every proxy of the zoo is checked with every type of `expected`, each type in a run of
    // its own, all runs at once (the never-answering proxy holds each for its whole timeout);
    // the destination of each holds exactly the lines given for its type. The service's own
    // listener stands in as a proxy too and must be refused even though private targets are
    // allowed.
    static void ExpectDestinations(const std::map<std::string, std::vector<std::string>>& expected)
    {
        const auto outcomes = RunTypes(expected, Service->MirrorUrl(), Service->Address());
        for (const auto& [type, outcome] : outcomes)
        {
            SCOPED_TRACE("type " + type);
            EXPECT_EQ(outcome.first.ExitCode, 0) << outcome.first.Err;
            std::vector<std::string> want = expected.at(type);
            std::sort(want.begin(), want.end());
            EXPECT_EQ(outcome.second, want);
        }
    }

    // Runs every type of `expected` over the zoo and `ownAddress` (a listener of the service,
    // which must be refused) against the configuration at `mirror`, all at once; `during`
    // is called while they run. The outcome and destination lines by type.
    static std::map<std::string, std::pair<test::ChildOutcome, std::vector<std::string>>>
    RunTypes(const std::map<std::string, std::vector<std::string>>& expected, const std::string& mirror,
             const std::string& ownAddress, const std::function<void()>& during = {})
    {
        const ProxyZoo& z = *Zoo;
        const std::vector<std::string> proxies = {
            z.SquidForwarded.Address(), z.SquidForwardedNoTunnel.Address(), z.SquidUnknown.Address(),
            z.SquidHidden.Address(),    z.Tinyproxy.Address(),              z.TinyproxyClientHeader.Address(),
            z.Dante.Address(),          z.Microsocks.Address(),             z.Silent.Address(),
            z.Canned.Address(),         z.Refusing.Address(),               ownAddress,
        };
        constexpr int kTimeout = 4;
        std::map<std::string, std::future<std::pair<test::ChildOutcome, std::vector<std::string>>>> runs;
        for (const auto& entry : expected)
            runs.emplace(entry.first, std::async(std::launch::async, [&proxies, &mirror, type = entry.first] {
                             return CheckWith(mirror, type, proxies, kTimeout);
                         }));
        if (during)
            during();
        std::map<std::string, std::pair<test::ChildOutcome, std::vector<std::string>>> outcomes;
        for (auto& [type, run] : runs)
            outcomes.emplace(type, run.get());
        return outcomes;
    }

    // What every type finds in the zoo: the destination lines by type.
    static std::map<std::string, std::vector<std::string>> ZooMatrix()
    {
        const ProxyZoo& z = *Zoo;
        return {
            {"http",
             {
                 // Passes the client's address on: transparent.
                 Tagged(z.SquidForwarded, "@HTTPS"),
                 Tagged(z.SquidForwardedNoTunnel, "@HTTP"),
                 Tagged(z.TinyproxyClientHeader, "@HTTPS"),
                 // Shows itself (Via, a forwarded "unknown") but not the client: anonymous.
                 Tagged(z.SquidUnknown, "@AnonHTTPS"),
                 Tagged(z.Tinyproxy, "@AnonHTTPS"),
                 Tagged(z.SquidHidden, "@EliteHTTPS"),
             }},
            {"https", Tunnels()},
            {"socks", {Tagged(z.Dante, "@SOCKS4"), Tagged(z.Dante, "@SOCKS5"), Tagged(z.Microsocks, "@SOCKS5")}},
            {"socks4", {Tagged(z.Dante, "@SOCKS4")}},
            {"socks5", {Tagged(z.Dante, "@SOCKS5"), Tagged(z.Microsocks, "@SOCKS5")}},
            {"emailhttps", Tunnels()},
            {"emailsocks4", {Tagged(z.Dante, "@SOCKS4")}},
            {"emailsocks5", {Tagged(z.Dante, "@SOCKS5"), Tagged(z.Microsocks, "@SOCKS5")}},
        };
    }

    static std::string Tagged(const LoopbackProxy& proxy, const char* tag) { return proxy.Address() + tag; }

    // The lines of every proxy that tunnels to any port.
    static std::vector<std::string> Tunnels()
    {
        const ProxyZoo& z = *Zoo;
        return {Tagged(z.SquidForwarded, "@HTTPS"), Tagged(z.SquidUnknown, "@HTTPS"), Tagged(z.SquidHidden, "@HTTPS"),
                Tagged(z.Tinyproxy, "@HTTPS"), Tagged(z.TinyproxyClientHeader, "@HTTPS")};
    }

    static inline std::unique_ptr<ProxyZoo> Zoo;
    static inline std::unique_ptr<RunningService> Service;
    static inline int MailPort = -1;
};

TEST_F(ServiceEndToEndTest, EveryTypeWritesExactlyTheClassesItsProxiesHave)
{
    std::map<std::string, std::vector<std::string>> matrix = ZooMatrix();
    for (const char* mail : {"emailhttps", "emailsocks4", "emailsocks5"})
        matrix.erase(mail);
    ExpectDestinations(matrix);
}

// The mail greeter runs on the service's own loop: while mail checks run it goes on answering.
TEST_F(ServiceEndToEndTest, MailTypesReachTheGreeterThroughTunnelsAndSocks)
{
    std::map<std::string, std::vector<std::string>> matrix = ZooMatrix();
    std::erase_if(matrix, [](const auto& entry) { return entry.first.rfind("email", 0) != 0; });
    ExpectDestinations(matrix);
    // The service answered everything else meanwhile.
    httplib::Client client(kService, Service->ListenPort());
    client.set_read_timeout(2s);
    const auto live = client.Get("/livez");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->status, 200);
}

// Three instances behind haproxy (TCP, round robin, each checked on /readyz), on addresses of
// their own, with a judge key they share or one each. The balancer forwards the main, the
// judge and the greeter's port; the instances listen on the same port numbers, so what an
// instance names as its judge is the balancer.
class BalancedInstances
{
public:
    static constexpr const char* kBalancer = "127.0.0.20";
    static constexpr std::array<const char*, 3> kMembers = {"127.0.0.21", "127.0.0.22", "127.0.0.23"};

    explicit BalancedInstances(bool sharedKey)
    {
        std::string key(48, '\0');
        std::ifstream("/dev/urandom", std::ios::binary).read(key.data(), static_cast<std::streamsize>(key.size()));
        const std::string keyFile = Folder.Write("judge.key", key).string();
        chmod(keyFile.c_str(), 0600);
        for (int attempt = 0; attempt < 3 && !AllRunning(); ++attempt)
        {
            Members = {};
            Balancer = std::make_unique<test::DaemonProcess>();
            Http = test::FreeLoopbackPort(kBalancer);
            Judge = test::FreeLoopbackPort(kBalancer);
            Mail = test::FreeLoopbackPort(kBalancer);
            for (std::size_t i = 0; i < kMembers.size(); ++i)
            {
                const std::string at = kMembers[i];
                std::vector<std::string> args = {TOLLMARSH_SERVICE_PATH,
                                                 "--listen", at + ":" + std::to_string(Http),
                                                 "--judge-listen", at + ":" + std::to_string(Judge),
                                                 "--smtp-listen", at + ":" + std::to_string(Mail),
                                                 "--public-url", Url(),
                                                 "--egress", at,
                                                 "--instance", "member" + std::to_string(i),
                                                 "--allow-private"};
                if (sharedKey)
                    args.insert(args.end(), {"--judge-key-file", keyFile});
                Members[i] = std::make_unique<test::DaemonProcess>();
                Members[i]->Start(args, Folder.File("member" + std::to_string(i) + ".log"), at, Http);
            }
            Folder.Write("haproxy.cfg", Config());
            Balancer->Start({"haproxy", "-db", "-f", Folder.File("haproxy.cfg").string()},
                            Folder.File("haproxy.log"), kBalancer, Http);
        }
        if (!AllRunning())
            throw std::runtime_error("the balanced instances did not start:\n" + Logs());
        // Each instance is ready on its own; then the balancer routes to every one.
        const auto until = std::chrono::steady_clock::now() + 20s;
        for (std::size_t i = 0; i < kMembers.size(); ++i)
            WaitFor(kMembers[i], "/readyz", "", until);
        if (sharedKey)
        {
            for (std::size_t i = 0; i < kMembers.size(); ++i)
                WaitFor(kMembers[i], "/metrics", "tollmarsh_public_path_ok{instance=\"member" + std::to_string(i) +
                                                     "\"} 1\n", until);
        }
    }

    std::string Url() const { return "http://" + Address(); }
    std::string MirrorUrl() const { return Url() + "/tollmarsh.cfg"; }
    std::string Address() const { return std::string(kBalancer) + ":" + std::to_string(Http); }
    void Kill(std::size_t i)
    {
        Members[i]->Signal(SIGKILL);
        Members[i]->WaitForExit(5s);
    }
    std::string Metrics(std::size_t i) const
    {
        httplib::Client client(kMembers[i], Http);
        client.set_read_timeout(2s);
        const auto answer = client.Get("/metrics");
        return answer ? answer->body : std::string();
    }
    std::string Logs() const
    {
        std::string all;
        for (const char* name : {"member0.log", "member1.log", "member2.log", "haproxy.log"})
        {
            try
            {
                all += std::string("--- ") + name + "\n" + Folder.Read(name);
            }
            catch (const std::exception&)
            {
            }
        }
        return all;
    }

private:
    bool AllRunning() const
    {
        return Balancer && Balancer->Running() &&
               std::all_of(Members.begin(), Members.end(), [](const auto& m) { return m && m->Running(); });
    }

    // One frontend and backend per port; every server is checked on its main port's /readyz,
    // and a connection to a server that is gone is tried again at another.
    std::string Config() const
    {
        std::ostringstream out;
        out << "global\n  maxconn 4096\n"
               "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 60s\n  timeout server 60s\n"
               "  retries 3\n  option redispatch\n  balance roundrobin\n"
               "  option httpchk GET /readyz\n  default-server check inter 200ms fall 2 rise 1 port "
            << Http << "\n";
        for (const auto& [name, port] : {std::pair<const char*, int>{"main", Http}, {"judge", Judge}, {"mail", Mail}})
        {
            out << "frontend " << name << "\n  bind " << kBalancer << ':' << port << "\n  default_backend " << name
                << "_members\nbackend " << name << "_members\n";
            for (std::size_t i = 0; i < kMembers.size(); ++i)
                out << "  server m" << i << ' ' << kMembers[i] << ':' << port << '\n';
        }
        return out.str();
    }

    // Until `address`'s `path` answers 200 with `text` in it (any text when empty).
    void WaitFor(const char* address, const std::string& path, const std::string& text,
                 std::chrono::steady_clock::time_point until) const
    {
        httplib::Client client(address, Http);
        client.set_read_timeout(2s);
        while (std::chrono::steady_clock::now() < until)
        {
            if (const auto answer = client.Get(path);
                answer && answer->status == 200 && answer->body.find(text) != std::string::npos)
                return;
            std::this_thread::sleep_for(100ms);
        }
        throw std::runtime_error(std::string(address) + path + " never showed '" + text + "':\n" + Logs());
    }

    test::TempDir Folder;
    int Http = -1;
    int Judge = -1;
    int Mail = -1;
    std::array<std::unique_ptr<test::DaemonProcess>, 3> Members;
    std::unique_ptr<test::DaemonProcess> Balancer;
};

// The sum of a counter's samples over an instance's metrics, of those whose labels hold
// `label` (any when empty).
long SumOf(const std::string& metrics, const std::string& name, const std::string& label = {})
{
    long sum = 0;
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);)
    {
        if ((line.rfind(name + "{", 0) == 0 || line.rfind(name + " ", 0) == 0) &&
            line.find(label) != std::string::npos)
            sum += std::stol(line.substr(line.rfind(' ') + 1));
    }
    return sum;
}

// Any instance's judge answers any instance's legs, and the instance that issued a leg
// classifies it (a transparent proxy passes on that instance's address): every type exact
// through the balancer, and still when one instance dies while the runs go on.
TEST_F(ServiceEndToEndTest, ReplicasSharingAKeyBehindABalancerStayExact)
{
    BalancedInstances balanced(true);
    const auto matrix = ZooMatrix();
    auto expectExact = [&](const auto& outcomes) {
        for (const auto& [type, outcome] : outcomes)
        {
            SCOPED_TRACE("type " + type);
            EXPECT_EQ(outcome.first.ExitCode, 0) << outcome.first.Err;
            std::vector<std::string> want = matrix.at(type);
            std::sort(want.begin(), want.end());
            EXPECT_EQ(outcome.second, want);
        }
    };
    expectExact(RunTypes(matrix, balanced.MirrorUrl(), balanced.Address()));
    for (std::size_t i = 0; i < BalancedInstances::kMembers.size(); ++i)
    {
        const std::string metrics = balanced.Metrics(i);
        // Every instance took checks; no nonce or record failed to verify (the balancer's own
        // address, checked as a proxy, passes GET legs to the main listener: wrong door).
        EXPECT_GT(SumOf(metrics, "tollmarsh_checks_total"), 0) << metrics;
        EXPECT_EQ(SumOf(metrics, "tollmarsh_judge_records_rejected_total"), 0) << metrics;
        EXPECT_EQ(SumOf(metrics, "tollmarsh_judge_refusals_total", "fault=\"forged\""), 0) << metrics;
        EXPECT_EQ(SumOf(metrics, "tollmarsh_judge_refusals_total", "fault=\"malformed\""), 0) << metrics;
    }
    // The runs hold checks of the never-answering proxy for their whole timeout: one
    // instance goes while they do, once every other check has been answered. (A judge
    // conversation in flight on an instance that is killed is cut, and its leg fails: that
    // moment is left out, as a drain would leave it out.)
    const auto answered = [&] {
        long sum = 0;
        for (std::size_t i = 0; i < BalancedInstances::kMembers.size(); ++i)
            sum += SumOf(balanced.Metrics(i), "tollmarsh_checks_total");
        return sum;
    };
    const long before = answered();
    // Every run checks the zoo's eleven proxies and the balancer's address; one never answers.
    const long others = static_cast<long>(matrix.size() * 11);
    expectExact(RunTypes(matrix, balanced.MirrorUrl(), balanced.Address(), [&] {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (answered() < before + others && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        balanced.Kill(1);
    }));
    if (HasFailure())
        ADD_FAILURE() << balanced.Logs();
}

// The same without a shared key: a leg's judge request mostly reaches an instance that did
// not issue its nonce, which refuses it, so working proxies read as dead (or checks are
// refused while the public path fails).
TEST_F(ServiceEndToEndTest, ReplicasWithoutASharedKeyBehindABalancerFail)
{
    BalancedInstances balanced(false);
    std::map<std::string, std::vector<std::string>> matrix = ZooMatrix();
    std::erase_if(matrix, [](const auto& entry) { return entry.first != "http" && entry.first != "socks5"; });
    bool exact = true;
    for (const auto& [type, outcome] : RunTypes(matrix, balanced.MirrorUrl(), balanced.Address()))
    {
        std::vector<std::string> want = matrix.at(type);
        std::sort(want.begin(), want.end());
        exact = exact && outcome.first.ExitCode == 0 && outcome.second == want;
    }
    EXPECT_FALSE(exact);
    long refused = 0;
    for (std::size_t i = 0; i < BalancedInstances::kMembers.size(); ++i)
        refused += SumOf(balanced.Metrics(i), "tollmarsh_judge_refusals_total", "fault=\"forged\"");
    EXPECT_GT(refused, 0);
}

TEST_F(ServiceEndToEndTest, NeverAnsweringProxyIsAnsweredWithinItsTimeout)
{
    httplib::Client client(kService, Service->ListenPort());
    client.set_read_timeout(30s);
    for (const char* type : {"http", "socks", "emailhttps"})
    {
        SCOPED_TRACE(type);
        const auto started = std::chrono::steady_clock::now();
        const auto answer = client.Get(std::string("/check/") + type + "?proxy=" + kProxies +
                                       "&port=" + std::to_string(Zoo->Silent.Port()) + "&timeout=2");
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->body.find(kTestingMarker), std::string::npos) << answer->body;
        EXPECT_EQ(answer->body.find("Brannoch: this"), std::string::npos) << answer->body;
        EXPECT_EQ(answer->body.find("Brannoch: This"), std::string::npos) << answer->body;
        EXPECT_LT(elapsed, 3s);
    }
}

TEST_F(ServiceEndToEndTest, PrivateTargetsAreRefusedUnlessAllowedAndMailTypesNeedAGreeter)
{
    RunningService strict({});
    const auto [outcome, lines] = Check(strict, "http", {Zoo->Tinyproxy.Address()}, 5);
    EXPECT_EQ(outcome.ExitCode, 0) << outcome.Err;
    EXPECT_TRUE(lines.empty());

    httplib::Client client(kService, strict.ListenPort());
    const auto configuration = client.Get("/tollmarsh.cfg");
    ASSERT_TRUE(configuration);
    EXPECT_NE(configuration->body.find("http-0"), std::string::npos) << configuration->body;
    EXPECT_EQ(configuration->body.find("email"), std::string::npos) << configuration->body;
}

// What a run writes besides the class: real proxies that go out from their own address or from
// another one, databases that place those addresses, the CLI's formats and filters.
class ExitDetailsEndToEndTest : public ::testing::Test
{
protected:
    static constexpr const char* kOtherExit = "127.0.0.5";
    static constexpr const char* kSquidExit = "127.0.0.6";

    static void SetUpTestSuite()
    {
        Folder = std::make_unique<test::TempDir>();
        // The proxies' own address is in NL; the other exit in DE, in a network whose name
        // reads like a class marker; the squid's exit is in no database.
        test::MmdbWriter countries(6);
        countries.Insert("127.0.0.3/32", test::MmdbValue::Map({{"country_code", test::MmdbValue::Str("NL")}}));
        countries.Insert(std::string(kOtherExit) + "/32",
                         test::MmdbValue::Map({{"country", test::MmdbValue::Map({{"iso_code", test::MmdbValue::Str("DE")}})}}));
        test::MmdbWriter networks(4);
        networks.Insert("127.0.0.3/32", Network(64500, "Example, \"Net\""));
        networks.Insert(std::string(kOtherExit) + "/32", Network(64501, "Brannoch: This is SOCKS4 proxy"));
        const auto geo = Folder->Write("country.mmdb", countries.Bytes());
        const auto asn = Folder->Write("asn.mmdb", networks.Bytes());
        Dante = std::make_unique<LoopbackProxy>(ProxyKind::Socks4And5, ProxyPlacement{kProxies, kProxies, true});
        Microsocks =
            std::make_unique<LoopbackProxy>(ProxyKind::Socks5, ProxyPlacement{kProxies, kOtherExit, true});
        Squid = std::make_unique<LoopbackProxy>(ProxyKind::SquidHidden, ProxyPlacement{kProxies, kSquidExit, true});
        Service = std::make_unique<RunningService>(std::vector<std::string>{
            "--allow-private", "--geoip-db", geo.string(), "--asn-db", asn.string()});
    }

    static void TearDownTestSuite()
    {
        Service.reset();
        Squid.reset();
        Microsocks.reset();
        Dante.reset();
        Folder.reset();
    }

    static test::MmdbValue Network(std::uint32_t number, const char* name)
    {
        return test::MmdbValue::Map({{"autonomous_system_number", test::MmdbValue::Num(number)},
                                     {"autonomous_system_organization", test::MmdbValue::Str(name)}});
    }

    struct Outcome
    {
        test::ChildOutcome Child;
        std::string Destination;
        long long Milliseconds = 0;
    };

    // tollmarsh-cli with `options` over `proxies` against the service; the destination's bytes.
    static Outcome Run(const std::vector<std::string>& proxies, std::vector<std::string> options)
    {
        test::TempDir dir;
        std::string source;
        for (const std::string& proxy : proxies)
            source += proxy + "\r\n";
        dir.Write("proxies.txt", source);
        options.insert(options.end(), {"-q", "--timeout", "5", "-o", dir.File("good").string(),
                                       dir.File("proxies.txt").string()});
        const auto start = std::chrono::steady_clock::now();
        test::ChildProcess child(test::CliProgram(), options, {{"TOLLMARSH_MIRRORS", Service->MirrorUrl()}},
                                 dir.Path());
        Outcome outcome;
        outcome.Child = child.Wait(60s);
        outcome.Milliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        try
        {
            outcome.Destination = dir.Read("good");
        }
        catch (const std::exception&)
        {
        }
        return outcome;
    }

    // The text with every latency and check time replaced by "L" and "T", after making sure
    // each latency lies within the run and each time is today's.
    static std::string Stable(const std::string& text, long long runMs, bool json)
    {
        const std::regex latency(json ? R"("latency_ms":(\d+))" : R"(,SOCKS\d,(\d+),|,EliteHTTPS,(\d+),)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), latency); it != std::sregex_iterator(); ++it)
        {
            const std::string value = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
            EXPECT_LE(std::stoll(value), runMs) << text;
        }
        std::string out = std::regex_replace(text, std::regex(R"("latency_ms":\d+)"), "\"latency_ms\":L");
        out = std::regex_replace(out, std::regex(R"(,(SOCKS\d|EliteHTTPS),\d+,)"), ",$1,L,");
        const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
        std::time_t now = std::time(nullptr);
        char today[16];
        std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
        for (auto it = std::sregex_iterator(out.begin(), out.end(), time); it != std::sregex_iterator(); ++it)
            EXPECT_EQ(it->str().substr(0, 10), today);
        return std::regex_replace(out, time, "T");
    }

    static std::string SocksRow(const LoopbackProxy& proxy, const char* cls, const char* exit, bool differs,
                                const char* country, const char* asn, const char* asName)
    {
        return "{\"proxy\":\"" + proxy.Address() + "\",\"host\":\"" + kProxies + "\",\"port\":" +
               std::to_string(proxy.Port()) + ",\"type\":\"socks\",\"class\":\"" + cls +
               "\",\"latency_ms\":L,\"exit_address\":\"" + exit + "\",\"exit_differs\":" +
               (differs ? "true" : "false") + ",\"country\":\"" + country + "\",\"asn\":" + asn +
               ",\"as_name\":\"" + asName + "\",\"checked_at\":\"T\"}";
    }

    static std::vector<std::string> SocksProxies() { return {Dante->Address(), Microsocks->Address()}; }

    static inline std::unique_ptr<test::TempDir> Folder;
    static inline std::unique_ptr<LoopbackProxy> Dante;
    static inline std::unique_ptr<LoopbackProxy> Microsocks;
    static inline std::unique_ptr<LoopbackProxy> Squid;
    static inline std::unique_ptr<RunningService> Service;
};

TEST_F(ExitDetailsEndToEndTest, JsonHoldsClassLatencyExitCountryAndNetwork)
{
    const Outcome run = Run(SocksProxies(), {"-t", "socks", "--format", "json"});
    ASSERT_EQ(run.Child.ExitCode, 0) << run.Child.Err;
    // The network's name that reads like a marker gives the SOCKS 5-only proxy no SOCKS4 line.
    const std::string dante4 = SocksRow(*Dante, "SOCKS4", kProxies, false, "NL", "64500", "Example, \\\"Net\\\"");
    const std::string dante5 = SocksRow(*Dante, "SOCKS5", kProxies, false, "NL", "64500", "Example, \\\"Net\\\"");
    const std::string micro =
        SocksRow(*Microsocks, "SOCKS5", kOtherExit, true, "DE", "64501", "Brannoch: This is SOCKS4 proxy");
    // Sorted by line, as the lines would be.
    std::vector<std::string> rows = {dante4, dante5, micro};
    if (Microsocks->Address() < Dante->Address())
        rows = {micro, dante4, dante5};
    EXPECT_EQ(Stable(run.Destination, run.Milliseconds, true),
              "[\r\n" + rows[0] + ",\r\n" + rows[1] + ",\r\n" + rows[2] + "\r\n]\r\n");
}

TEST_F(ExitDetailsEndToEndTest, CsvShowsAnExitElsewhereWithoutAPlace)
{
    const Outcome run = Run({Squid->Address()}, {"-t", "http", "--format", "csv"});
    ASSERT_EQ(run.Child.ExitCode, 0) << run.Child.Err;
    EXPECT_EQ(Stable(run.Destination, run.Milliseconds, false),
              "proxy,host,port,type,class,latency_ms,exit_address,exit_differs,country,asn,as_name,checked_at\r\n" +
                  Squid->Address() + "," + kProxies + "," + std::to_string(Squid->Port()) +
                  ",http,EliteHTTPS,L," + kSquidExit + ",true,,,,T\r\n");
}

TEST_F(ExitDetailsEndToEndTest, FiltersKeepExactlyTheMatchingRows)
{
    struct Case
    {
        std::vector<std::string> Options;
        std::vector<std::string> Lines;
    };
    const std::string dante4 = Dante->Address() + "@SOCKS4";
    const std::string dante5 = Dante->Address() + "@SOCKS5";
    const std::string micro = Microsocks->Address() + "@SOCKS5";
    const Case cases[] = {
        {{"--country", "de"}, {micro}},
        {{"--country", "NL"}, {dante4, dante5}},
        {{"--country", "NL,DE", "--max-latency", "60000"}, {dante4, dante5, micro}},
        {{"--country", "FR"}, {}},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> options = c.Options;
        options.insert(options.end(), {"-t", "socks", "--format", "csv"});
        const Outcome run = Run(SocksProxies(), options);
        ASSERT_EQ(run.Child.ExitCode, 0) << run.Child.Err;
        std::vector<std::string> got;
        for (const std::string& line : Lines(run.Destination))
        {
            if (line.rfind("proxy,", 0) != 0)
            {
                const auto first = line.find(',');
                const auto cls = line.find(',', line.find(',', line.find(',', first + 1) + 1) + 1);
                got.push_back(line.substr(0, first) + "@" + line.substr(cls + 1, line.find(',', cls + 1) - cls - 1));
            }
        }
        std::vector<std::string> want = c.Lines;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.Options[0] << " " << c.Options[1];
    }
}

TEST_F(ExitDetailsEndToEndTest, LinesStayByteForByteAndLatencyOrderIsFastestFirst)
{
    std::vector<std::string> lines = {Dante->Address() + "@SOCKS4", Dante->Address() + "@SOCKS5",
                                      Microsocks->Address() + "@SOCKS5"};
    std::sort(lines.begin(), lines.end());
    std::string expected;
    for (const std::string& line : lines)
        expected += line + "\r\n";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-t", "socks"}, std::vector<std::string>{"-t", "socks", "--format", "lines"}})
    {
        const Outcome run = Run(SocksProxies(), options);
        ASSERT_EQ(run.Child.ExitCode, 0) << run.Child.Err;
        EXPECT_EQ(run.Destination, expected);
    }

    const Outcome run = Run(SocksProxies(), {"-t", "socks", "--format", "json", "--sort", "latency"});
    ASSERT_EQ(run.Child.ExitCode, 0) << run.Child.Err;
    long long previous = -1;
    int rows = 0;
    const std::regex latency(R"("latency_ms":(\d+))");
    for (auto it = std::sregex_iterator(run.Destination.begin(), run.Destination.end(), latency);
         it != std::sregex_iterator(); ++it, ++rows)
    {
        const long long value = std::stoll((*it)[1].str());
        EXPECT_GE(value, previous) << run.Destination;
        previous = value;
    }
    EXPECT_EQ(rows, 3) << run.Destination;
}

// A TCP connection from `source` to `address`:`port`, -1 when refused or out of descriptors.
int ConnectFrom(const std::string& source, const std::string& address, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    {
        close(fd);
        return -1;
    }
    timeval limit{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Closes with a reset, leaving no TIME_WAIT behind: the floods below would otherwise hold
// thousands of loopback ports for a minute, to the harm of other tests.
void CloseAbortively(int fd)
{
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

// One request on an open connection, kept alive; the whole answer (its body by length).
std::string Ask(int fd, const std::string& target)
{
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + kService + "\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    std::string answer;
    char buffer[4096];
    for (;;)
    {
        const auto head = answer.find("\r\n\r\n");
        if (head != std::string::npos)
        {
            const auto length = answer.find("Content-Length: ");
            if (length != std::string::npos &&
                answer.size() >= head + 4 + std::stoul(answer.substr(length + 16)))
                return answer;
        }
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return answer;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
}

// Thousands of idle connections from one address against a service with a small file
// limit: the surplus is closed at once, other clients are served, and a check on an older
// connection gets its genuine answer.
TEST_F(ServiceEndToEndTest, DescriptorFloodFromOneAddressLeavesOthersServed)
{
    RunningService small({"--allow-private"}, {"prlimit", "--nofile=1024"});
    const int older = ConnectFrom("127.0.0.1", kService, small.ListenPort());
    ASSERT_GE(older, 0);
    std::vector<int> flood;
    for (int i = 0; i < 2000; ++i)
    {
        const int fd = ConnectFrom("127.0.0.9", kService, small.ListenPort());
        if (fd >= 0)
            flood.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    int stillOpen = 0;
    for (int fd : flood)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0)
            ++stillOpen;
    }
    // The default share of one client for 1024 descriptors.
    EXPECT_LE(stillOpen, 144);
    const std::string page = Ask(older, "/check/http?proxy=" + std::string(kProxies) +
                                            "&port=" + std::to_string(Zoo->Tinyproxy.Port()) + "&timeout=5");
    EXPECT_NE(page.find(" 200 "), std::string::npos) << page;
    EXPECT_NE(page.find("Brannoch: this proxy is anonymous"), std::string::npos) << page;
    const int fresh = ConnectFrom("127.0.0.10", kService, small.ListenPort());
    ASSERT_GE(fresh, 0);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_NE(Ask(fresh, "/livez").find(" 200 "), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
    const std::string metrics = Ask(fresh, "/metrics");
    EXPECT_NE(metrics.find("tollmarsh_connections_total{result=\"refused\",limit=\"client\"} "),
              std::string::npos);
    for (int fd : flood)
        CloseAbortively(fd);
    close(older);
    close(fresh);
}

// With client limits set past the file limit the descriptors do run out: a check then is
// no verdict on the proxy (503 without the testing marker), accept failures are logged, and
// the service recovers when the flood ends.
TEST_F(ServiceEndToEndTest, NoDescriptorLeftIsNoVerdict)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime probes memory through a pipe of its own; without a descriptor
    // left it reports well-formed objects as broken and ends the service.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    RunningService small(
        {"--allow-private", "--max-connections", "5000", "--max-connections-per-client", "5000"},
        {"prlimit", "--nofile=128"});
    const int older = ConnectFrom("127.0.0.1", kService, small.ListenPort());
    ASSERT_GE(older, 0);
    std::vector<int> flood;
    for (int i = 0; i < 400; ++i)
    {
        const int fd = ConnectFrom("127.0.0.9", kService, small.ListenPort());
        if (fd >= 0)
            flood.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    const std::string proxy = "/check/socks5?proxy=127.0.0.3&port=" + std::to_string(Zoo->Microsocks.Port());
    const std::string starved = Ask(older, proxy + "&timeout=3");
    EXPECT_NE(starved.find(" 503 "), std::string::npos) << starved;
    EXPECT_EQ(starved.find(kTestingMarker), std::string::npos) << starved;
    EXPECT_NE(small.Log().find("\"event\":\"accept_failed\""), std::string::npos);
    for (int fd : flood)
        CloseAbortively(fd);
    std::this_thread::sleep_for(1500ms);
    const std::string recovered = Ask(older, proxy + "&timeout=3");
    EXPECT_NE(recovered.find("Brannoch: This is SOCKS5 proxy"), std::string::npos) << recovered;
    close(older);
}

// SIGHUP reads the settings file again while a check runs: the check is answered, the new
// news is served, the log names what changed.
TEST_F(ServiceEndToEndTest, SighupReloadsWithoutDroppingChecks)
{
    test::TempDir dir;
    dir.Write("service.conf", "allow-private = yes\nnews = about:first\n");
    RunningService service({"--config", dir.File("service.conf").string()});
    httplib::Client client(kService, service.ListenPort());
    client.set_read_timeout(10s);
    auto running = std::async(std::launch::async, [&] {
        httplib::Client own(kService, service.ListenPort());
        own.set_read_timeout(10s);
        return own.Get("/check/http?proxy=" + std::string(kProxies) +
                       "&port=" + std::to_string(Zoo->Silent.Port()) + "&timeout=3");
    });
    std::this_thread::sleep_for(500ms);
    dir.Write("service.conf", "allow-private = yes\nnews = about:second\nmax-per-client = 32\n");
    service.Signal(SIGHUP);
    const auto answer = running.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find(kTestingMarker), std::string::npos);
    const auto configuration = client.Get("/tollmarsh.cfg");
    ASSERT_TRUE(configuration);
    EXPECT_NE(configuration->body.find("News = about:second\r\n"), std::string::npos) << configuration->body;
    EXPECT_TRUE(service.Running());
    EXPECT_NE(service.Log().find("max-per-client: 512 -> 32, max-threads-proposal: 512 -> 32, news: about:first -> about:second"), std::string::npos)
        << service.Log();
}

// The first SIGTERM drains; a second one answers the running checks 503 and ends at once.
TEST_F(ServiceEndToEndTest, SecondStopSignalEndsAtOnce)
{
    RunningService service({"--allow-private"});
    auto running = std::async(std::launch::async, [&] {
        httplib::Client own(kService, service.ListenPort());
        own.set_read_timeout(30s);
        return own.Get("/check/http?proxy=" + std::string(kProxies) +
                       "&port=" + std::to_string(Zoo->Silent.Port()) + "&timeout=20");
    });
    std::this_thread::sleep_for(500ms);
    const auto begin = std::chrono::steady_clock::now();
    service.Signal(SIGTERM);
    std::this_thread::sleep_for(200ms);
    service.Signal(SIGTERM);
    const auto answer = running.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body.find(kTestingMarker), std::string::npos);
    EXPECT_EQ(service.WaitForExit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

} // namespace
} // namespace tollmarsh
