// Secrets live in memory pages of their own, given back (wiped) when the secret goes.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/Secret.h"

namespace tollmarsh
{
namespace
{

TEST(SecretTest, SecretsAreWipedWhenGivenBackAndTheirMemoryIsReused)
{
    const std::size_t before = LiveSecretBytes();
    {
        MTSecret secret("first");
        EXPECT_GT(LiveSecretBytes(), before);
        secret.Append(std::string(5000, 'x'));
        EXPECT_EQ(secret.Size(), 5005u);
        EXPECT_EQ(secret.CStr()[5005], '\0');
        MTSecret moved(std::move(secret));
        EXPECT_TRUE(secret.Empty());
        EXPECT_EQ(moved.View().substr(0, 5), "first");
        moved.Assign("ab");
        EXPECT_EQ(moved.View(), "ab");
        EXPECT_EQ(std::string_view(moved.CStr() + 2, 4), std::string_view("\0\0\0\0", 4));
    }
    EXPECT_EQ(LiveSecretBytes(), before);

    // The slot stays the arena's: its bytes can be looked at after the secret went, and the
    // next secret of that size takes it again.
    MTSecret password("Tm-s3cret");
    const char* slot = password.CStr();
    password.Clear();
    EXPECT_EQ(std::string_view(slot, 9), std::string_view("\0\0\0\0\0\0\0\0\0", 9));
    const MTSecret next("other");
    EXPECT_EQ(next.CStr(), slot);
}

} // namespace
} // namespace tollmarsh
