#pragma once

#include <string>
#include <string_view>

/// Byte-level helpers for the ASCII parts of protocol texts (header names, host names, hex
/// and JSON): unlike TextUtils they never touch a byte above 127. Pure, reentrant; any thread.
namespace tollmarsh
{

/// The digits of hexadecimal output, upper and lower case.
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";
inline constexpr char kHexDigitsLower[] = "0123456789abcdef";

/// The value 0..15 of a hexadecimal digit of either letter case; -1 for any other byte.
int HexDigitValue(char c);

/// "A".."Z" to "a".."z"; every other byte as it is.
char AsciiLower(char c);
/// "a".."z" to "A".."Z"; every other byte as it is.
char AsciiUpper(char c);
/// Copy of `text` with AsciiLower applied to every byte.
std::string AsciiLowerStr(std::string_view text);
/// Whether `a` and `b` are the same but for the letter case of ASCII letters.
bool EqualsNoCase(std::string_view a, std::string_view b);

/// `text` without the blanks, tabs, CRs and LFs at its ends.
std::string_view TrimBlanks(std::string_view text);
/// `text` without the control characters and blanks (bytes 0 to 32) at its ends.
std::string_view TrimControls(std::string_view text);

/// Appends `c` as it stands in a JSON string: '"' and '\' behind a backslash, a byte below
/// 0x20 as "\u00xx" (lower-case hex), any other byte as it is.
void AppendJsonEscaped(std::string& out, char c);
/// The bytes of `text` as AppendJsonEscaped writes them (no quotes around).
/// Example: JsonEscape("a\"b\n") == "a\\\"b\\u000a".
std::string JsonEscape(std::string_view text);

} // namespace tollmarsh
