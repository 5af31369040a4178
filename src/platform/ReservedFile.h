#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace tollmarsh
{

/// A temporary file that this process created exclusively under a free name "~prx<N>.tmp" and
/// keeps open from its creation to its deletion, so that it is always the same file (device and
/// inode): it is deleted only while its name still refers to it, never a file or link that
/// somebody else has put in its place.
///
/// Every reserved file is listed process-wide until it is deleted, kept or renamed, so that an
/// exit that cannot wait for the threads (ExitDeletingReservedFiles) or the last-resort handler
/// removes it; creation, deletion and renaming are made under the list's lock, so such an exit
/// never leaves a file behind that was created just before it.
///
/// Owned by one thread at a time; the destructor deletes a file still held.
///
/// Example:
///     auto temp = MTReservedFile::CreateIn("/home/me/", 0600);
///     if (temp) { write to temp->Name(); temp->Delete(); }
class MTReservedFile
{
public:
    /// Creates "<folder>~prx<N>.tmp" for the first N from 0 to 9998 whose name is free, empty,
    /// exclusively and not through a symbolic link, with `mode` less the umask; `folder` is empty
    /// (the current folder) or ends with '/'. Null when no name is free or the folder takes no file.
    static std::unique_ptr<MTReservedFile> CreateIn(const std::string& folder, mode_t mode);

    /// Deletes the file when it is still held (see Delete).
    ~MTReservedFile();
    MTReservedFile(const MTReservedFile&) = delete;
    MTReservedFile& operator=(const MTReservedFile&) = delete;

    /// The name the file was created under.
    const std::string& Name() const { return FileName; }
    /// The open descriptor of the file (read and write), -1 once it is deleted, kept or renamed.
    int Descriptor() const { return Fd; }
    /// Whether the name still refers to this file (and not to another put in its place).
    bool IsNamed() const;

    /// Deletes the file if its name still refers to it and closes it. False when the deletion
    /// failed or the name no longer refers to this file (it is gone, or another file is in its
    /// place, which stays); true when nothing is held any more (deleted, kept or renamed before).
    bool Delete();
    /// Leaves the file under its name, closes it and forgets it: nobody deletes it any more.
    void Keep();
    /// Makes the file's data durable (fsync), then renames it over `target` and syncs the folder;
    /// the file is forgotten then. False (the file is still held) when syncing or renaming fails
    /// or its name no longer refers to it.
    bool ReplaceTarget(const std::string& target);

private:
    MTReservedFile(std::string name, int fd, dev_t device, ino_t inode);
    // The list's lock is held by the caller.
    bool NamedLocked() const;
    void ForgetLocked();

    std::string FileName;
    int Fd = -1;
    dev_t Device = 0;
    ino_t Inode = 0;
};

/// Deletes every reserved file of the process that still exists under its name (for the
/// last-resort handler, whose exit skips every destructor). Any thread, not a signal handler.
void DeleteReservedFiles();

/// Deletes every reserved file of the process that still exists under its name and ends the
/// process at once with `exitCode`, without running destructors and without waiting for other
/// threads. No reserved file can be created after it started. Any thread, not a signal handler.
[[noreturn]] void ExitDeletingReservedFiles(int exitCode);

} // namespace tollmarsh
