/*
 * Checks MTReservedFile, which claims the first unused ~prxN.tmp name in a folder with the
 * requested permissions and removes that file again unless it was kept or renamed away. The first
 * test walks one folder through several steps: skipping taken names, refusing to delete a
 * stranger's file, deletion by the destructor, Keep, and a missing folder. The second test renames
 * a reserved file over a target with ReplaceTarget. The death test ends a child process through
 * ExitDeletingReservedFiles and checks which reserved files survive.
 */
#include "platform/ReservedFile.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tollmarsh
{
namespace
{

namespace fs = std::filesystem;
using test::TempDir;

TEST(ReservedFileTest, TakesTheFirstFreeNameAndDeletesOnlyItsOwnFile)
{
    TempDir dir;
    const std::string folder = dir.Path().string() + "/";
    dir.Write("~prx0.tmp", "taken");
    // A dangling symlink also counts as a taken name, so the first free index found below is 2,
    // not 1.
    fs::create_symlink("elsewhere", dir.File("~prx1.tmp"));
    std::unique_ptr<MTReservedFile> first = MTReservedFile::CreateIn(folder, 0600);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Name(), folder + "~prx2.tmp");
    struct stat info
    {
    };
    ASSERT_EQ(::stat(first->Name().c_str(), &info), 0);
    // Only the permission bits are compared; the file type bits of st_mode are masked off.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(first->IsNamed());

    // Somebody puts a file of their own in its place: it is not deleted.
    fs::remove(first->Name());
    dir.Write("~prx2.tmp", "theirs");
    // IsNamed answers false once a different file sits under the reserved name.
    EXPECT_FALSE(first->IsNamed());
    // Delete refuses to remove the stranger's file and returns false, and the reservation is
    // dropped, so the next call has nothing to delete and returns true.
    EXPECT_FALSE(first->Delete());
    EXPECT_EQ(dir.Read("~prx2.tmp"), "theirs");
    EXPECT_TRUE(first->Delete()) << "nothing held any more";

    std::unique_ptr<MTReservedFile> second = MTReservedFile::CreateIn(folder, 0600);
    ASSERT_TRUE(second);
    // ~prx2.tmp is still occupied by the other file, so the next free index is 3.
    EXPECT_EQ(second->Name(), folder + "~prx3.tmp");
    second.reset();
    EXPECT_FALSE(fs::exists(dir.File("~prx3.tmp"))) << "the destructor deletes";

    std::unique_ptr<MTReservedFile> kept = MTReservedFile::CreateIn(folder, 0600);
    ASSERT_TRUE(kept);
    kept->Keep();
    kept.reset();
    // ~prx3.tmp was free again because the destructor of the previous reservation deleted it; Keep
    // makes this one outlive its object.
    EXPECT_TRUE(fs::exists(dir.File("~prx3.tmp")));

    // CreateIn returns null when the folder does not exist.
    EXPECT_FALSE(MTReservedFile::CreateIn(folder + "missing/", 0600));
}

TEST(ReservedFileTest, ReplaceTargetRenamesOverTheTarget)
{
    TempDir dir;
    const std::string target = dir.Write("good.txt", "previous").string();
    std::unique_ptr<MTReservedFile> file = MTReservedFile::CreateIn(dir.Path().string() + "/", 0644);
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->Descriptor(), "new", 3), 3);
    const std::string name = file->Name();
    EXPECT_TRUE(file->ReplaceTarget(target));
    EXPECT_EQ(dir.Read("good.txt"), "new");
    // The reserved name is gone after the rename, and destroying the object afterwards must leave
    // the target, which now holds the written bytes, untouched.
    EXPECT_FALSE(fs::exists(name));
    file.reset();
    EXPECT_EQ(dir.Read("good.txt"), "new") << "forgotten once renamed";
}

TEST(ReservedFileDeathTest, AnAbruptExitDeletesEveryReservedFile)
{
    TempDir dir;
    const std::string folder = dir.Path().string() + "/";
    // The child reserves ~prx0, ~prx1 and ~prx2 in that order; _exit(1) turns a failed creation
    // into a wrong exit code instead of a pass.
    EXPECT_EXIT(
        {
            auto a = MTReservedFile::CreateIn(folder, 0600);
            auto b = MTReservedFile::CreateIn(folder, 0600);
            auto kept = MTReservedFile::CreateIn(folder, 0600);
            if (!a || !b || !kept)
                ::_exit(1);
            kept->Keep();
            ExitDeletingReservedFiles(143);
        },
        testing::ExitedWithCode(143), "");
    // The two files still reserved at exit are removed, while the kept third one stays.
    EXPECT_FALSE(fs::exists(dir.File("~prx0.tmp")));
    EXPECT_FALSE(fs::exists(dir.File("~prx1.tmp")));
    EXPECT_TRUE(fs::exists(dir.File("~prx2.tmp"))) << "a kept file is no longer reserved";
}

} // namespace
} // namespace tollmarsh
