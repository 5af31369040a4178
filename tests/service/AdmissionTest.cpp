// Admission as a policy: arrivals, departures and the clock, no sockets.
#include "service/Admission.h"

#include <gtest/gtest.h>

#include "service/Resolver.h"

namespace tollmarsh
{
namespace
{

using namespace std::chrono_literals;
using Ids = std::vector<std::uint64_t>;

MTIpAddress Ip(const char* text)
{
    return *ParseIpAddress(text);
}

TEST(AdmissionTest, EverySpellingOfAnAddressIsThatAddress)
{
    const struct
    {
        const char* Text;
        const char* Address;
    } cases[] = {
        {"127.0.0.3", "127.0.0.3"},
        {"2130706435", "127.0.0.3"},
        {"0x7f000003", "127.0.0.3"},
        {"0177.0.0.3", "127.0.0.3"},
        {"127.3", "127.0.0.3"},
        {"127.0.3", "127.0.0.3"},
        {"0x7f.3", "127.0.0.3"},
        {"0X7F.0.0.03", "127.0.0.3"},
        {"::1", "::1"},
        {"::ffff:127.0.0.3", "::ffff:127.0.0.3"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Text);
        const auto parsed = ParseNumericHost(c.Text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(FormatIpAddress(*parsed), c.Address);
    }
    for (const char* name : {"example.com", "127.0.0.256", "1.2.3.4.5", "0x", "08.1.1.1", "127..1", "1.2.3.",
                             "0x1ffffffff", "256.1", "deadbeef", ""})
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ParseNumericHost(name));
    }
}

TEST(AdmissionTest, ClientsAreAddressesAndIpv6Slash64s)
{
    EXPECT_EQ(ClientKey(Ip("192.0.2.7")), "192.0.2.7");
    EXPECT_EQ(ClientKey(Ip("::ffff:192.0.2.7")), "192.0.2.7");
    EXPECT_EQ(ClientKey(Ip("2001:db8:1:2:aaaa::1")), ClientKey(Ip("2001:db8:1:2:bbbb::9")));
    EXPECT_NE(ClientKey(Ip("2001:db8:1:2::1")), ClientKey(Ip("2001:db8:1:3::1")));
}

TEST(AdmissionTest, ConnectionsAndChecksPerClientAndInAll)
{
    MTAdmissionLimits limits;
    limits.MaxConnections = 3;
    limits.MaxConnectionsPerClient = 2;
    limits.MaxInflight = 3;
    limits.MaxPerClient = 2;
    MTAdmission a(limits);
    EXPECT_TRUE(a.OpenConnection("a"));
    EXPECT_TRUE(a.OpenConnection("a"));
    EXPECT_FALSE(a.OpenConnection("a"));
    EXPECT_TRUE(a.OpenConnection("b"));
    EXPECT_FALSE(a.OpenConnection("c"));
    a.CloseConnection("a");
    EXPECT_TRUE(a.OpenConnection("c"));
    EXPECT_EQ(a.OpenConnections(), 3);

    using R = MTAdmission::Refusal;
    EXPECT_EQ(a.AdmitCheck("a"), R::None);
    EXPECT_EQ(a.AdmitCheck("a"), R::None);
    EXPECT_EQ(a.AdmitCheck("a"), R::Client);
    EXPECT_EQ(a.AdmitCheck("b"), R::None);
    EXPECT_EQ(a.AdmitCheck("b"), R::Full);
    a.EndCheck("a");
    EXPECT_EQ(a.AdmitCheck("b"), R::None);
    EXPECT_EQ(a.Inflight(), 3);
}

// Per address and per address and port: a check over a limit waits, in arrival order, and
// starts when a slot is left; withdrawn checks never start, and one withdrawn after its grant
// learns that it holds a slot.
TEST(AdmissionTest, DestinationSlotsQueueInArrivalOrder)
{
    MTAdmissionLimits limits;
    limits.MaxPerAddress = 2;
    limits.MaxPerProxy = 1;
    MTAdmission a(limits);
    const auto t = MTAdmission::Clock::now();
    const MTIpAddress x = Ip("192.0.2.1");
    EXPECT_EQ(a.Enter(1, x, 80, 1, t), Ids{1});
    EXPECT_EQ(a.Enter(2, x, 80, 1, t), Ids{});                      // same proxy
    EXPECT_EQ(a.Enter(3, x, 81, 1, t), Ids{3});                     // another port of the address
    EXPECT_EQ(a.Enter(4, Ip("::ffff:192.0.2.1"), 82, 1, t), Ids{}); // the address is full
    EXPECT_EQ(a.Enter(5, Ip("192.0.2.2"), 80, 1, t), Ids{5});       // another address
    EXPECT_EQ(a.Queued(), 2u);
    EXPECT_TRUE(a.Withdraw(2));
    a.Leave(x, 80, 1, 0, t);
    EXPECT_EQ(a.Grant(t), Ids{4});
    // Granted already (on its way to another loop): withdrawing tells it that it holds the slot.
    EXPECT_FALSE(a.Withdraw(4));
    a.Leave(x, 81, 1, 0, t);
    a.Leave(x, 82, 1, 0, t);
    EXPECT_EQ(a.Grant(t), Ids{});
    EXPECT_EQ(a.Queued(), 0u);
}

// An address not known to be live gets as many connections of unknown outcome at once as
// its allowance; failing ones use the allowance up, and then its checks start at the rate
// it grows back, one at a time. Once a connection gets through, the address is live and only
// failures count.
TEST(AdmissionTest, FailingAddressesAreSlowedLiveOnesAreNot)
{
    MTAdmissionLimits limits;
    limits.FailRate = 20;
    limits.FailBurst = 40;
    MTAdmission a(limits);
    const auto t = MTAdmission::Clock::now();
    const MTIpAddress dead = Ip("192.0.2.9");
    std::uint64_t id = 1;
    for (; id <= 20; ++id)
        ASSERT_EQ(a.Enter(id, dead, static_cast<int>(id), 2, t), Ids{id});
    // 40 connections under way: the 21st check waits, the burst is not exceeded.
    EXPECT_EQ(a.Enter(21, dead, 21, 2, t), Ids{});
    for (std::uint64_t done = 1; done <= 20; ++done)
        a.Leave(dead, static_cast<int>(done), 2, 2, t);
    // 40 failures: nothing left until the allowance grows back.
    EXPECT_EQ(a.Grant(t), Ids{});
    EXPECT_EQ(a.Enter(22, dead, 22, 1, t), Ids{});
    const auto next = a.NextGrant(t);
    ASSERT_TRUE(next);
    EXPECT_NEAR(std::chrono::duration<double>(*next - t).count(), 0.05, 0.005);
    EXPECT_EQ(a.Grant(t + 49ms), Ids{});
    EXPECT_EQ(a.Grant(t + 51ms), Ids{21});
    a.Leave(dead, 21, 2, 2, t + 51ms);
    EXPECT_EQ(a.Grant(t + 100ms), Ids{});
    EXPECT_EQ(a.Grant(t + 151ms), Ids{22});
    a.Leave(dead, 22, 1, 1, t + 151ms);
    // After a quiet time the allowance is whole again.
    EXPECT_EQ(a.Enter(23, dead, 23, 2, t + 5s), Ids{23});
    a.Leave(dead, 23, 2, 0, t + 5s);
    EXPECT_FALSE(a.NextGrant(t + 5s));

    // A farm whose first connections hang: 20 checks of two connections start, the rest
    // wait until one gets through; then all start. Once it is failing too, its connections
    // of unknown outcome are again held to what is left of its allowance.
    const MTIpAddress farm = Ip("192.0.2.1");
    Ids started;
    for (id = 100; id < 130; ++id)
    {
        const Ids now = a.Enter(id, farm, static_cast<int>(id), 2, t);
        started.insert(started.end(), now.begin(), now.end());
    }
    EXPECT_EQ(started.size(), 20u);
    a.Connected(farm, t + 10ms);
    EXPECT_EQ(a.Grant(t + 10ms).size(), 10u);
    for (id = 100; id < 130; ++id)
    {
        if (id != 100)
            a.Connected(farm, t + 10ms);
        a.Connected(farm, t + 10ms);
        a.Leave(farm, static_cast<int>(id), 0, 0, t + 10ms);
    }
    for (id = 130; id < 190; ++id)
    {
        if (id == 150)
            a.Leave(farm, 100, 0, 30, t + 20ms); // one check of many failing connections
        EXPECT_EQ(a.Enter(id, farm, 1000 + static_cast<int>(id), 1, t + 20ms).empty(), id > 160) << id;
        if (id <= 150)
        {
            a.Connected(farm, t + 20ms);
            a.Leave(farm, 1000 + static_cast<int>(id), 0, 0, t + 20ms);
        }
    }
}

TEST(AdmissionTest, NoRateMeansNoSlowing)
{
    MTAdmissionLimits limits;
    limits.FailRate = 0;
    MTAdmission a(limits);
    const auto t = MTAdmission::Clock::now();
    const MTIpAddress dead = Ip("192.0.2.9");
    for (std::uint64_t id = 1; id <= 500; ++id)
    {
        ASSERT_EQ(a.Enter(id, dead, static_cast<int>(id), 2, t), Ids{id});
        a.Leave(dead, static_cast<int>(id), 2, 2, t);
    }
}

} // namespace
} // namespace tollmarsh
