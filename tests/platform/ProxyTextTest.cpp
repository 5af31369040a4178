// Text from a proxy reaches the user's terminal, message box and log only cleaned and cut.

#include <string>

#include <gtest/gtest.h>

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

} // namespace
} // namespace tollmarsh
