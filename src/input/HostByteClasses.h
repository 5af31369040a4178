#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/// The byte-class kernels of host recognition: what a byte is to a host token (digit, letter,
/// hexadecimal digit, "-"), which bytes end a token, and the classification of sixteen bytes at
/// once that the quick search for a host token runs on. Constant tables and pure functions,
/// safe on any thread. They run on every byte of every line, so the small ones are inline here.
namespace tollmarsh::hostbytes
{

using Byte = unsigned char;

/// The classes of kClasses, one bit each.
enum : std::uint8_t
{
    kDigit = 1,
    kLetter = 2, ///< ASCII letter or "_"
    kHex = 4,    ///< hexadecimal digit
    kHyphen = 8,
};

/// The classes of every byte value.
extern const std::array<std::uint8_t, 256> kClasses;

/// True when `c` is in one of the classes of `mask`.
inline bool Is(char c, std::uint8_t mask)
{
    return (kClasses[static_cast<Byte>(c)] & mask) != 0;
}

/// The value of a decimal digit.
inline unsigned DigitsValue(char c)
{
    return static_cast<unsigned>(c - '0');
}

/// The value of a hexadecimal digit (any case); `c` must be one.
unsigned HexValue(char c);

/// True when every byte of `text` is a decimal digit (the empty text included).
inline bool AllDigits(std::string_view text)
{
    for (char c : text)
        if (!Is(c, kDigit))
            return false;
    return true;
}

/// The token delimiters the proxy input stream uses; blank and tab always end a token too.
constexpr std::string_view kStandardDelimiters = ": @\t";

/// The delimiter table of kStandardDelimiters: true for blank, tab, ":" and "@".
extern const std::array<bool, 256> kStandardTable;

/// A delimiter table: true for blank, tab and every byte of `delimiters`.
std::array<bool, 256> DelimiterTable(std::string_view delimiters);

/// What the quick search for a host token needs to know of a byte, with the usual delimiters
/// and "." as separator: a host token is made of letters, digits, "_", "-" and dots only and
/// holds a dot. Every byte has exactly one of these or none.
enum : std::uint8_t
{
    kQuickDot = 1,
    kQuickDelimiter = 2,
    kQuickBad = 4, ///< neither a delimiter nor a byte a host token can hold
};

/// The quick class of every byte value.
extern const std::array<std::uint8_t, 256> kQuickClasses;

/// The quick classes of a block of bytes, as one bit per byte (bit k for the byte at k).
struct MTQuickMasks
{
    unsigned Dot = 0;
    unsigned Delimiter = 0;
    unsigned Bad = 0;
};

/// The masks of the `n` (at most sixteen) bytes at `p`, a byte at a time.
inline MTQuickMasks QuickClassify(const char* p, std::size_t n)
{
    MTQuickMasks m;
    for (std::size_t k = 0; k < n; ++k)
    {
        const std::uint8_t c = kQuickClasses[static_cast<Byte>(p[k])];
        m.Dot |= (c & kQuickDot) != 0 ? 1u << k : 0u;
        m.Delimiter |= (c & kQuickDelimiter) != 0 ? 1u << k : 0u;
        m.Bad |= (c & kQuickBad) != 0 ? 1u << k : 0u;
    }
    return m;
}

#if defined(__SSE2__)
/// The masks of the sixteen bytes at `p`, in one register; the same as QuickClassify(p, 16).
__attribute__((always_inline)) inline MTQuickMasks QuickClassify16(const char* p)
{
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned range tests: x - low, then "at most high - low" as min(x, n) == x.
    const auto inRange = [](__m128i x, char low, char count) {
        const __m128i shifted = _mm_sub_epi8(x, _mm_set1_epi8(low));
        return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(count)), shifted);
    };
    const __m128i dot = _mm_cmpeq_epi8(block, _mm_set1_epi8('.'));
    const __m128i delimiter =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(block, _mm_set1_epi8(':'))),
                     _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('@')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\t'))));
    const __m128i letter = inRange(_mm_or_si128(block, _mm_set1_epi8(0x20)), 'a', 25);
    const __m128i digit = inRange(block, '0', 9);
    const __m128i other =
        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('_')), _mm_cmpeq_epi8(block, _mm_set1_epi8('-')));
    const __m128i good = _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(other, _mm_or_si128(dot, delimiter)));
    MTQuickMasks m;
    m.Dot = static_cast<unsigned>(_mm_movemask_epi8(dot));
    m.Delimiter = static_cast<unsigned>(_mm_movemask_epi8(delimiter));
    m.Bad = static_cast<unsigned>(_mm_movemask_epi8(good)) ^ 0xFFFFu;
    return m;
}
#endif

/// The masks of the `n` (at most sixteen) bytes of the `avail` bytes at `data` from `pos` on;
/// sets `n`. `pos` must be below `avail`.
__attribute__((always_inline)) inline MTQuickMasks QuickMasks(const char* data, std::size_t avail, std::size_t pos,
                                                              std::size_t& n)
{
    n = avail - pos < 16 ? avail - pos : 16;
#if defined(__SSE2__)
    if (n == 16)
        return QuickClassify16(data + pos);
    if (avail >= 16)
    {
        // The last sixteen bytes of the rest, shifted so that bit 0 is the byte at pos.
        const unsigned shift = static_cast<unsigned>(16 - n);
        MTQuickMasks m = QuickClassify16(data + avail - 16);
        m.Dot >>= shift;
        m.Delimiter >>= shift;
        m.Bad >>= shift;
        return m;
    }
#endif
    return QuickClassify(data + pos, n);
}

/// `mask` with bit k and above cleared; k at most 16.
inline unsigned Below(unsigned mask, unsigned k)
{
    return mask & ((1u << k) - 1u);
}

/// The position of the highest set bit; `mask` must not be 0.
inline std::size_t HighestBit(unsigned mask)
{
    return static_cast<std::size_t>(31 - __builtin_clz(mask));
}

} // namespace tollmarsh::hostbytes
