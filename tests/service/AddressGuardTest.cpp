/*
 * Checks the destination guard: a table drives GuardTarget over each kind of non-public range
 * under strict and private-allowing settings, expecting IPv6 forms that embed an IPv4 address to
 * be judged by that address. Further tests pin three things: ParseIpAddress takes only canonical
 * text with nothing after it; the service's own addresses and listeners are refused whatever
 * AllowPrivate says; and FormatIpAddress and UnwrapIpAddress print and unwrap in a set way.
 */
#include "service/AddressGuard.h"

#include <gtest/gtest.h>

namespace tollmarsh
{
namespace
{

// Parses test text that must be a valid address. A bad entry records a failure and yields a
// default MTIpAddress, so the loop goes on to the other cases.
MTIpAddress Ip(const char* text)
{
    const auto a = ParseIpAddress(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(MTIpAddress{});
}

// Expected verdicts for one address: Strict under default settings, WithPrivate with AllowPrivate
// set.
struct GuardCase
{
    const char* Address;
    MTGuardVerdict Strict;
    MTGuardVerdict WithPrivate;
};

TEST(AddressGuardTest, RefusesEveryNonPublicRangeAfterUnwrapping)
{
    using V = MTGuardVerdict;
    const GuardCase cases[] = {
        {"8.8.8.8", V::Allowed, V::Allowed},
        {"2606:4700::1111", V::Allowed, V::Allowed},
        {"0.0.0.0", V::Unspecified, V::Unspecified},
        {"0.1.2.3", V::Unspecified, V::Unspecified},
        {"::", V::Unspecified, V::Unspecified},
        {"127.0.0.1", V::Loopback, V::Allowed},
        {"127.255.1.2", V::Loopback, V::Allowed},
        {"::1", V::Loopback, V::Allowed},
        {"10.1.2.3", V::Private, V::Allowed},
        {"172.16.0.1", V::Private, V::Allowed},
        {"172.31.255.255", V::Private, V::Allowed},
        {"172.32.0.1", V::Allowed, V::Allowed},
        {"192.168.1.1", V::Private, V::Allowed},
        {"fd00::1", V::Private, V::Allowed},
        {"100.64.0.1", V::SharedAddressSpace, V::Allowed},
        {"100.128.0.1", V::Allowed, V::Allowed},
        {"169.254.169.254", V::LinkLocal, V::LinkLocal},
        {"fe80::1", V::LinkLocal, V::LinkLocal},
        {"224.0.0.1", V::Multicast, V::Multicast},
        {"ff02::1", V::Multicast, V::Multicast},
        {"240.0.0.1", V::Reserved, V::Reserved},
        {"255.255.255.255", V::Reserved, V::Reserved},
        {"192.0.2.1", V::Reserved, V::Reserved},
        {"2001:db8::1", V::Reserved, V::Reserved},
        {"100::1", V::Reserved, V::Reserved},
        // IPv6 forms that carry an IPv4 address are judged by that address.
        {"::ffff:127.0.0.1", V::Loopback, V::Allowed},
        {"::ffff:169.254.169.254", V::LinkLocal, V::LinkLocal},
        {"::ffff:8.8.8.8", V::Allowed, V::Allowed},
        {"64:ff9b::10.0.0.1", V::Private, V::Allowed},
        {"64:ff9b:1::a00:1", V::Private, V::Allowed},
        {"64:ff9b::8.8.8.8", V::Allowed, V::Allowed},
        {"2002:7f00:1::", V::Loopback, V::Allowed},
        {"2002:a9fe:a9fe::1", V::LinkLocal, V::LinkLocal},
        {"2002:0808:0808::1", V::Allowed, V::Allowed},
    };
    MTGuardSettings strict;
    MTGuardSettings lan;
    lan.AllowPrivate = true;
    for (const GuardCase& c : cases)
    {
        SCOPED_TRACE(c.Address);
        EXPECT_EQ(GuardTarget(strict, Ip(c.Address), 80), c.Strict);
        EXPECT_EQ(GuardTarget(lan, Ip(c.Address), 80), c.WithPrivate);
    }
}

TEST(AddressGuardTest, OddIpv4SpellingsAreNotAddresses)
{
    // They never reach the guard as numbers: they are host names, resolved by the system,
    // and the guard sees the resolved address at connect time.
    for (const char* text : {"2130706433", "0x7f.0.0.1", "0177.0.0.1", "127.1", "127.0.0.1.", " 127.0.0.1"})
        EXPECT_FALSE(ParseIpAddress(text).has_value()) << text;
    // Nothing may follow an address, not even behind a NUL.
    using namespace std::string_view_literals;
    // The sv literals keep the NUL and the bytes after it inside the view, so the parser sees the
    // full length and must reject the trailing part.
    for (const std::string_view text : {"127.0.0.1\0x"sv, "[::1\0<b>]"sv})
        EXPECT_FALSE(ParseIpAddress(text).has_value()) << text;
}

TEST(AddressGuardTest, OwnAddressesAndListeners)
{
    MTGuardSettings s;
    s.OwnAddresses = {Ip("203.0.114.7"), Ip("127.0.0.2")};
    s.Listeners = {{Ip("127.0.0.1"), 8460}, {Ip("0.0.0.0"), 2525}};
    EXPECT_EQ(GuardTarget(s, Ip("203.0.114.7"), 3128), MTGuardVerdict::OwnAddress);
    // Own addresses are compared after unwrapping, so the IPv4-mapped spelling is caught too.
    EXPECT_EQ(GuardTarget(s, Ip("::ffff:203.0.114.7"), 3128), MTGuardVerdict::OwnAddress);
    EXPECT_EQ(GuardTarget(s, Ip("203.0.114.8"), 3128), MTGuardVerdict::Allowed);
    EXPECT_EQ(GuardTarget(s, Ip("127.0.0.1"), 8460), MTGuardVerdict::OwnListener);
    EXPECT_EQ(GuardTarget(s, Ip("203.0.114.7"), 2525), MTGuardVerdict::OwnListener);

    // Allowing private targets never opens the service's own listeners.
    s.AllowPrivate = true;
    // The listener check runs apart from AllowPrivate: loopback passes on port 3128 below, yet a
    // listener's own address and port stay refused.
    EXPECT_EQ(GuardTarget(s, Ip("127.0.0.1"), 8460), MTGuardVerdict::OwnListener);
    EXPECT_EQ(GuardTarget(s, Ip("::ffff:127.0.0.1"), 8460), MTGuardVerdict::OwnListener);
    EXPECT_EQ(GuardTarget(s, Ip("127.0.0.9"), 2525), MTGuardVerdict::OwnListener);
    EXPECT_EQ(GuardTarget(s, Ip("203.0.114.7"), 2525), MTGuardVerdict::OwnListener);
    EXPECT_EQ(GuardTarget(s, Ip("127.0.0.1"), 3128), MTGuardVerdict::Allowed);
    EXPECT_EQ(GuardTarget(s, Ip("127.0.0.3"), 8460), MTGuardVerdict::Allowed);
}

TEST(AddressGuardTest, FormatsAndUnwraps)
{
    // Brackets and upper-case hex are accepted. Printing is lower-case and keeps the mapped form,
    // with a dotted IPv4 tail, until UnwrapIpAddress is applied.
    EXPECT_EQ(FormatIpAddress(Ip("[::FFFF:7F00:1]")), "::ffff:127.0.0.1");
    EXPECT_EQ(FormatIpAddress(UnwrapIpAddress(Ip("::ffff:7f00:1"))), "127.0.0.1");
    EXPECT_EQ(FormatIpAddress(UnwrapIpAddress(Ip("2002:7f00:1::"))), "127.0.0.1");
    // An address that carries no IPv4 address comes back from UnwrapIpAddress unchanged.
    EXPECT_EQ(FormatIpAddress(UnwrapIpAddress(Ip("2001:4860::1"))), "2001:4860::1");
}

} // namespace
} // namespace tollmarsh
