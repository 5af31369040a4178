#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Text helpers shared by every part of the system. Texts are byte strings in the
/// Windows-1251 code page; positions are 1-based and 0 means "not found". A delimiter
/// argument is a set: every byte of it is one delimiter. All functions are reentrant and
/// may be called from any thread.
namespace tollmarsh
{

/// Upper-case partner of a Latin or Russian letter (ё included), else the byte itself.
char UpperChar(char c);
/// Lower-case partner of a Latin or Russian letter (Ё included), else the byte itself.
char LowerChar(char c);
/// Copy of `text` with UpperChar applied to every byte.
std::string UpperStr(std::string_view text);
/// Copy of `text` with LowerChar applied to every byte.
std::string LowerStr(std::string_view text);

/// ASCII letter or underscore.
bool IsLetter(char c);
/// One of "0123456789".
bool IsDigit(char c);
/// Not empty and digits only (no sign, no blank).
bool IsNumber(std::string_view text);

/// The bytes at positions from..to inclusive; empty when the range holds none.
/// Example: CopyRange("abcdef", 3, 10) == "cdef".
std::string CopyRange(std::string_view text, std::size_t from, std::size_t to);

/// First position at or after `start` whose byte is in `delimiters`, or 0.
std::size_t FindDelimiter(std::string_view delimiters, std::string_view text, std::size_t start);

/// The token that begins at `pos` and ends before the next delimiter. Advances `pos` past
/// the delimiter (or onto it when `keepDelimiter`), to length + 1 when none follows.
/// Leaves `pos` unchanged and gives the empty token when `pos` is 0 or beyond the text.
std::string ExtractToken(std::string_view text, std::size_t& pos, std::string_view delimiters,
                         bool keepDelimiter);

/// Cuts the first token off `text` (see ExtractToken); `text` keeps what follows it.
/// Example: CutToken(t = "host:8080", ":", false) == "host", t == "8080".
std::string CutToken(std::string& text, std::string_view delimiters, bool keepDelimiter);

/// The same cut on a view, for callers that take many tokens off one long text: nothing
/// is copied, and `rest` moves past the token and the one delimiter it consumed.
std::string_view CutTokenView(std::string_view& rest, std::string_view delimiters);

/// Position of the first occurrence of `pattern`, or 0; an empty pattern is never found.
std::size_t FindStr(std::string_view text, std::string_view pattern);

/// Replaces the first occurrence of `pattern` until none is left, each search starting
/// again at the beginning of the changed text; true when anything was replaced.
/// `replacement` must not contain `pattern`. Runs in time linear in the text length.
bool ReplaceAll(std::string& text, std::string_view pattern, std::string_view replacement);

} // namespace tollmarsh
