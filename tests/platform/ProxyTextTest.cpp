// Text from a proxy reaches the user's terminal, message box and log only cleaned and cut.

#include <string>

#include <gtest/gtest.h>

#include "platform/ProxyAuthRounds.h"
#include "platform/ProxyText.h"

namespace tollmarsh
{
namespace
{

TEST(ProxyTextTest, ControlsAndEscapeSequencesVanish)
{
    struct Case
    {
        std::string Raw;
        std::string Clean;
    };
    const Case cases[] = {
        {"NTLM\x1b]0;owned\x07 realm", "NTLM realm"},
        {"a\x1b[2J\x1b[1;31mb", "ab"},
        {"a\x1b]2;title\x1b\\b", "ab"},
        {"a\x1b" "cb", "ab"},
        {"tab\there\r\nnext", "tab here next"},
        {"del\x7f nul\x01", "del nul"},
        {"c1 \xc2\x9b" "31m x\xc2\x85y", "c1 31m xy"},
        {"raw csi \x9b" "2J", "raw csi ?2J"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
        {"bad \xc0\xaf \xed\xa0\x80", "bad ?? ???"},
        {"   ", ""},
        {"\x1b", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CleanNetworkText(c.Raw), c.Clean) << c.Raw;

    const std::string cut = CleanNetworkText(std::string(150, 'a') + std::string(100, '\xc3') , 200);
    EXPECT_LE(cut.size(), 203u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
    // Cut between characters, never inside one.
    std::string umlauts;
    for (int i = 0; i < 300; ++i)
        umlauts += "\xc3\xbc";
    const std::string cutUmlauts = CleanNetworkText(umlauts, 201);
    EXPECT_EQ(cutUmlauts, umlauts.substr(0, 200) + "...");
}

TEST(ProxyTextTest, OnlyKnownSchemeNamesAreShown)
{
    EXPECT_EQ(KnownAuthScheme(" ntlm"), "NTLM");
    EXPECT_EQ(KnownAuthScheme("Basic realm=\"x\""), "Basic");
    EXPECT_EQ(KnownAuthScheme("NEGOTIATE abc=="), "Negotiate");
    EXPECT_EQ(KnownAuthScheme("Digest\x1b[2J realm"), "");
    EXPECT_EQ(KnownAuthScheme("\x1b]0;x\x07"), "");
    EXPECT_EQ(KnownAuthScheme("Basicx"), "");
}

TEST(ProxyAuthRoundsTest, RoundsAfterARefusal)
{
    constexpr unsigned long all = kAuthWithCredentials;
    constexpr unsigned long noNtlm = all & ~kAuthNtlm;
    struct Case
    {
        const char* Name;
        MTAuthRound Round;
        unsigned long Usable;
        unsigned long Next;
    };
    const Case cases[] = {
        {"no password: Kerberos once asked", {false, false, 0, false, 1}, kAuthNegotiate | kAuthBasic,
         kAuthNegotiate},
        {"no password, Kerberos failed", {false, false, kAuthNegotiate, false, 2}, kAuthNegotiate, 0},
        {"no password, no Kerberos", {false, false, 0, false, 1}, kAuthBasic, 0},
        {"learned scheme no longer taken", {true, false, kAuthNtlm, true, 1}, kAuthBasic, all},
        {"learned, non-ASCII", {true, true, kAuthNtlm, true, 1}, kAuthNtlm, noNtlm},
        {"Kerberos failed, NTLM left", {true, false, all, false, 1}, kAuthNegotiate | kAuthNtlm,
         all & ~kAuthNegotiate},
        {"plain refusal", {true, false, all, false, 1}, kAuthBasic, 0},
        {"Latin-1 password: NTLM alone", {true, true, noNtlm, false, 1}, kAuthNtlm, kAuthNtlm},
        {"Latin-1 password after Kerberos", {true, true, noNtlm & ~kAuthNegotiate, false, 2},
         kAuthNtlm | kAuthNegotiate, kAuthNtlm},
        {"NTLM alone refused", {true, true, kAuthNtlm, false, 2}, kAuthNtlm, 0},
        {"three rounds at most", {true, true, noNtlm, false, 3}, kAuthNtlm, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NextAuthOffer(c.Round, c.Usable), c.Next) << c.Name;
    EXPECT_EQ(FirstAuthOffer(true, true, 0), noNtlm);
    EXPECT_EQ(FirstAuthOffer(true, false, 0), all);
    EXPECT_EQ(FirstAuthOffer(false, false, 0), 0u);
    EXPECT_EQ(FirstAuthOffer(true, true, kAuthNtlm), kAuthNtlm);
}

TEST(ProxyAuthRoundsTest, NtlmTextKinds)
{
    EXPECT_EQ(NtlmTextKind("plain-ASCII%20"), MTNtlmText::Ascii);
    EXPECT_EQ(NtlmTextKind("gr\xc3\xbc\xc3\x9f\xc2\xa0\xc3\xbf"), MTNtlmText::Latin1);
    EXPECT_EQ(NtlmTextKind("\xe2\x82\xac"), MTNtlmText::Unsendable);
    EXPECT_EQ(NtlmTextKind("\xc5\x82"), MTNtlmText::Unsendable);
    EXPECT_EQ(NtlmTextKind("\xfc"), MTNtlmText::Unsendable);
    std::string latin;
    struct Sink
    {
        std::string& Text;
        void Append(std::string_view bytes) { Text.append(bytes); }
    } sink{latin};
    Utf8ToLatin1("gr\xc3\xbc\xc3\x9f \xc2\x80\xc3\xbf!", sink);
    EXPECT_EQ(latin, "gr\xfc\xdf \x80\xff!");
}

} // namespace
} // namespace tollmarsh
