#pragma once

#include <cstddef>
#include <string_view>

/// A password or other secret held in memory of its own: pages excluded from core dumps (and
/// kept out of swap where the limit allows), shared by the process's secrets only, wiped as soon
/// as a secret is given back. Copies made elsewhere (by the HTTP library, by the window's edit
/// field) are beyond its reach; it keeps ours to one place.
namespace tollmarsh
{

/// Owns one secret of bytes, always followed by a NUL so that C interfaces can read it. Movable,
/// not copyable (a copy is made with Assign, on purpose). One thread at a time.
class MTSecret
{
public:
    MTSecret() = default;
    explicit MTSecret(std::string_view bytes);
    ~MTSecret();
    MTSecret(MTSecret&& other) noexcept;
    MTSecret& operator=(MTSecret&& other) noexcept;
    MTSecret(const MTSecret&) = delete;
    MTSecret& operator=(const MTSecret&) = delete;

    /// Replaces the secret by `bytes`; the old bytes are wiped. Throws std::bad_alloc.
    void Assign(std::string_view bytes);
    /// Appends `bytes`. Throws std::bad_alloc.
    void Append(std::string_view bytes);
    /// Wipes and frees the secret; it is empty afterwards.
    void Clear() noexcept;

    std::string_view View() const { return {Data ? Data : "", Size_}; }
    /// The secret followed by a NUL; "" when empty.
    const char* CStr() const { return Data ? Data : ""; }
    std::size_t Size() const { return Size_; }
    bool Empty() const { return Size_ == 0; }

private:
    void Reserve(std::size_t size);

    char* Data = nullptr;
    std::size_t Size_ = 0;
    std::size_t Capacity = 0;
};

/// How many bytes of secret memory the process's secrets hold now (for tests).
std::size_t LiveSecretBytes();

} // namespace tollmarsh
