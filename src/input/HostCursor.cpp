#include "input/HostCursor.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "input/HostByteClasses.h"

namespace tollmarsh
{

using namespace hostbytes;

namespace
{

constexpr std::string_view kPortWord = " port ";

// Each thread keeps the window of its last replaced line for the next one, so that lines
// with a tab cost no allocation; a window grown beyond this (a huge token) is released.
constexpr std::size_t kSpareLimit = std::size_t{1} << 20;
thread_local std::string tSpareWindow;

// Writes text[next, end) to `out` with every tab made a blank and every "://" that begins
// there made one blank (looking past `end` for its rest), advancing `next`; returns how many
// bytes it wrote, never more than it read. `inPlace`: `out` is the text itself, at or before
// `next`, and no byte may be stored over before it is read.
std::size_t ReplaceSchemes(std::string_view text, std::size_t& next, std::size_t end, char* out, bool inPlace)
{
    const char* line = text.data();
    const std::size_t size = text.size();
    char* const first = out;
    std::size_t i = next;
    const auto colon = [&] {
        if (size - i >= 3 && line[i + 1] == '/' && line[i + 2] == '/')
        {
            *out++ = ' ';
            i += 3;
        }
        else
        {
            *out++ = ':';
            ++i;
        }
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time, tabs made blanks in the register. A block without ":" is
    // stored whole; so is one with a ":" when the store cannot reach a byte still to be read
    // (another buffer, or the line where nothing has been dropped yet, whose bytes then only
    // lose their tabs early). Otherwise only the bytes in front of the ":" are stored.
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i colonByte = _mm_set1_epi8(':');
    while (i + 16 <= end)
    {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i));
        const __m128i tabs = _mm_cmpeq_epi8(block, tab);
        const __m128i replaced = _mm_or_si128(_mm_andnot_si128(tabs, block), _mm_and_si128(tabs, blank));
        const unsigned colons = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, colonByte)));
        if (colons == 0)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), replaced);
            out += 16;
            i += 16;
            continue;
        }
        const auto run = static_cast<std::size_t>(__builtin_ctz(colons));
        if (!inPlace || out == line + i)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), replaced);
            out += run;
            i += run;
        }
        else
        {
            for (const std::size_t stop = i + run; i < stop; ++i)
                *out++ = line[i] == '\t' ? ' ' : line[i];
        }
        colon();
    }
#endif
    while (i < end)
    {
        const char c = line[i];
        if (c == ':')
        {
            colon();
            continue;
        }
        *out++ = c == '\t' ? ' ' : c;
        ++i;
    }
    next = i;
    return static_cast<std::size_t>(out - first);
}

} // namespace

// Every parse first replaces, in its whole text, tabs by blanks, then " port " by a blank,
// then "://" by a blank, each search restarting at the beginning. Done literally at every
// call this is quadratic; the cursor gets the same texts as follows.
//
// Which replacements can matter at which call:
// - The first call's text is the line; it becomes T1 = R3(R2(R1(line))). Every later text
//   is a suffix of the text before it after its own replacements.
// - T1 holds no tab and no "://". But replacing "://" may join a new " port " ("a port://b"
//   becomes "a port b"), which the second call's R2 replaces - within its own text only,
//   which begins behind the first candidate, exactly as on a shortened copy.
// - That R2 cannot form a tab or a "://" (the blank it leaves is part of neither, and a new
//   occurrence would have to contain it). So the second call's text after its replacements
//   holds none of the three patterns, nor does any suffix of it: from the third call on the
//   replacements change nothing.
// - A line without a tab, " port " and "://" is never changed at all and is read in place.
//
// The replacements as streams, so that they can run a chunk at a time just ahead of the
// tokens being read:
// - R2 replaces the leftmost " port " and searches again from the beginning. The text in
//   front of the leftmost match holds no match, and the blank left behind can only begin a
//   new one (it cannot end one: the text before it would have ended in " port", making an
//   earlier match). So R2 is: copy left to right, and whenever the output ends in a blank,
//   drop every "port " that follows in the input.
// - R3's blank can be part of no "://", so R3 is: copy left to right, replacing each "://"
//   met; only a pending ":" or ":/" is held back.
// - The second call's R2 runs on the first call's output from where the second call's text
//   begins: the replaced bytes not yet read are run through it when it starts, the rest of
//   the line as it is replaced.
MTHostCursor::MTHostCursor(std::string* editable, std::string_view delimiters)
    : MTHostCursor(std::string_view(*editable), delimiters, kDefaultChunk, editable)
{}

MTHostCursor::MTHostCursor(std::string_view line, std::string_view delimiters, std::size_t chunk)
    : MTHostCursor(line, delimiters, chunk, nullptr)
{}

MTHostCursor::MTHostCursor(std::string_view line, std::string_view delimiters, std::size_t chunk,
                           std::string* editable)
    : Data(line.data()), Avail(line.size()), Line(line), Chunk(std::max<std::size_t>(chunk, 1))
{
    // Every line of a run uses the same delimiters: share one constant table for them
    // rather than filling 256 entries per line.
    if (delimiters == kStandardDelimiters)
    {
        IsDelimiter = &kStandardTable;
        UsualDelimiters = true;
    }
    else
    {
        OwnTable = DelimiterTable(delimiters);
        IsDelimiter = &OwnTable;
    }

    // Which replacements can change the line? Only a tab, a "://" or a "port" can start one;
    // the few there are are looked at closely.
    const std::size_t size = line.size();
    bool hasTab = false;
    bool portWord = false; // " port " after tabs became blanks: the first parse's R2 acts
    bool portAny = false;  // a " port " that any parse's R2 may meet
    auto look = [&](std::size_t i) {
        const char c = line[i];
        if (c == '\t')
        {
            hasTab = true;
        }
        else if (c == ':')
        {
            SchemeInLine = SchemeInLine || (size - i >= 3 && line[i + 1] == '/' && line[i + 2] == '/');
        }
        else if (c == 'p' && size - i >= 5 && line[i + 1] == 'o' && line[i + 2] == 'r' && line[i + 3] == 't')
        {
            // The blanks around a " port " are blanks or tabs of the line, or what a "://"
            // became.
            const auto scheme = [&](std::size_t at) {
                return size - at >= 3 && line[at] == ':' && line[at + 1] == '/' && line[at + 2] == '/';
            };
            const bool blankBefore = i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t');
            const bool blankAfter = line[i + 4] == ' ' || line[i + 4] == '\t';
            portWord = portWord || (blankBefore && blankAfter);
            portAny = portAny || ((blankBefore || (i >= 3 && scheme(i - 3))) && (blankAfter || scheme(i + 4)));
        }
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen positions at a time, each compared with the first bytes of the patterns: a tab,
    // ":/" and "po". Lines of prose have few of them.
    if (size >= 17)
    {
        const __m128i tab = _mm_set1_epi8('\t');
        const __m128i colon = _mm_set1_epi8(':');
        const __m128i slash = _mm_set1_epi8('/');
        const __m128i p = _mm_set1_epi8('p');
        const __m128i o = _mm_set1_epi8('o');
        auto lookAtBlock = [&](std::size_t at) {
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + at));
            const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + at + 1));
            const __m128i hits = _mm_or_si128(
                _mm_cmpeq_epi8(first, tab),
                _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(first, colon), _mm_cmpeq_epi8(second, slash)),
                             _mm_and_si128(_mm_cmpeq_epi8(first, p), _mm_cmpeq_epi8(second, o))));
            for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1)
                look(at + static_cast<std::size_t>(__builtin_ctz(mask)));
        };
        for (; i + 17 <= size; i += 16)
            lookAtBlock(i);
        if (i < size)
        {
            // The last positions at once, overlapping some already looked at: look() only
            // ever sets flags, so looking twice changes nothing. The last byte of the line
            // begins no pattern but a tab.
            lookAtBlock(size - 17);
            i = size - 1;
        }
    }
#endif
    for (; i < size; ++i)
        look(i);

    if (SchemeInLine)
    {
        // Without a "port" no R2 can ever act: "://" is all there is to replace, and the
        // first parse's replacements are all any parse makes.
        SchemeOnly = !portAny;
        if (SchemeOnly && editable != nullptr)
        {
            std::size_t next = 0;
            editable->resize(ReplaceSchemes(*editable, next, editable->size(), editable->data(), true));
            Line = *editable;
            Data = editable->data();
            Avail = editable->size();
            SchemeInLine = false;
            SchemeOnly = false;
            return;
        }
    }
    else if (!portWord)
    {
        // Nothing to replace but tabs, and a tab is a delimiter and a byte up to 32 just like
        // the blank it would become: only the rest's text shows the difference.
        TabsAsBlanks = hasTab;
        return;
    }
    Piped = true;
    Window = std::move(tSpareWindow);
    Window.clear();
    Data = Window.data();
    Avail = 0;
}

MTHostCursor::~MTHostCursor()
{
    // Keep one modest buffer per thread, so that the lines with a tab cost no allocation.
    if (Window.capacity() <= kSpareLimit && Window.capacity() > tSpareWindow.capacity())
        tSpareWindow = std::move(Window);
}

std::string_view MTHostCursor::RestText()
{
    while (Fill(Avail))
    {
    }
    if (!TabsAsBlanks)
        return {Data, Avail};
    RestCopy.assign(Data, Avail);
    std::replace(RestCopy.begin(), RestCopy.end(), '\t', ' ');
    return RestCopy;
}

void MTHostCursor::Refresh()
{
    if (Piped)
    {
        Data = Window.data() + Start;
        Avail = Window.size() - Start;
    }
}

void MTHostCursor::BeginParse()
{
    if (Calls > 2)
        return;
    ++Calls;
    if (!Piped || Calls != 2 || !SchemeInLine || SchemeOnly)
        return;
    // The second parse: its R2 starts on what is left of the first one's text. It is run in
    // place: it never writes more bytes than it has read.
    const std::size_t pendingStart = Start;
    const std::size_t pendingEnd = Window.size();
    Window.resize(pendingEnd + sizeof SecondHeld);
    Out = Window.data();
    SecondPortActive = true;
    for (std::size_t k = pendingStart; k < pendingEnd; ++k)
        FeedSecondPort(Window[k]);
    Start = 0;
    if (Flushed)
    {
        // The whole line was replaced already: nothing more will come to decide these.
        for (std::size_t k = 0; k < SecondHeldLength; ++k)
            Emit(SecondHeld[k]);
        SecondHeldLength = 0;
    }
    Window.resize(static_cast<std::size_t>(Out - Window.data()));
    Refresh();
}

bool MTHostCursor::Fill(std::size_t pos)
{
    while (pos >= Avail)
    {
        if (!Piped || Flushed)
            return false;
        // Drop what has been read once it is at least half the window: linear overall.
        if (Start > 0 && Start >= Window.size() / 2)
        {
            Window.erase(0, Start);
            Start = 0;
        }
        Produce();
        Refresh();
    }
    return true;
}

// Only "://" to replace, and tabs: the line itself is looked at, so no byte is held back.
void MTHostCursor::ProduceSchemeOnly()
{
    const std::size_t end = std::min(Line.size(), Next + Chunk);
    const std::size_t before = Window.size();
    // A step never writes more bytes than it reads.
    Window.resize(before + (end - Next));
    char* const out = Window.data() + before;
    const std::size_t written = ReplaceSchemes(Line, Next, end, out, false);
    if (Next >= Line.size())
        Flushed = true;
    Window.resize(before + written);
}

void MTHostCursor::Produce()
{
    if (SchemeOnly)
    {
        ProduceSchemeOnly();
        return;
    }
    const std::size_t end = std::min(Line.size(), Next + Chunk);
    const std::size_t before = Window.size();
    // The output of a step is at most its input plus the few bytes held back before it.
    Window.resize(before + (end - Next) + sizeof SchemeHeld + sizeof SecondHeld);
    Out = Window.data() + before;

    // Members are copied to locals for the loop: the bytes written through `out` could
    // otherwise alias them and force a reload on every byte.
    const char* line = Line.data();
    const std::size_t size = Line.size();
    const bool second = SecondPortActive;
    char* out = Out;
    bool afterBlank = AfterBlank;
    std::size_t schemeHeld = SchemeHeldLength;
    bool secondAfterBlank = SecondAfterBlank;
    std::size_t i = Next;
    while (i < end)
    {
#if defined(__SSE2__)
        // With no blank behind, nothing held and the second R2 not waiting behind a blank,
        // a byte that is no tab, blank or ":" is copied as it is and leaves that state as it
        // was (the "port " check needs a blank behind): such bytes go sixteen at a time. A
        // whole block is stored only when all sixteen are copied, so the store never passes
        // what the byte-by-byte copy would write.
        if (!afterBlank && schemeHeld == 0 && !(second && secondAfterBlank))
        {
            const __m128i tab = _mm_set1_epi8('\t');
            const __m128i blank = _mm_set1_epi8(' ');
            const __m128i colon = _mm_set1_epi8(':');
            while (i + 16 <= end)
            {
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i));
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, tab), _mm_cmpeq_epi8(block, blank)),
                                 _mm_cmpeq_epi8(block, colon))));
                if (mask != 0)
                {
                    const auto run = static_cast<std::size_t>(__builtin_ctz(mask));
                    std::memcpy(out, line + i, run);
                    out += run;
                    i += run;
                    break;
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
                out += 16;
                i += 16;
            }
            if (i >= end)
                break;
        }
#endif
        // R2 of the first parse, looking ahead in the line itself (tabs count as blanks).
        if (afterBlank && size - i >= 5 && line[i] == 'p' && line[i + 1] == 'o' && line[i + 2] == 'r' &&
            line[i + 3] == 't' && (line[i + 4] == ' ' || line[i + 4] == '\t'))
        {
            i += 5;
            continue;
        }
        char c = line[i++];
        if (c == '\t')
            c = ' ';
        afterBlank = c == ' ';
        // Most bytes concern neither R3 nor the second R2: straight out.
        if (c != ':' && schemeHeld == 0 && (!second || (c != ' ' && !secondAfterBlank)))
        {
            *out++ = c;
            continue;
        }
        Out = out;
        FeedScheme(c);
        out = Out;
        schemeHeld = SchemeHeldLength;
        secondAfterBlank = SecondAfterBlank;
    }
    Out = out;
    AfterBlank = afterBlank;
    Next = i;

    if (Next >= Line.size())
    {
        for (std::size_t k = 0; k < SchemeHeldLength; ++k)
            if (SecondPortActive)
                FeedSecondPort(SchemeHeld[k]);
            else
                Emit(SchemeHeld[k]);
        SchemeHeldLength = 0;
        for (std::size_t k = 0; k < SecondHeldLength; ++k)
            Emit(SecondHeld[k]);
        SecondHeldLength = 0;
        Flushed = true;
    }
    Window.resize(static_cast<std::size_t>(Out - Window.data()));
}

// R3: "://" becomes a blank; a ":" or ":/" waits for the byte that decides.
void MTHostCursor::FeedScheme(char c)
{
    auto pass = [this](char b) {
        if (SecondPortActive)
            FeedSecondPort(b);
        else
            Emit(b);
    };
    if (SchemeHeldLength == 0)
    {
        if (c == ':')
            SchemeHeld[SchemeHeldLength++] = c;
        else
            pass(c);
        return;
    }
    if (SchemeHeldLength == 1)
    {
        if (c == '/')
        {
            SchemeHeld[SchemeHeldLength++] = c;
            return;
        }
        pass(':');
        if (c != ':')
        {
            SchemeHeldLength = 0;
            pass(c);
        }
        return;
    }
    SchemeHeldLength = 0;
    if (c == '/')
    {
        pass(' ');
        return;
    }
    pass(':');
    pass('/');
    if (c == ':')
        SchemeHeld[SchemeHeldLength++] = c;
    else
        pass(c);
}

// R2 of the second parse: behind an output blank, every "port " is dropped; bytes that may
// still turn out to be one wait.
void MTHostCursor::FeedSecondPort(char c)
{
    if (!SecondAfterBlank)
    {
        Emit(c);
        SecondAfterBlank = c == ' ';
        return;
    }
    SecondHeld[SecondHeldLength++] = c;
    if (c == kPortWord[SecondHeldLength])
    {
        if (SecondHeldLength == 5)
            SecondHeldLength = 0; // dropped; the output still ends in the blank
        return;
    }
    // No "port " after all: the held bytes but the last are "p", "po"... and no blank.
    const std::size_t held = SecondHeldLength;
    SecondHeldLength = 0;
    SecondAfterBlank = false;
    for (std::size_t k = 0; k + 1 < held; ++k)
        Emit(SecondHeld[k]);
    FeedSecondPort(SecondHeld[held - 1]);
}

template <class Keep>
void MTHostCursor::Skip(Keep keep)
{
    for (;;)
    {
        std::size_t n = 0;
        while (n < Avail && keep(Data[n]))
            ++n;
        Consume(n);
        if (Avail > 0 || !Fill(0))
            return;
    }
}

// Tokens are found from their dots: memchr finds the next dot, and only the token around it is
// looked at, back to its first byte and on to its delimiter. A token that fails is consumed
// with its delimiter, as the token loop of ParseFrom would do, one token at a time.
bool MTHostCursor::SkipToHostCandidate(std::size_t& tokenEnd)
{
    std::size_t pos = 0; // the rest up to pos holds no dot, and no delimiter unless pos is 0
    for (;;)
    {
        const void* hit = nullptr;
#if defined(__SSE2__)
        // Dots are often near: up to four blocks of sixteen are looked at in line first.
        for (int block = 0; block < 4 && pos + 16 <= Avail; ++block)
        {
            const auto dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(Data + pos)), _mm_set1_epi8('.'))));
            if (dots != 0)
            {
                hit = Data + pos + __builtin_ctz(dots);
                break;
            }
            pos += 16;
        }
        if (hit == nullptr)
#endif
            hit = pos < Avail ? std::memchr(Data + pos, '.', Avail - pos) : nullptr;
        if (hit == nullptr)
        {
            const std::size_t searched = Avail;
            if (!Has(searched))
            {
                Consume(searched);
                return false;
            }
            // More text came. Only the token at the end of what was searched can still get a
            // dot: the tokens in front of it are let go, so that a long line is not held.
            std::size_t start = searched;
            while (start > pos && kQuickClasses[static_cast<Byte>(Data[start - 1])] != kQuickDelimiter)
                --start;
            if (start > pos)
                Consume(start);
            pos = searched - (start > pos ? start : 0);
            continue;
        }
        const auto dot = static_cast<std::size_t>(static_cast<const char*>(hit) - Data);

        // Back to the first byte of the dot's token, which may lie in front of pos (the rest
        // begins with a token).
        bool bad = false;
        bool atStart = false;
        std::size_t start = dot;
#if defined(__SSE2__)
        while (start >= 16 && !bad)
        {
            const MTQuickMasks m = QuickClassify16(Data + start - 16);
            if (m.Delimiter != 0)
            {
                const std::size_t last = HighestBit(m.Delimiter);
                bad = (m.Bad >> last) != 0;
                start -= 16 - last - 1;
                atStart = true;
                break;
            }
            bad = m.Bad != 0;
            start -= 16;
        }
#endif
        for (; !atStart && !bad && start > 0; --start)
        {
            const std::uint8_t c = kQuickClasses[static_cast<Byte>(Data[start - 1])];
            if (c == kQuickDelimiter)
                break;
            bad = c == kQuickBad;
        }

        // On to its end.
        std::size_t end = dot + 1;
        bool atEnd = false;
        while (Has(end))
        {
            std::size_t k = 0;
            const MTQuickMasks e = QuickMasks(Data, Avail, end, k);
            if (e.Delimiter != 0)
            {
                const auto delimiterBit = static_cast<unsigned>(__builtin_ctz(e.Delimiter));
                bad = bad || Below(e.Bad, delimiterBit) != 0;
                end += delimiterBit;
                atEnd = true;
                break;
            }
            bad = bad || e.Bad != 0;
            end += k;
            if (bad)
                break;
        }
        if (!bad)
        {
            // A host needs a dot with a byte on either side once the trailing dots are gone.
            std::size_t kept = end;
            while (kept > dot && Data[kept - 1] == '.')
                --kept;
            bad = kept == dot || dot == start;
        }
        if (!bad)
        {
            Consume(start);
            tokenEnd = end - start;
            return true;
        }
        if (!atEnd)
            end = ScanToken(end);
        Consume(Has(end) ? end + 1 : end);
        pos = 0;
    }
}

std::size_t MTHostCursor::ScanToken(std::size_t pos)
{
    const std::array<bool, 256>& isDelimiter = *IsDelimiter;
    for (;;)
    {
        const char* data = Data;
        const std::size_t avail = Avail;
#if defined(__SSE2__)
        if (IsDelimiter == &kStandardTable)
        {
            // The usual delimiters, sixteen bytes at a time: every token byte passes here.
            const __m128i blank = _mm_set1_epi8(' ');
            const __m128i colon = _mm_set1_epi8(':');
            const __m128i at = _mm_set1_epi8('@');
            const __m128i tab = _mm_set1_epi8('\t');
            for (; pos + 16 <= avail; pos += 16)
            {
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
                const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, blank), _mm_cmpeq_epi8(block, colon)),
                                                  _mm_or_si128(_mm_cmpeq_epi8(block, at), _mm_cmpeq_epi8(block, tab)));
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
                if (mask != 0)
                    return pos + static_cast<std::size_t>(__builtin_ctz(mask));
            }
        }
#endif
        while (pos < avail && !isDelimiter[static_cast<Byte>(data[pos])])
            ++pos;
        if (pos < avail || !Has(pos))
            return pos;
    }
}

void MTHostCursor::SkipToAnyToken(std::size_t& tokenEnd)
{
    const std::array<bool, 256>& isDelimiter = *IsDelimiter;
    Skip([&isDelimiter](char c) { return isDelimiter[static_cast<Byte>(c)]; });
    tokenEnd = ScanToken(0);
}

} // namespace tollmarsh
