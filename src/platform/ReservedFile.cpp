#include "platform/ReservedFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tollmarsh
{

namespace
{

// Every reserved file still held, so that an abrupt exit can remove them. The lock is held
// around every creation, deletion and rename, so that an exit that takes it for good (see
// ExitDeletingReservedFiles) sees each file either listed or gone.
struct ReservedList
{
    std::mutex Lock;
    std::vector<MTReservedFile*> Files;
};

ReservedList& Reserved()
{
    // Never destroyed: an exit from another thread may still use it while static objects go.
    static ReservedList* list = new ReservedList;
    return *list;
}

void SyncFolderOf(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // A folder that cannot be synced (some file systems refuse) still holds the new name.
    ::fsync(fd);
    ::close(fd);
}

void DeleteListedLocked(const std::vector<MTReservedFile*>& files)
{
    for (const MTReservedFile* file : files)
        if (file->IsNamed())
            ::unlink(file->Name().c_str());
}

} // namespace

MTReservedFile::MTReservedFile(std::string name, int fd, dev_t device, ino_t inode)
    : FileName(std::move(name)), Fd(fd), Device(device), Inode(inode)
{}

std::unique_ptr<MTReservedFile> MTReservedFile::CreateIn(const std::string& folder, mode_t mode)
{
    ReservedList& list = Reserved();
    for (int n = 0; n < 9999; ++n)
    {
        const std::string name = folder + "~prx" + std::to_string(n) + ".tmp";
        const std::lock_guard guard(list.Lock);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0)
        {
            // Taken by a file, a folder or a link: try the next number.
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        struct stat info
        {
        };
        if (::fstat(fd, &info) != 0)
        {
            ::unlink(name.c_str());
            ::close(fd);
            return nullptr;
        }
        std::unique_ptr<MTReservedFile> file(new MTReservedFile(name, fd, info.st_dev, info.st_ino));
        list.Files.push_back(file.get());
        return file;
    }
    return nullptr;
}

MTReservedFile::~MTReservedFile()
{
    Delete();
}

bool MTReservedFile::NamedLocked() const
{
    if (Fd < 0)
        return false;
    struct stat info
    {
    };
    return ::lstat(FileName.c_str(), &info) == 0 && info.st_dev == Device && info.st_ino == Inode;
}

bool MTReservedFile::IsNamed() const
{
    // The descriptor stays open while the file is held, so its inode cannot pass to another file.
    return NamedLocked();
}

void MTReservedFile::ForgetLocked()
{
    std::vector<MTReservedFile*>& files = Reserved().Files;
    files.erase(std::remove(files.begin(), files.end(), this), files.end());
    if (Fd >= 0)
        ::close(Fd);
    Fd = -1;
}

bool MTReservedFile::Delete()
{
    const std::lock_guard guard(Reserved().Lock);
    if (Fd < 0)
        return true;
    // A file that is gone, or that somebody put in its place, is not deleted by this object.
    const bool deleted = NamedLocked() && ::unlink(FileName.c_str()) == 0;
    ForgetLocked();
    return deleted;
}

void MTReservedFile::Keep()
{
    const std::lock_guard guard(Reserved().Lock);
    ForgetLocked();
}

bool MTReservedFile::ReplaceTarget(const std::string& target)
{
    // Syncing may take a while on a slow disk: outside the lock, which an exit may be waiting for.
    if (Fd < 0 || ::fsync(Fd) != 0)
        return false;
    {
        const std::lock_guard guard(Reserved().Lock);
        if (!NamedLocked() || ::rename(FileName.c_str(), target.c_str()) != 0)
            return false;
        ForgetLocked();
    }
    SyncFolderOf(target);
    return true;
}

void DeleteReservedFiles()
{
    ReservedList& list = Reserved();
    const std::lock_guard guard(list.Lock);
    DeleteListedLocked(list.Files);
}

void ExitDeletingReservedFiles(int exitCode)
{
    ReservedList& list = Reserved();
    // Held until the process is gone: no other thread creates or renames a file meanwhile.
    list.Lock.lock();
    DeleteListedLocked(list.Files);
    ::_exit(exitCode);
}

} // namespace tollmarsh
