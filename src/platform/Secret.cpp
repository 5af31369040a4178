#include "platform/Secret.h"

#include <atomic>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace tollmarsh
{

namespace
{

std::atomic<std::size_t> gLivePages{0};

std::size_t PageSize()
{
    static const std::size_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
    }();
    return size;
}

// Whole pages of their own, so that excluding them from core dumps excludes nothing else and
// nothing else shares them; kept in memory (never swapped) where the limit allows it.
char* AllocatePages(std::size_t bytes)
{
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    madvise(pages, bytes, MADV_DONTDUMP);
    mlock(pages, bytes);
    gLivePages += bytes / PageSize();
    return static_cast<char*>(pages);
}

void FreePages(char* pages, std::size_t bytes) noexcept
{
    if (!pages)
        return;
    explicit_bzero(pages, bytes);
    munlock(pages, bytes);
    munmap(pages, bytes);
    gLivePages -= bytes / PageSize();
}

} // namespace

MTSecret::MTSecret(std::string_view bytes)
{
    Assign(bytes);
}

MTSecret::~MTSecret()
{
    Clear();
}

MTSecret::MTSecret(MTSecret&& other) noexcept
    : Data(std::exchange(other.Data, nullptr)), Size_(std::exchange(other.Size_, 0)),
      Capacity(std::exchange(other.Capacity, 0))
{}

MTSecret& MTSecret::operator=(MTSecret&& other) noexcept
{
    if (this != &other)
    {
        Clear();
        Data = std::exchange(other.Data, nullptr);
        Size_ = std::exchange(other.Size_, 0);
        Capacity = std::exchange(other.Capacity, 0);
    }
    return *this;
}

void MTSecret::Reserve(std::size_t size)
{
    // Room for the NUL as well.
    if (Data && size + 1 <= Capacity)
        return;
    const std::size_t page = PageSize();
    const std::size_t capacity = (size + 1 + page - 1) / page * page;
    char* pages = AllocatePages(capacity);
    if (Data)
        std::memcpy(pages, Data, Size_ + 1);
    FreePages(Data, Capacity);
    Data = pages;
    Capacity = capacity;
}

void MTSecret::Assign(std::string_view bytes)
{
    Reserve(bytes.size());
    explicit_bzero(Data, Capacity);
    if (!bytes.empty())
        std::memcpy(Data, bytes.data(), bytes.size());
    Size_ = bytes.size();
}

void MTSecret::Append(std::string_view bytes)
{
    Reserve(Size_ + bytes.size());
    if (!bytes.empty())
        std::memcpy(Data + Size_, bytes.data(), bytes.size());
    Size_ += bytes.size();
    Data[Size_] = '\0';
}

void MTSecret::Clear() noexcept
{
    FreePages(Data, Capacity);
    Data = nullptr;
    Size_ = 0;
    Capacity = 0;
}

std::size_t LiveSecretPages()
{
    return gLivePages.load();
}

} // namespace tollmarsh
