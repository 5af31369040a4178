/*
 * Checks the host-and-port scanner. ProxyLines runs MTHostList::ExtractHosts over one line and
 * collects each entry found as text, and the parameterised suites compare that with expected lists
 * for line forms, host shapes and port spellings. The lower-level pieces are then tested one at a
 * time: TextToInt, the character and label tests, MTHostName's name and IPv4 tests, and the
 * MTHostName constructor. The constructor takes one candidate off the front of the string it is
 * given and hands back the rest. The replacement test feeds one line through ExtractHosts and also
 * through two constructor calls in turn.
 */
#include "input/Host.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "input/HostList.h"

namespace tollmarsh
{
namespace
{

// The delimiter set every test passes: colon, blank, at sign and tab. The Forms cases show these
// are the characters that may stand between a host and its port.
constexpr std::string_view kDelimiters = ": @\t";

// The proxy lines that ExtractHosts finds in `line`, in order.
std::vector<std::string> ProxyLines(std::string_view line)
{
    MTHostList list;
    list.ExtractHosts(line, kDelimiters, '.');
    std::vector<std::string> lines;
    // GetItem counts from 1, so the loop runs from 1 up to and including Count.
    for (int i = 1; i <= list.Count(); ++i)
        lines.push_back(list.GetItem(i)->HostToString());
    return lines;
}

using Lines = std::vector<std::string>;

// A string literal with its zero bytes.
template <std::size_t N>
std::string Bytes(const char (&text)[N])
{
    // N counts the literal's closing zero, so N - 1 keeps every byte before it, embedded zeros
    // included. Bytes("8\0") has N = 3 and gives the two bytes '8' and zero, where a string built
    // from the bare pointer would stop at the zero.
    return std::string(text, N - 1);
}

struct LineCase
{
    std::string line;
    Lines expected;
};

// Each LineCase from the suites below runs as one test, feeding its line through ProxyLines.
class ExtractHostsExamples : public testing::TestWithParam<LineCase>
{
};

TEST_P(ExtractHostsExamples, YieldsTheProxyLinesInOrder)
{
    EXPECT_EQ(ProxyLines(GetParam().line), GetParam().expected) << "line: " << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ExtractHostsExamples,
    testing::Values(LineCase{"1.2.3.4:8080 some text", {"1.2.3.4:8080"}},
                    LineCase{"1.2.3.4:8080 5.6.7.8:3128", {"1.2.3.4:8080", "5.6.7.8:3128"}},
                    LineCase{"abc 1.2.3.4:80 def 5.6.7.8 99", {"1.2.3.4:80", "5.6.7.8:99"}},
                    LineCase{"1.2.3.4 8080", {"1.2.3.4:8080"}}, LineCase{"1.2.3.4\t8080", {"1.2.3.4:8080"}},
                    LineCase{"1.2.3.4 : 8080", {"1.2.3.4:8080"}}, LineCase{"1.2.3.4::8080", {"1.2.3.4:8080"}},
                    LineCase{"1.2.3.4@8080", {"1.2.3.4:8080"}}, LineCase{"1.2.3.4 port 8080", {"1.2.3.4:8080"}},
                    LineCase{"1.2.3.4\tport\t8080", {"1.2.3.4:8080"}}, LineCase{"1.2.3.4 Port 8080", {}},
                    LineCase{"socks5://1.2.3.4:1080", {"1.2.3.4:1080"}}, LineCase{"socks5://1.2.3.4:1080/", {}},
                    LineCase{"Gate.Corp.Lan:3128", {"gate.corp.lan:3128"}},
                    LineCase{"gate.corp.lan.:3128", {"gate.corp.lan:3128"}},
                    LineCase{"1.2.3.4:80:90", {"1.2.3.4:80"}},
                    LineCase{"x 1.2.3.4 y 5.6.7.8:81", {"5.6.7.8:81"}}, LineCase{"a.b:c.d:80", {"c.d:80"}},
                    LineCase{"see e.g. 5 times", {"e.g:5"}},
                    LineCase{"1.2.3.4:80 1.2.3.4:80", {"1.2.3.4:80", "1.2.3.4:80"}}, LineCase{"", {}},
                    LineCase{"\t\t \t", {}}, LineCase{"1.2.3.4\t\t\t:\t\t80", {"1.2.3.4:80"}}));

INSTANTIATE_TEST_SUITE_P(
    Hosts, ExtractHostsExamples,
    testing::Values(LineCase{"1.2.3.4", {}}, LineCase{"1.2.3.4:", {}}, LineCase{"gateway:80", {}},
                    LineCase{"a..b:80", {}}, LineCase{"1.2.3:80", {}}, LineCase{"1.2.3.256:80", {}},
                    LineCase{"1.2.3.4.5:80", {}}, LineCase{"[1.2.3.4]:80", {}},
                    LineCase{"01.002.3.4:80", {"01.002.3.4:80"}}, LineCase{"a-.b_c.d1:80", {"a-.b_c.d1:80"}},
                    LineCase{"-a.b:80", {}}, LineCase{"1.2.3.4a:80", {"1.2.3.4a:80"}},
                    LineCase{"_x.Y-:1", {"_x.y-:1"}}, LineCase{"0000000000000001.2.3.4:1", {"0000000000000001.2.3.4:1"}},
                    LineCase{"4294967297.2.3.4:1", {}}, LineCase{"1.2.3.4.:1", {"1.2.3.4:1"}},
                    LineCase{"1.2..:1", {}}, LineCase{"...:1 a.b:2", {"a.b:2"}},
                    LineCase{"1.2.3.4:8080,5.6.7.8:3128", {}}, LineCase{"1.2.3.4:80;", {}},
                    // Cyrillic letters are not host characters; case conversion covers them anyway.
                    LineCase{"\xC0.b:1", {}}, LineCase{"a.\xE0:1", {}}));

// Ports go through TextToInt, and a negative value then turns into its magnitude. "$FFFFFFFF"
// reads as -1 and yields port 1, while INT32_MIN, whose magnitude has no int32 value, yields
// nothing. No upper bound applies, so 99999 stays.
INSTANTIATE_TEST_SUITE_P(
    Ports, ExtractHostsExamples,
    testing::Values(LineCase{"1.2.3.4:-8080", {"1.2.3.4:8080"}}, LineCase{"1.2.3.4:+80", {"1.2.3.4:80"}},
                    LineCase{"1.2.3.4:$50", {"1.2.3.4:80"}}, LineCase{"1.2.3.4:0x50", {"1.2.3.4:80"}},
                    LineCase{"1.2.3.4:0", {"1.2.3.4:0"}}, LineCase{"1.2.3.4:99999", {"1.2.3.4:99999"}},
                    LineCase{"1.2.3.4:2147483648", {}}, LineCase{"1.2.3.4:-2147483648", {}},
                    LineCase{"1.2.3.4:$FFFFFFFF", {"1.2.3.4:1"}}, LineCase{"1.2.3.4:$80000000", {}},
                    LineCase{"1.2.3.4:$7fffffff", {"1.2.3.4:2147483647"}},
                    LineCase{"1.2.3.4:-2147483647", {"1.2.3.4:2147483647"}}));

// One TextToInt case; value is checked only when ok is true.
struct IntCase
{
    std::string text;
    bool ok;
    std::int32_t value;
};

// Decimal takes an optional sign, any number of leading zeros, and a result that fits int32.
// Hexadecimal follows one of $, x, X, 0x or 0X, with one to eight digits and no sign. It is read
// as 32 raw bits, so "$FFFFFFFF" is -1 and "$80000000" is INT32_MIN. Anything else fails,
// including surrounding blanks and embedded zero bytes.
TEST(TextToInt, AcceptsSignedDecimalAndUnsignedHexadecimal)
{
    const IntCase cases[] = {
        {"0", true, 0},
        {"007", true, 7},
        {"+80", true, 80},
        {"-80", true, -80},
        {"-0", true, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"00000000000000000000000000000000012", true, 12},
        {"99999999999999999999999999", false, 0},
        {"$50", true, 80},
        {"x50", true, 80},
        {"X50", true, 80},
        {"0x50", true, 80},
        {"0X50", true, 80},
        {"$aBcD", true, 0xABCD},
        {"$FFFFFFFF", true, -1},
        {"0xFFFFFFFF", true, -1},
        {"$80000000", true, INT32_MIN},
        {"$7FFFFFFF", true, 2147483647},
        {"$000000050", false, 0}, // nine digits, whatever their value
        {"$00000050", true, 80},
        {"$", false, 0},
        {"x", false, 0},
        {"0x", false, 0},
        {"0X", false, 0},
        {"$G", false, 0},
        {"-$50", false, 0},
        {"+0x50", false, 0},
        {"$+5", false, 0},
        {"$-5", false, 0},
        {"00x5", false, 0},
        {"0$5", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-5", false, 0},
        {"--5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"1.5", false, 0},
        {"80/", false, 0},
        {Bytes("8\0"), false, 0},
        {"\xFF", false, 0},
    };
    for (const IntCase& c : cases)
    {
        // A sentinel that shows a failed conversion leaves the output untouched.
        std::int32_t value = 12345;
        EXPECT_EQ(TextToInt(c.text, value), c.ok) << "text: " << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345) << "text: " << c.text;
    }
}

TEST(HostTests, LabelsNamesAndAddresses)
{
    // Hyphen and underscore are host characters; the dot and high bytes are not.
    EXPECT_TRUE(IsHostChar('-'));
    EXPECT_TRUE(IsHostChar('_'));
    EXPECT_FALSE(IsHostChar('.'));
    EXPECT_FALSE(IsHostChar('\xE0'));

    // A label is one or more host characters not starting with a hyphen. Its length is not
    // limited, as the 100000-character case shows.
    const std::pair<std::string, bool> labels[] = {
        {"a", true}, {"9", true}, {"_", true}, {"a-", true}, {"a-b_9", true}, {std::string(100000, 'x'), true},
        {"", false}, {"-a", false}, {"a.b", false}, {"a b", false}, {"\xC0", false}, {Bytes("a\0"), false},
    };
    for (const auto& [label, expected] : labels)
        EXPECT_EQ(IsLabel(label), expected) << "label: " << label;

    std::string none;
    // Built from an empty string, this object finds nothing and only serves to call IsHostName and
    // IsIPv4 with '.' as separator.
    const MTHostName tester(none, '.', kDelimiters);
    struct HostCase
    {
        std::string text;
        bool name;
        bool address;
    };
    const HostCase hosts[] = {
        {"e.g", true, false},
        {"1.2.3.4a", true, false},
        {"1.2.3.4", false, true},
        {"255.255.255.255", false, true},
        {"1.2.3.256", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"gateway", false, false},
        {"a..b", false, false},
        {"a.b.", false, false},
        {".a.b", false, false},
        {"a.1", false, false}, // all-digit last label: never a name
        {"1.2.3.", false, false},
        {".1.2.3", false, false},
        {"1.2.3.+4", false, false},
        {"1.2.3.$4", false, false},
        {"", false, false},
    };
    for (const HostCase& c : hosts)
    {
        EXPECT_EQ(tester.IsHostName(c.text), c.name) << "text: " << c.text;
        EXPECT_EQ(tester.IsIPv4(c.text), c.address) << "text: " << c.text;
    }
}

TEST(HostTests, SeparatorIsTheCandidatesOwn)
{
    std::string none;
    // The separator given at construction replaces the dot in both tests, so with '-' a dotted
    // address or name is no longer recognised.
    const MTHostName dashed(none, '-', kDelimiters);
    EXPECT_TRUE(dashed.IsIPv4("10-0-0-1"));
    EXPECT_FALSE(dashed.IsIPv4("10.0.0.1"));
    EXPECT_TRUE(dashed.IsHostName("gate-corp"));
    EXPECT_FALSE(dashed.IsHostName("gate.corp"));

    // The host is lower-cased as a whole, a Cyrillic capital used as separator included.
    MTHostList list;
    // ExtractHosts returns how many entries it added; its third argument is the separator, here a
    // high byte.
    EXPECT_EQ(list.ExtractHosts("Gate\xC0" "Corp:80", kDelimiters, '\xC0'), 1);
    EXPECT_EQ(list.GetItem(1)->HostToString(), "gate\xE0" "corp:80");
}

TEST(HostName, ConstructionShortensTheText)
{
    std::string text = "junk 1.2.3.4 : 8080 rest of it";
    // The constructor skips leading junk and takes the host, the delimiter run and the port. It
    // hands back the text after the single blank that ended the port.
    const MTHostName found(text, '.', kDelimiters);
    EXPECT_EQ(found.Host, "1.2.3.4");
    EXPECT_EQ(found.Port, 8080);
    EXPECT_EQ(found.Separator, '.');
    EXPECT_EQ(found.Delimiters, kDelimiters);
    // PortSeparator is ':' whatever delimiter stood in the input, which is why every result prints
    // with a colon.
    EXPECT_EQ(found.PortSeparator, ':');
    EXPECT_EQ(text, "rest of it");
    EXPECT_EQ(HostToString(found), "1.2.3.4:8080");

    // A port that is not a number stays in the text, ready to be the next host.
    text = "1.2.3.4 \t  5.6.7.8:81";
    const MTHostName failed(text, '.', kDelimiters);
    EXPECT_TRUE(failed.Host.empty());
    EXPECT_EQ(failed.Port, 0);
    EXPECT_EQ(failed.HostToString(), "");
    EXPECT_EQ(text, "5.6.7.8:81");

    // The replacements are made in the text that is handed back, also on failure.
    text = "x\ty port z";
    const MTHostName nothing(text, '.', kDelimiters);
    EXPECT_TRUE(nothing.Host.empty());
    EXPECT_EQ(text, "");
    text = "a.b\t\t80\tc\td";
    // The tab between c and d comes back as a blank, so tabs past the port are replaced too.
    const MTHostName tabbed(text, '.', kDelimiters);
    EXPECT_EQ(tabbed.HostToString(), "a.b:80");
    EXPECT_EQ(text, "c d");
}

TEST(HostName, SettersFollowTheHostTestsAndTheSign)
{
    std::string none;
    // SetHost applies the name and address tests and lower-cases the host; a host that passes
    // neither is stored empty. SetPort turns a negative into 0 and keeps large values, unlike the
    // magnitude taken during extraction.
    MTHostName host(none, '.', kDelimiters);
    host.SetHost("Gate.CORP.lan");
    EXPECT_EQ(host.Host, "gate.corp.lan");
    host.SetHost("gateway");
    EXPECT_EQ(host.Host, "");
    host.SetHost("01.2.3.4");
    EXPECT_EQ(host.Host, "01.2.3.4");
    host.SetPort(-5);
    EXPECT_EQ(host.Port, 0);
    host.SetPort(70000);
    EXPECT_EQ(host.Port, 70000);
    EXPECT_EQ(host.HostToString(), "01.2.3.4:70000");
}

// "://" is replaced after " port ", so a " port " it forms survives the call that formed
// it and is replaced only by the next call on the rest of the line.
TEST(HostName, ReplacementsMatterAgainOnTheNextCall)
{
    EXPECT_EQ(ProxyLines("5.6.7.8 port://81"), Lines{});
    EXPECT_EQ(ProxyLines("1.2.3.4:1 5.6.7.8 port://81"), (Lines{"1.2.3.4:1", "5.6.7.8:81"}));

    std::string text = "1.2.3.4:1 5.6.7.8 port://81";
    const MTHostName byText(text, '.', kDelimiters);
    EXPECT_EQ(byText.HostToString(), "1.2.3.4:1");
    EXPECT_EQ(text, "5.6.7.8 port 81");
    const MTHostName secondByText(text, '.', kDelimiters);
    EXPECT_EQ(secondByText.HostToString(), "5.6.7.8:81");
    EXPECT_EQ(text, "");

    // Restarting replacements: " port port " collapses to one blank, and a tab may form " port ".
    EXPECT_EQ(ProxyLines("1.2.3.4 port port port 80"), Lines{"1.2.3.4:80"});
    EXPECT_EQ(ProxyLines("1.2.3.4\tport\tport 80"), Lines{"1.2.3.4:80"});
    // The " port " formed by the blank from "://" is not replaced in the call that finds 1.2.3.4.
    // "port" is taken as the port and fails, and the rest holds no host.
    EXPECT_EQ(ProxyLines("1.2.3.4 port:// 80"), Lines{});
}

TEST(HostName, BadInputGivesNoCandidateAndNoCrash)
{
    // Runs of zero bytes or high bytes, and a zero byte right after the host, give no entry.
    EXPECT_EQ(ProxyLines(std::string(1000, '\0')), Lines{});
    EXPECT_EQ(ProxyLines(std::string(1000, '\xFF')), Lines{});
    EXPECT_EQ(ProxyLines(Bytes("1.2.3.4\0:80")), Lines{});
    // Bytes up to 32 right behind the host are skipped; elsewhere they are token bytes.
    EXPECT_EQ(ProxyLines(Bytes("1.2.3.4 \x01\x1F\0:80")), Lines{"1.2.3.4:80"});
    // After "::" the control byte is no longer right behind the host, so it begins the port token
    // and the number fails. A control byte inside the digits fails the same way.
    EXPECT_EQ(ProxyLines(Bytes("1.2.3.4::\x01:80")), Lines{});
    EXPECT_EQ(ProxyLines(Bytes("1.2.3.4:8\x01" "0")), Lines{});
    // A failed port still lets the scan go on to the next host on the line.
    EXPECT_EQ(ProxyLines(Bytes("1.2.3.4:\xFF" "80 a.b:1")), Lines{"a.b:1"});

    // Labels have no length limit: a 2^20-character label passes, also when it ends in a hyphen,
    // while a line of only dots or only colons gives nothing.
    const std::string longLabel(1 << 20, 'q');
    EXPECT_EQ(ProxyLines(longLabel + ".b:80"), Lines{longLabel + ".b:80"});
    EXPECT_EQ(ProxyLines(longLabel + "-.b:80 c.d:1"), (Lines{longLabel + "-.b:80", "c.d:1"}));
    EXPECT_EQ(ProxyLines(std::string(1 << 20, '.') + ":80"), Lines{});
    EXPECT_EQ(ProxyLines(std::string(1 << 20, ':')), Lines{});
}

} // namespace
} // namespace tollmarsh
