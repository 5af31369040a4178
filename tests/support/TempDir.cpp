/*
 * Makes a uniquely named folder with mkdtemp and removes it recursively on destruction. Helpers
 * resolve names inside the folder and read or write whole files in binary mode. TestDataPath picks
 * the fixture root from the environment or from a build-time default.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tollmarsh::test
{

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tollmarsh-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, null-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("cannot create a temporary folder from " + pattern);
    Folder = buffer.data();
}

TempDir::~TempDir()
{
    // Errors are swallowed so that the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
}

std::filesystem::path TempDir::File(std::string_view name) const
{
    return Folder / std::filesystem::path(name);
}

std::filesystem::path TempDir::Write(std::string_view name, std::string_view bytes) const
{
    const std::filesystem::path path = File(name);
    WriteFileBytes(path, bytes);
    return path;
}

std::string TempDir::Read(std::string_view name) const
{
    return ReadFileBytes(File(name));
}

std::string ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check makes a failed flush count as a write failure too.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path TestDataPath(std::string_view relative)
{
    const char* root = std::getenv("TOLLMARSH_TEST_DATA");
    // An empty TOLLMARSH_TEST_DATA counts as unset and falls back to the source tree.
    const std::filesystem::path base =
        root && *root ? std::filesystem::path(root) : std::filesystem::path(TOLLMARSH_SOURCE_TEST_DATA);
    return base / std::filesystem::path(relative);
}

} // namespace tollmarsh::test
