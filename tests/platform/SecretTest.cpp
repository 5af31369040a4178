// Secrets live in memory pages of their own, given back (wiped) when the secret goes.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/Secret.h"

namespace tollmarsh
{
namespace
{

TEST(SecretTest, SecretsLiveInPagesOfTheirOwnAndAreGivenBack)
{
    const std::size_t before = LiveSecretPages();
    {
        MTSecret secret("first");
        EXPECT_EQ(LiveSecretPages(), before + 1);
        secret.Append(std::string(5000, 'x'));
        EXPECT_EQ(secret.Size(), 5005u);
        EXPECT_EQ(secret.CStr()[5005], '\0');
        MTSecret moved(std::move(secret));
        EXPECT_TRUE(secret.Empty());
        EXPECT_EQ(moved.View().substr(0, 5), "first");
        EXPECT_EQ(LiveSecretPages(), before + 2);
    }
    EXPECT_EQ(LiveSecretPages(), before);
}

} // namespace
} // namespace tollmarsh
