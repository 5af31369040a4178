// Nonces and tokens: drawn from a pool of the kernel's random bytes, refilled as it runs out.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "service/Judge.h"

namespace tollmarsh
{
namespace
{

// Enough draws to refill the pool many times: every value well formed, none handed out twice.
TEST(RandomHexTest, ValuesAreHexAndNeverRepeatAcrossRefills)
{
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i)
    {
        const std::string value = RandomHex();
        ASSERT_EQ(value.size(), 32U);
        ASSERT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
        ASSERT_TRUE(seen.insert(value).second) << "repeated: " << value;
    }
}

} // namespace
} // namespace tollmarsh
