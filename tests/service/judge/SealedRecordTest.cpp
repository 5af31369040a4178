/*
 * Tests the judge's sealed records. MakeNonce joins a door letter, a 32-character random part and
 * a MAC. CheckNonce tests a nonce against a list of keys and the door it reached, and reports a
 * fault and the index of the key that matched. SealRecord turns an address and headers into one
 * line of lower-case hex, 'r' and dots, and OpenRecord reverses that given the keys and the same
 * nonce. Text of the wrong shape gives Malformed before any MAC is tried, a well-shaped text whose
 * MAC does not match gives Forged, and a valid nonce at another door gives WrongDoor.
 */
#include "service/judge/SealedRecord.h"

#include <gtest/gtest.h>

namespace tollmarsh
{
namespace
{

// kKey is what SealRecord and MakeNonce use throughout; the other two keys only ever fail against
// it, unless kOldKey comes first in a rotation list.
const std::string kKey(32, 'k');
const std::string kOldKey = "an older key of the same deployment, rotated out";
const std::string kOtherKey = "the key of another deployment, also 32+ bytes long";
// A fixed random part, so the expected nonce below is the same on every run.
const std::string kRandom(32, '0');

// Instances of different builds must agree on the wire: the nonce's MAC is HMAC-SHA-256
// over the label, the door letter and the random part, cut to 128 bits.
TEST(SealedRecordTest, NonceIsTheDoorTheRandomPartAndAStandardHmac)
{
    // The expected text is fixed, so a build computing the MAC any other way fails here.
    EXPECT_EQ(MakeNonce(kKey, MTJudgeDoor::MainListener, kRandom),
              "m" + kRandom + "544a55327d143a22d94dfeb65a394616");
    // Changing the last character of the random part changes the whole nonce.
    EXPECT_NE(MakeNonce(kKey, MTJudgeDoor::MainListener, std::string(31, '0') + "1"),
              MakeNonce(kKey, MTJudgeDoor::MainListener, kRandom));
}

TEST(SealedRecordTest, NonceCountsOnlyForItsDeploymentAndDoor)
{
    const std::string nonce = MakeNonce(kKey, MTJudgeDoor::JudgeListener, kRandom);
    std::string flipped = nonce;
    // Index 5 lies within the random part after the one-letter door, so the shape stays valid and
    // only the MAC can catch the change.
    flipped[5] = flipped[5] == '0' ? '1' : '0';
    std::string upper = nonce;
    // An upper-case hex digit is refused as Malformed rather than Forged: the shape check comes
    // first.
    upper.back() = 'A';
    const struct
    {
        const char* Name;
        std::vector<std::string> Keys;
        std::string Nonce;
        MTJudgeDoor Door;
        MTSealFault Fault;
        // The index into Keys of the key that verified the nonce; it is checked only when the
        // nonce is accepted.
        std::size_t Key;
    } cases[] = {
        {"own key", {kKey}, nonce, MTJudgeDoor::JudgeListener, MTSealFault::None, 0},
        {"rotated: still accepted as the second key",
         {kOldKey, kKey},
         nonce,
         MTJudgeDoor::JudgeListener,
         MTSealFault::None,
         1},
        {"another deployment", {kOtherKey}, nonce, MTJudgeDoor::JudgeListener, MTSealFault::Forged, 0},
        {"random part changed", {kKey}, flipped, MTJudgeDoor::JudgeListener, MTSealFault::Forged, 0},
        {"at another door", {kKey}, nonce, MTJudgeDoor::MainListener, MTSealFault::WrongDoor, 0},
        {"at the greeter", {kKey}, nonce, MTJudgeDoor::Smtp, MTSealFault::WrongDoor, 0},
        {"door letter changed", {kKey}, "s" + nonce.substr(1), MTJudgeDoor::Smtp, MTSealFault::Forged, 0},
        {"truncated",
         {kKey},
         nonce.substr(0, nonce.size() - 1),
         MTJudgeDoor::JudgeListener,
         MTSealFault::Malformed,
         0},
        {"longer", {kKey}, nonce + "0", MTJudgeDoor::JudgeListener, MTSealFault::Malformed, 0},
        {"upper-case digit", {kKey}, upper, MTJudgeDoor::JudgeListener, MTSealFault::Malformed, 0},
        {"unknown door letter",
         {kKey},
         "x" + nonce.substr(1),
         MTJudgeDoor::JudgeListener,
         MTSealFault::Malformed,
         0},
        {"empty", {kKey}, "", MTJudgeDoor::JudgeListener, MTSealFault::Malformed, 0},
        {"path tricks",
         {kKey},
         "../../" + nonce.substr(6),
         MTJudgeDoor::JudgeListener,
         MTSealFault::Malformed,
         0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const MTNonceCheck check = CheckNonce(c.Keys, c.Nonce, c.Door);
        EXPECT_EQ(check.Fault, c.Fault);
        if (c.Fault == MTSealFault::None)
        {
            EXPECT_EQ(check.Key, c.Key);
        }
    }
}

TEST(SealedRecordTest, RecordOpensExactlyAsSealedWhateverTheHeadersHold)
{
    const std::string nonce = MakeNonce(kKey, MTJudgeDoor::JudgeListener, kRandom);
    const MTJudgeRecord records[] = {
        {"127.0.0.4", {}},
        {"", {}},
        {"2001:db8::1",
         {{"Host", "127.0.0.2:8461"},
          {"X-Forwarded-For", "127.0.0.3, 10.0.0.1"},
          {"Via", "1.1 proxy (squid/5.7)"},
          {"X-Empty", ""},
          {"12:34", "5:6:7"},
          {"X-Bytes", std::string("\x00\xff\x7f r1.00.zz", 12)},
          {"X-Long", std::string(8000, 'v')}}},
    };
    for (const MTJudgeRecord& record : records)
    {
        const std::string sealed = SealRecord(kKey, nonce, record);
        // Whatever bytes the headers hold, the sealed form uses only lower-case hex, 'r' and '.',
        // so it fits on one line.
        EXPECT_EQ(sealed.find_first_not_of("0123456789abcdefr."), std::string::npos) << "one plain line";
        EXPECT_TRUE(LooksSealed(sealed));
        // Opens with the key alone or as the second key of a rotation.
        for (const std::vector<std::string>& keys : {std::vector<std::string>{kKey}, {kOldKey, kKey}})
        {
            // Surrounding spaces and a CRLF are tolerated, so a line read off the wire opens as it
            // is.
            const MTOpenedRecord opened = OpenRecord(keys, nonce, "  " + sealed + "\r\n");
            EXPECT_EQ(opened.Fault, MTSealFault::None);
            EXPECT_EQ(opened.Record, record);
        }
    }
}

TEST(SealedRecordTest, ForgedTruncatedOrReplayedRecordsDoNotOpen)
{
    const std::string nonce = MakeNonce(kKey, MTJudgeDoor::MainListener, kRandom);
    const std::string other = MakeNonce(kKey, MTJudgeDoor::MainListener, std::string(32, 'f'));
    const MTJudgeRecord seen{"127.0.0.4", {{"Via", "1.1 proxy"}}};
    const std::string sealed = SealRecord(kKey, nonce, seen);
    // The last dot splits the payload from the MAC; the cases below splice and cut around it.
    const auto dot = sealed.rfind('.');
    // What a proxy would like the judge to have seen: nothing that reveals it.
    const std::string cleanPayload = SealRecord(kKey, nonce, {"127.0.0.4", {}});
    // A clean payload joined to a real MAC, as if the revealing headers had been stripped in
    // transit.
    const std::string spliced = cleanPayload.substr(0, cleanPayload.rfind('.')) + sealed.substr(dot);
    std::string flipped = sealed;
    // Index 4 lies past the "r1." prefix, so this changes the payload rather than the prefix.
    flipped[4] = flipped[4] == '0' ? '1' : '0';
    std::string macFlipped = sealed;
    // Only the MAC's last digit changes, so the shape stays valid.
    macFlipped.back() = macFlipped.back() == '0' ? '1' : '0';
    const struct
    {
        const char* Name;
        std::vector<std::string> Keys;
        std::string Nonce;
        std::string Text;
        MTSealFault Fault;
    } cases[] = {
        {"replayed under another nonce", {kKey}, other, sealed, MTSealFault::Forged},
        {"sealed by another deployment",
         {kKey},
         nonce,
         SealRecord(kOtherKey, nonce, seen),
         MTSealFault::Forged},
        {"opened by another deployment", {kOtherKey}, nonce, sealed, MTSealFault::Forged},
        {"payload changed", {kKey}, nonce, flipped, MTSealFault::Forged},
        {"MAC changed", {kKey}, nonce, macFlipped, MTSealFault::Forged},
        {"headers taken out, MAC kept", {kKey}, nonce, spliced, MTSealFault::Forged},
        {"payload cut short", {kKey}, nonce, sealed.substr(0, 3) + sealed.substr(5), MTSealFault::Forged},
        {"MAC cut short", {kKey}, nonce, sealed.substr(0, sealed.size() - 2), MTSealFault::Malformed},
        {"MAC missing", {kKey}, nonce, sealed.substr(0, dot), MTSealFault::Malformed},
        {"odd payload length", {kKey}, nonce, "r1.abc" + sealed.substr(dot), MTSealFault::Malformed},
        {"upper case", {kKey}, nonce, "r1.AB" + sealed.substr(dot), MTSealFault::Malformed},
        {"prefix only", {kKey}, nonce, "r1.", MTSealFault::Malformed},
        {"a proxy's own page", {kKey}, nonce, "<html>502 Bad Gateway</html>", MTSealFault::Malformed},
        {"the old token form", {kKey}, nonce, std::string(32, 'a'), MTSealFault::Malformed},
        {"empty", {kKey}, nonce, "", MTSealFault::Malformed},
        {"two records", {kKey}, nonce, sealed + sealed, MTSealFault::Malformed},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const MTOpenedRecord opened = OpenRecord(c.Keys, c.Nonce, c.Text);
        EXPECT_EQ(opened.Fault, c.Fault);
        // Every fault, Forged or Malformed, leaves the record empty, so no partial data leaks out.
        EXPECT_EQ(opened.Record, MTJudgeRecord{});
    }
}

} // namespace
} // namespace tollmarsh
