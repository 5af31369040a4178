/*
 * Loads the judge keys from the files an operator names, refusing any file whose type, permissions
 * or size make it unfit, and makes a random key for a service without files. LoadJudgeKeys reads
 * the paths in order through ReadKey and keeps either every key or none. ReadKey checks the file's
 * mode on the open descriptor before reading a byte, and it wipes its stack buffer afterwards.
 * RandomJudgeKey fills kJudgeKeyShortest bytes from getrandom.
 */
#include "service/judge/JudgeKey.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tollmarsh
{

namespace
{

// Accepts the effective group or a supplementary one. With more than 256 supplementary groups,
// getgroups fails and only the effective group counts.
bool InOwnGroups(gid_t group)
{
    if (group == getegid())
        return true;
    gid_t groups[256];
    const int count = getgroups(256, groups);
    return count > 0 && std::find(groups, groups + count, group) != groups + count;
}

// Reads one key file; the error names the file, never a byte of its content.
std::string ReadKey(const std::string& path, std::string& key)
{
    const std::string named = "judge key file '" + path + "': ";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return named + "cannot be read (" + std::strerror(errno) + ")";
    struct stat info
    {
    };
    std::string error;
    // The checks use fstat on the descriptor that is read, not the path. A failing fstat is
    // reported as not a regular file.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        error = "is not a regular file";
    else if ((info.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0)
        error = "others may read or change it (chmod 600)";
    else if ((info.st_mode & S_IRGRP) != 0 &&
             !(InOwnGroups(info.st_gid) && (info.st_uid == geteuid() || info.st_uid == 0)))
        error = "its group may read it (chmod 600)";
    else
    {
        // The buffer holds one byte beyond the longest key allowed, so a file of 4097 bytes or
        // more ends with have > kJudgeKeyLongest and is refused without reading the rest.
        char buffer[kJudgeKeyLongest + 1];
        std::size_t have = 0;
        while (have < sizeof buffer)
        {
            const ssize_t got = read(fd, buffer + have, sizeof buffer - have);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
            {
                error = std::string("cannot be read (") + std::strerror(errno) + ")";
                break;
            }
            if (got == 0)
                break;
            have += static_cast<std::size_t>(got);
        }
        if (error.empty() && have == 0)
            error = "is empty";
        else if (error.empty() && have < kJudgeKeyShortest)
            error = "holds fewer than " + std::to_string(kJudgeKeyShortest) + " bytes";
        else if (error.empty() && have > kJudgeKeyLongest)
            error = "holds more than " + std::to_string(kJudgeKeyLongest) + " bytes";
        else if (error.empty())
            key.assign(buffer, have);
        // Runs on every read outcome, refused or not, so no key bytes stay on the stack.
        std::fill(buffer, buffer + sizeof buffer, '\0');
    }
    close(fd);
    return error.empty() ? std::string() : named + error;
}

} // namespace

// An empty path list gives no keys and no error. The first failing file clears any keys already
// read.
MTJudgeKeyLoad LoadJudgeKeys(const std::vector<std::string>& paths)
{
    MTJudgeKeyLoad load;
    for (const std::string& path : paths)
    {
        std::string key;
        load.Error = ReadKey(path, key);
        if (!load.Error.empty())
        {
            load.Keys.clear();
            return load;
        }
        load.Keys.push_back(std::move(key));
    }
    return load;
}

// Retries on EINTR and after short reads until all 32 bytes are filled; any other failure throws.
std::string RandomJudgeKey()
{
    std::string key(kJudgeKeyShortest, '\0');
    std::size_t have = 0;
    while (have < key.size())
    {
        const ssize_t got = getrandom(key.data() + have, key.size() - have, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::runtime_error("the kernel gives no random bytes");
        have += static_cast<std::size_t>(got);
    }
    return key;
}

} // namespace tollmarsh
