#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

/// Recognition of one `host:port` candidate in free text. A candidate is a dotted IPv4
/// address or a host name followed, after any run of delimiters, by a port. Nothing here
/// keeps shared state: every object is used by one thread at a time.
namespace tollmarsh
{

/// Letter ("_" included), digit or "-".
bool IsHostChar(char c);

/// Not empty, starts with a letter ("_" included) or a digit, and every later byte passes
/// IsHostChar. No length limit; a label may end with "-".
bool IsLabel(std::string_view label);

/// The integer conversion used for ports and address groups: an optional "+" or "-" and
/// decimal digits within the signed 32-bit range, or, without a sign, one to eight
/// hexadecimal digits behind "$", "x", "X", "0x" or "0X", read as a 32-bit two's-complement
/// value ("$FFFFFFFF" is -1). False (and `value` untouched) for anything else.
bool TextToInt(std::string_view text, std::int32_t& value);

/// A line that repeated ParseFrom calls consume from the front, with the same results as
/// parsing a shortened copy of the text at every call but in time linear in the line: the
/// replacements of tab, " port " and "://" are made lazily, a chunk at a time, just ahead
/// of the tokens being read, and nothing that follows a candidate is copied. Memory stays
/// within a chunk plus the longest span one call has to look at. `line` must outlive the
/// cursor. Used by MTHostList::ExtractHosts; one thread at a time.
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

private:
    friend class MTHostName;

    MTHostCursor(std::string_view line, std::string_view delimiters, std::size_t chunk, std::string* editable);

    /// At the start of every parse: the second one on a line also replaces " port " again.
    void Prepare();
    /// True when the rest has a byte at `pos`, replacing further ahead when needed.
    bool Has(std::size_t pos) { return pos < Avail || (Piped && Fill(pos)); }
    /// Replaces chunks until the rest has a byte at `pos` or the line is used up.
    bool Fill(std::size_t pos);
    /// Runs one chunk of the line (or, at its end, the bytes held back) through the replacements.
    void Produce();
    /// The same when "://" (and tabs) is all there is to replace.
    void ProduceSchemeOnly();
    /// The first position at or after `pos` whose byte fails `keep`, or the end of the rest.
    template <class Keep>
    std::size_t Scan(std::size_t pos, Keep keep);
    /// The end of the token that starts at `pos`: the first delimiter after it or the end.
    std::size_t ScanToken(std::size_t pos);
    /// The usual delimiters and "." as separator only: the rest loses every token in front
    /// of the first that may be a host (letters, digits, "_", "-" and dots only, a dot among
    /// them), with their delimiters. True when there is such a token, which then begins the
    /// rest and ends at `tokenEnd`; false, with nothing left, when there is none.
    bool SkipToHostCandidate(std::size_t& tokenEnd);
    /// The rest loses its bytes up to the first that fails `keep`, a window at a time, so
    /// that a long run never has to be held.
    template <class Keep>
    void Skip(Keep keep);
    /// The rest loses its first `n` bytes.
    void Consume(std::size_t n);
    void Refresh();
    // The stages of the replacements, each taking the output of the one before.
    void FeedScheme(char c);
    void FeedSecondPort(char c);
    void Emit(char c) { *Out++ = c; }

    /// The token delimiters: a shared constant table for the usual set, else OwnTable.
    const std::array<bool, 256>* IsDelimiter = nullptr;
    std::array<bool, 256> OwnTable;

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

/// One candidate, parsed out of text when it is constructed. Valid exactly when `Host` is
/// not empty; the values never change after construction.
class MTHostName
{
public:
    /// Parses the next candidate off the front of `text`, which keeps what follows the part
    /// that was read. `separator` joins the groups of an address and the labels of a name;
    /// tokens end at blank, tab and every byte of `delimiters`. Never fails because of the
    /// text: an unrecognised candidate has an empty `Host` and `Port` 0.
    /// Example: text "a 1.2.3.4:80 b" gives Host "1.2.3.4", Port 80, text "b".
    MTHostName(std::string& text, char separator, std::string_view delimiters);

    /// The same on a cursor made for the same `delimiters`; the cursor moves past the part
    /// that was read.
    MTHostName(MTHostCursor& text, char separator, std::string_view delimiters);

    /// No candidate yet (`Host` empty, `Port` 0): an object that ParseFrom fills again and
    /// again, for callers that would otherwise build one object per candidate.
    MTHostName(char separator, std::string_view delimiters);

    /// Four groups of digits between `Separator`, each of value 0 to 255 (leading zeros allowed).
    bool IsIPv4(std::string_view text) const;

    /// At least two labels between `Separator`, each passing IsLabel, the last one not all
    /// digits, and no `Separator` at the end.
    bool IsHostName(std::string_view text) const;

    /// Finds the next host and its port in `text` and shortens it: after success to what
    /// follows the port token and its delimiter; when the port is not a number, to what
    /// follows the host without its leading bytes up to 32, so that the port token can be
    /// the next host. Tab, " port " and "://" in `text` become blanks first. True when a
    /// candidate was found; `Host` and `Port` are set only then.
    bool ParseFrom(std::string& text);

    /// The same on a cursor made for the same delimiters, without copying the rest of the
    /// line.
    bool ParseFrom(MTHostCursor& text);

    /// `Host` becomes `host` in lower case when it is a host name or an address, else empty.
    void SetHost(std::string_view host);

    /// `Port` becomes `port` when it is greater than 0, else 0.
    void SetPort(std::int32_t port);

    /// The proxy line "host:port" (port in decimal), or the empty string when `Host` is empty.
    std::string HostToString() const;

    char Separator;            ///< between address groups and name labels
    std::string Delimiters;    ///< token delimiters besides blank and tab, as given
    char PortSeparator = ':';  ///< between host and port in the proxy line
    std::string Host;          ///< lower case; empty when nothing was recognised
    std::int32_t Port = 0;     ///< never negative; no upper bound
};

/// The proxy line of `host`: host.HostToString().
std::string HostToString(const MTHostName& host);

} // namespace tollmarsh
