#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tollmarsh::test
{

/// A fresh, private folder under the system's temporary folder, removed with everything in it
/// when the object is destroyed. Throws std::runtime_error when it cannot be created.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /// The folder.
    const std::filesystem::path& Path() const { return Folder; }
    /// The path of `name` inside the folder (nothing is created).
    std::filesystem::path File(std::string_view name) const;
    /// Writes `bytes` to `name` inside the folder, replacing it; returns its path.
    std::filesystem::path Write(std::string_view name, std::string_view bytes) const;
    /// The bytes of `name` inside the folder.
    std::string Read(std::string_view name) const;

private:
    std::filesystem::path Folder;
};

/// The whole content of a file, byte for byte. Throws std::runtime_error when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);
/// Writes `bytes` to a file, replacing it. Throws std::runtime_error when it cannot be written.
void WriteFileBytes(const std::filesystem::path& path, std::string_view bytes);

/// The path of a fixture file below tests/data (TOLLMARSH_TEST_DATA, set by CTest; when unset,
/// the source tree's tests/data). Example: TestDataPath("net/page.html").
std::filesystem::path TestDataPath(std::string_view relative);

} // namespace tollmarsh::test
