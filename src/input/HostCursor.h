#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tollmarsh
{

/// A line that repeated ParseFrom calls consume from the front, with the same results as
/// parsing a shortened copy of the text at every call but in time linear in the line: the
/// replacements of tab, " port " and "://" are made lazily, a chunk at a time, just ahead
/// of the tokens being read, and nothing that follows a candidate is copied. Memory stays
/// within a chunk plus the longest span one call has to look at. `line` must outlive the
/// cursor. Used by MTHostList::ExtractHosts; one thread at a time.
///
/// MTHostName::ParseFrom reads it through the second group of methods below, with positions
/// counted from the front of the rest, which only moves forward: the bytes behind a position
/// stay where they are until the rest next loses bytes or the cursor replaces more of the line.
class MTHostCursor
{
public:
    /// The number of line bytes replaced in one step unless the constructor is told otherwise.
    static constexpr std::size_t kDefaultChunk = 16384;

    /// A cursor at the start of `line` whose tokens end at blank, tab and every byte of
    /// `delimiters`; `chunk` (at least 1) is how many line bytes one replacement step takes.
    MTHostCursor(std::string_view line, std::string_view delimiters, std::size_t chunk = kDefaultChunk);
    /// The same at the start of `*editable`, which the cursor may rewrite in place (to what
    /// every parse reads of it) instead of replacing a copy as it reads; `*editable` must
    /// outlive the cursor and not change while it is used.
    MTHostCursor(std::string* editable, std::string_view delimiters);
    MTHostCursor(const MTHostCursor&) = delete;
    MTHostCursor& operator=(const MTHostCursor&) = delete;
    ~MTHostCursor();

    /// Nothing is left of the line (the replacements may have to run ahead to tell).
    bool Empty() { return !Has(0); }

    /// What the next ParseFrom call would be given as its text: a suffix of the line after
    /// the replacements of the calls so far. Runs every replacement to the end of the line.
    std::string_view RestText();

    // What a parse reads the line through.

    /// To be called at the start of every parse: the second one on a line also replaces
    /// " port " again.
    void BeginParse();
    /// True when the rest has a byte at `pos`, replacing further ahead when needed.
    bool Has(std::size_t pos) { return pos < Avail || (Piped && Fill(pos)); }
    /// The `length` bytes of the rest from `pos` on, all of which Has must have found.
    std::string_view Bytes(std::size_t pos, std::size_t length) const { return {Data + pos, length}; }
    /// The rest loses the delimiters in front of its first token and, with the usual
    /// delimiters and "." as `separator`, every token in front of the first that may be a
    /// host (letters, digits, "_", "-" and dots only, a dot among them) with their
    /// delimiters. The token then begins the rest and ends at `tokenEnd`. False, with nothing
    /// left, when the usual delimiters and "." found no such token.
    bool SkipToToken(char separator, std::size_t& tokenEnd)
    {
        if (UsualDelimiters && separator == '.')
            return SkipToHostCandidate(tokenEnd);
        SkipToAnyToken(tokenEnd);
        return true;
    }
    /// The end of the token that starts at `pos`: the first delimiter after it or the end.
    std::size_t ScanToken(std::size_t pos);
    /// The first position at or after `pos` whose byte is not a delimiter, or the end.
    std::size_t ScanDelimiters(std::size_t pos)
    {
        const std::array<bool, 256>& isDelimiter = *IsDelimiter;
        return Scan(pos, [&isDelimiter](char c) { return isDelimiter[static_cast<unsigned char>(c)]; });
    }
    /// The first position at or after `pos` whose byte is above 32, or the end.
    std::size_t ScanControls(std::size_t pos)
    {
        return Scan(pos, [](char c) { return static_cast<unsigned char>(c) <= 32; });
    }
    /// The rest loses its first `n` bytes, all of which Has must have found.
    void Consume(std::size_t n)
    {
        Data += n;
        Avail -= n;
        if (Piped)
            Start += n;
    }

private:
    MTHostCursor(std::string_view line, std::string_view delimiters, std::size_t chunk, std::string* editable);

    /// Replaces chunks until the rest has a byte at `pos` or the line is used up.
    bool Fill(std::size_t pos);
    /// Runs one chunk of the line (or, at its end, the bytes held back) through the replacements.
    void Produce();
    /// The same when "://" (and tabs) is all there is to replace.
    void ProduceSchemeOnly();
    /// The first position at or after `pos` whose byte fails `keep`, or the end of the rest.
    template <class Keep>
    std::size_t Scan(std::size_t pos, Keep keep);
    /// SkipToToken with the usual delimiters and "." as separator: the tokens that cannot be
    /// a host are passed over in bulk.
    bool SkipToHostCandidate(std::size_t& tokenEnd);
    /// SkipToToken otherwise: the delimiters in front of the first token are skipped.
    void SkipToAnyToken(std::size_t& tokenEnd);
    /// The rest loses its bytes up to the first that fails `keep`, a window at a time, so
    /// that a long run never has to be held.
    template <class Keep>
    void Skip(Keep keep);
    void Refresh();
    // The stages of the replacements, each taking the output of the one before.
    void FeedScheme(char c);
    void FeedSecondPort(char c);
    void Emit(char c) { *Out++ = c; }

    /// The token delimiters: a shared constant table for the usual set, else OwnTable.
    const std::array<bool, 256>* IsDelimiter = nullptr;
    std::array<bool, 256> OwnTable;
    bool UsualDelimiters = false; ///< IsDelimiter is the shared table of the usual set

    // The rest of the text: Avail bytes from Data, inside Line (nothing to replace) or Window.
    const char* Data = nullptr;
    std::size_t Avail = 0;

    std::string_view Line;
    std::size_t Chunk;
    bool Piped = false;       ///< the replacements change something: the rest lives in Window
    std::string Window;       ///< replaced text; the rest starts at Start
    std::size_t Start = 0;
    std::size_t Next = 0;     ///< first line byte not yet replaced
    bool Flushed = false;     ///< the bytes held back at the end of the line are out too
    char* Out = nullptr;      ///< where the stages write into Window

    bool TabsAsBlanks = false; ///< read in place, but the tabs of the line stand for blanks
    bool SchemeOnly = false;   ///< piped, but no "port" in the line: no R2 can act
    std::string RestCopy;      ///< RestText's copy when TabsAsBlanks

    int Calls = 0;
    bool SchemeInLine = false;    ///< "://" occurs, so its replacement may form a new " port "
    bool AfterBlank = false;      ///< the first stage's last output byte is a blank
    char SchemeHeld[2] = {};      ///< a ":" or ":/" that may begin a "://"
    std::size_t SchemeHeldLength = 0;
    bool SecondPortActive = false; ///< the second parse's " port " replacement is running
    bool SecondAfterBlank = false;
    char SecondHeld[5] = {};       ///< bytes behind a blank that may be "port "
    std::size_t SecondHeldLength = 0;
};

// Inline with its callers: ParseFrom scans behind every host it finds.
template <class Keep>
std::size_t MTHostCursor::Scan(std::size_t pos, Keep keep)
{
    for (;;)
    {
        const char* data = Data;
        const std::size_t avail = Avail;
        while (pos < avail && keep(data[pos]))
            ++pos;
        if (pos < avail || !Fill(pos))
            return pos;
    }
}

} // namespace tollmarsh
