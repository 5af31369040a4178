// Which schemes each round offers a proxy, and the text NTLM needs.

#include <string>

#include <gtest/gtest.h>

#include "platform/ProxyAuthRounds.h"

namespace tollmarsh
{
namespace
{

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
