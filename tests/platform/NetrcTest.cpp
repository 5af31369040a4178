// ~/.netrc: entries found as the FTP client finds them, and a file others may read is refused.

#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/Netrc.h"
#include "platform/Secret.h"
#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

TEST(NetrcTest, EntriesForAHost)
{
    // The mallory line sits inside the macdef body, which runs to the blank line, so it must not
    // match. PROXY.corp still matches proxy.corp, its quoted values lose their quotes and
    // backslash escapes but keep %20, and default answers any other host.
    const std::string text = "machine other.corp login bob password b0b\n"
                             "macdef init\ncd /pub\nmachine proxy.corp login mallory password m\n\n"
                             "machine PROXY.corp\n  login \"CORP\\\\alice\"\n  password \"p a\\\"ss%20\"\n"
                             "default login anonymous password guest\n";
    struct Case
    {
        const char* Host;
        bool Found;
        const char* User;
        const char* Password;
    };
    const Case cases[] = {
        {"proxy.corp", true, "CORP\\alice", "p a\"ss%20"},
        {"other.corp", true, "bob", "b0b"},
        {"unknown.corp", true, "anonymous", "guest"},
    };
    // Each host is looked up with fresh outputs, so one case's results cannot carry into the next.
    for (const Case& c : cases)
    {
        std::string user;
        MTSecret password;
        EXPECT_EQ(NetrcCredentials(text, c.Host, user, password), c.Found) << c.Host;
        EXPECT_EQ(user, c.User);
        EXPECT_EQ(password.View(), c.Password);
    }
    std::string user;
    MTSecret password;
    // An entry with no value after login, or with no login at all, gives no credentials.
    EXPECT_FALSE(NetrcCredentials("machine a login", "b", user, password));
    EXPECT_FALSE(NetrcCredentials("machine proxy password x", "proxy", user, password));
}

TEST(NetrcTest, FileOthersMayReadIsRefused)
{
    const test::TempDir folder;
    const std::string path = folder.Write("netrc", "machine proxy.corp login alice password s3cret\n").string();
    std::string user;
    MTSecret password;
    // With read access for group and others the file is refused and no password is filled in. At
    // 0600 it is read, and a missing file counts as NotFound rather than as an error.
    chmod(path.c_str(), 0644);
    EXPECT_EQ(ReadNetrc(path, "proxy.corp", user, password), MTNetrcState::Unsafe);
    EXPECT_TRUE(password.Empty());
    chmod(path.c_str(), 0600);
    EXPECT_EQ(ReadNetrc(path, "proxy.corp", user, password), MTNetrcState::Found);
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password.View(), "s3cret");
    EXPECT_EQ(ReadNetrc(path, "other.corp", user, password), MTNetrcState::NotFound);
    EXPECT_EQ(ReadNetrc(folder.File("missing").string(), "proxy.corp", user, password), MTNetrcState::NotFound);
}

} // namespace
} // namespace tollmarsh
