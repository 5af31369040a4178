#include "platform/Secret.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tollmarsh
{

namespace
{

// Secrets live in slots of a few sizes cut from chunks of pages of their own, excluded from core
// dumps and kept in memory where the limit allows it. A slot given back is wiped and kept for
// the next secret of its size: requests make secrets all the time, and a system call (and the
// address-space change every thread pays for) per secret would cost more than the request.
// Chunks stay for the process's life, so their number is bounded by the most secrets alive at
// once. Larger secrets get pages of their own.
constexpr std::size_t kSmallestSlot = 64;
constexpr std::size_t kLargestSlot = 16384;
constexpr std::size_t kChunkSize = 65536;
constexpr int kSizeClasses = 9; // 64 … 16384

std::atomic<std::size_t> gLiveBytes{0};

std::size_t PageSize()
{
    static const std::size_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
    }();
    return size;
}

char* MapPages(std::size_t bytes)
{
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    madvise(pages, bytes, MADV_DONTDUMP);
    mlock(pages, bytes);
    return static_cast<char*>(pages);
}

int SizeClass(std::size_t bytes)
{
    int index = 0;
    for (std::size_t slot = kSmallestSlot; slot < bytes; slot *= 2)
        ++index;
    return index;
}

class SecretArena
{
public:
    // A wiped slot of at least `bytes`, and its size in `capacity`.
    char* Take(std::size_t bytes, std::size_t& capacity)
    {
        if (bytes > kLargestSlot)
        {
            capacity = (bytes + PageSize() - 1) / PageSize() * PageSize();
            return MapPages(capacity);
        }
        const int index = SizeClass(bytes);
        capacity = kSmallestSlot << index;
        const std::lock_guard<std::mutex> guard(Lock);
        std::vector<char*>& free = Free[index];
        if (free.empty())
        {
            // The list's room is made before the chunk, so that nothing is lost when it fails.
            free.reserve(free.size() + kChunkSize / capacity);
            char* chunk = MapPages(kChunkSize);
            for (std::size_t at = kChunkSize; at >= capacity; at -= capacity)
                free.push_back(chunk + at - capacity);
        }
        char* slot = free.back();
        free.pop_back();
        return slot;
    }

    void GiveBack(char* slot, std::size_t capacity) noexcept
    {
        explicit_bzero(slot, capacity);
        if (capacity > kLargestSlot)
        {
            munlock(slot, capacity);
            munmap(slot, capacity);
            return;
        }
        const std::lock_guard<std::mutex> guard(Lock);
        // The list has room for every slot of its chunks (reserved when they were cut).
        Free[SizeClass(capacity)].push_back(slot);
    }

private:
    std::mutex Lock;
    std::vector<char*> Free[kSizeClasses];
};

SecretArena& Arena()
{
    // Never destroyed: secrets in static objects may go after it.
    static SecretArena* const arena = new SecretArena;
    return *arena;
}

char* AllocatePages(std::size_t bytes, std::size_t& capacity)
{
    char* slot = Arena().Take(bytes, capacity);
    gLiveBytes += capacity;
    return slot;
}

void FreePages(char* pages, std::size_t bytes) noexcept
{
    if (!pages)
        return;
    Arena().GiveBack(pages, bytes);
    gLiveBytes -= bytes;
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
    std::size_t capacity = 0;
    char* pages = AllocatePages(size + 1, capacity);
    if (Data)
        std::memcpy(pages, Data, Size_ + 1);
    FreePages(Data, Capacity);
    Data = pages;
    Capacity = capacity;
}

void MTSecret::Assign(std::string_view bytes)
{
    const std::size_t old = Size_;
    Reserve(bytes.size());
    explicit_bzero(Data, old + 1);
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

std::size_t LiveSecretBytes()
{
    return gLiveBytes.load();
}

} // namespace tollmarsh
