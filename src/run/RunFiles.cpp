#include "run/MainThrd.h"

#include <sys/stat.h>

#include "foundation/NotValid.h"
#include "platform/ReservedFile.h"

// The run's file helpers that --extract-only shares: kept apart from the run controller, so
// that a program using only them links none of the network and collation libraries.

namespace tollmarsh
{

std::unique_ptr<MTReservedFile> ReserveTempFile(const std::string& destFile)
{
    const std::size_t slash = destFile.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : destFile.substr(0, slash + 1);
    // ~prx0.tmp to ~prx9998.tmp. The file is made here, exclusively and not through a link, so
    // that nobody can put a file or a link in its place before the conversion writes it.
    std::unique_ptr<MTReservedFile> file = MTReservedFile::CreateIn(folder, 0600);
    if (!file)
        RaiseNotValid("Can't create temporary file!");
    return file;
}

std::string MakeTempFileName(const std::string& destFile)
{
    std::unique_ptr<MTReservedFile> file = ReserveTempFile(destFile);
    file->Keep();
    return file->Name();
}

bool IsSameFile(const std::string& a, const std::string& b)
{
    struct stat first
    {
    };
    struct stat second
    {
    };
    return !a.empty() && !b.empty() && ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace tollmarsh
