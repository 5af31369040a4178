/*
 * Maps proxy flags to marker texts and class words through two constant tables, each searched
 * linearly. A lookup that finds nothing gives "" or 0.
 */
#include "foundation/CheckAnswerFormat.h"

namespace tollmarsh
{

namespace
{

struct FlagMarker
{
    MTProxyFlags Flag;
    const char* Marker;
};

constexpr FlagMarker kMarkers[] = {
    {pfHttp, "Brannoch: This is HTTP proxy"},
    {pfAnonymous, "Brannoch: this proxy is anonymous"},
    {pfHighAnonymous, "Brannoch: this proxy is high anonymous"},
    {pfHttps, "Brannoch: this proxy is HTTPS"},
    {pfSocks4, "Brannoch: This is SOCKS4 proxy"},
    {pfSocks5, "Brannoch: This is SOCKS5 proxy"},
};

struct ClassWord
{
    const char* Word;
    MTProxyFlags Flags;
};

// LegClassFlags reads this table by word, and LegClassWord reads it by the set that WordFlags
// picks.
constexpr ClassWord kClassWords[] = {
    {"HTTP", pfHttp},
    {"AnonHTTP", pfHttp | pfAnonymous},
    {"EliteHTTP", pfHttp | pfHighAnonymous},
    {"HTTPS", pfHttps},
    {"SOCKS4", pfSocks4},
    {"SOCKS5", pfSocks5},
};

// The one set of kClassWords that stands for a leg's flags.
MTProxyFlags WordFlags(MTProxyFlags flags)
{
    // HTTP wins over every other flag, and high anonymous wins over anonymous. For example,
    // pfHttp|pfAnonymous|pfHighAnonymous gives "EliteHTTP", and pfHttps|pfSocks5 gives "HTTPS".
    if ((flags & pfHttp) != 0)
    {
        if ((flags & pfHighAnonymous) != 0)
            return pfHttp | pfHighAnonymous;
        return (flags & pfAnonymous) != 0 ? pfHttp | pfAnonymous : pfHttp;
    }
    if ((flags & pfHttps) != 0)
        return pfHttps;
    if ((flags & pfSocks4) != 0)
        return pfSocks4;
    if ((flags & pfSocks5) != 0)
        return pfSocks5;
    // A set with none of the known flags gives 0, which matches no table entry, so LegClassWord
    // returns "".
    return 0;
}

} // namespace

const char* ClassMarker(MTProxyFlags flag)
{
    for (const FlagMarker& m : kMarkers)
    {
        // The comparison is exact, so a combined set such as pfHttp|pfHttps finds no marker.
        if (m.Flag == flag)
            return m.Marker;
    }
    return "";
}

const char* LegClassWord(MTProxyFlags flags)
{
    const MTProxyFlags wanted = WordFlags(flags);
    for (const ClassWord& c : kClassWords)
    {
        if (c.Flags == wanted)
            return c.Word;
    }
    return "";
}

MTProxyFlags LegClassFlags(std::string_view word)
{
    for (const ClassWord& c : kClassWords)
    {
        // The comparison is case-sensitive, so "http" gives 0.
        if (word == c.Word)
            return c.Flags;
    }
    return 0;
}

} // namespace tollmarsh
