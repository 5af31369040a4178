#include "net/CheckerFailover.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tollmarsh
{
namespace
{

TEST(CheckerFailoverTest, MovesThroughEveryUrlNotFailedThenGivesUp)
{
    MTCheckerFailover failover;
    failover.SetChooser([](std::uint32_t) { return 0u; });
    const std::vector<std::string> all = {"A", "B", "C"};
    EXPECT_EQ(failover.InUse("B", all), "B");
    EXPECT_EQ(failover.MoveOn("B"), "A");
    EXPECT_EQ(failover.InUse("B", all), "A");
    EXPECT_EQ(failover.MoveOn("A"), "C");
    EXPECT_EQ(failover.MoveOn("C"), "");
    // Nothing left: the last URL stays in use, and every later failure gives up again; no
    // URL that failed is ever gone back to.
    EXPECT_EQ(failover.InUse("B", all), "C");
    EXPECT_EQ(failover.MoveOn("C"), "");
    EXPECT_EQ(failover.InUse("B", all), "C");
}

TEST(CheckerFailoverTest, LateReportOfAnAbandonedUrlFollowsTheRunWithoutFailingTheNewOne)
{
    MTCheckerFailover failover;
    int choices = 0;
    // The first URL left on the first choice, the last one on any other.
    failover.SetChooser([&choices](std::uint32_t count) { return choices++ == 0 ? 0u : count - 1; });
    const std::vector<std::string> all = {"A", "B", "C"};
    failover.InUse("A", all);
    EXPECT_EQ(failover.MoveOn("A"), "B");
    // A second test had been trying A meanwhile: it goes on with B, which stays good, and
    // nothing is chosen anew.
    EXPECT_EQ(failover.MoveOn("A"), "B");
    EXPECT_EQ(choices, 1);
    EXPECT_EQ(failover.InUse("A", all), "B");
    EXPECT_EQ(failover.MoveOn("B"), "C");
    EXPECT_EQ(failover.MoveOn("C"), "");
    // Once every URL has failed, a late report gives up too.
    EXPECT_EQ(failover.MoveOn("A"), "");
}

TEST(CheckerFailoverTest, ChoosesOnlyAmongDistinctNonEmptyUrlsLeft)
{
    struct Case
    {
        const char* Name;
        std::string Picked;
        std::vector<std::string> Candidates;
        std::vector<std::string> Offered; // what the chooser is offered after the picked one fails
    };
    const Case cases[] = {
        {"no other URL", "A", {}, {}},
        {"only the picked one", "A", {"A"}, {}},
        {"picked one not listed", "X", {"A", "B"}, {"A", "B"}},
        {"duplicates and empty entries", "A", {"A", "B", "", "B", "C", "A"}, {"B", "C"}},
        {"no URL at all", "", {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        MTCheckerFailover failover;
        std::uint32_t offered = 0;
        failover.SetChooser([&offered](std::uint32_t count) {
            offered = count;
            return count - 1;
        });
        EXPECT_EQ(failover.InUse(c.Picked, c.Candidates), c.Picked);
        const std::string next = failover.MoveOn(c.Picked);
        EXPECT_EQ(offered, c.Offered.size());
        EXPECT_EQ(next, c.Offered.empty() ? "" : c.Offered.back());
    }
}

TEST(CheckerFailoverTest, SettingsOfANewRunStartOverWithNothingFailed)
{
    MTCheckerFailover failover;
    const std::vector<std::string> all = {"A", "B"};
    failover.InUse("A", all);
    EXPECT_EQ(failover.MoveOn("A"), "B");
    EXPECT_EQ(failover.MoveOn("B"), "");
    EXPECT_EQ(failover.InUse("B", all), "B");
    EXPECT_EQ(failover.MoveOn("B"), "A");
}

TEST(CheckerFailoverTest, UsersOfALostUrlSpreadOverTheOnesLeft)
{
    std::set<std::string> chosen;
    for (int run = 0; run < 200 && chosen.size() < 3; ++run)
    {
        MTCheckerFailover failover;
        failover.InUse("A", {"A", "B", "C", "D"});
        chosen.insert(failover.MoveOn("A"));
    }
    EXPECT_EQ(chosen, (std::set<std::string>{"B", "C", "D"}));
}

} // namespace
} // namespace tollmarsh
