#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tollmarsh
{

/// One name/value pair of the store. `Name` is trimmed and upper-cased (never empty once
/// parsed); `Value` is trimmed and may be empty.
struct INIPair
{
    std::string Name;
    std::string Value;

    bool operator==(const INIPair&) const = default;
};

/// Pairs in the order they were added; duplicate names are all kept.
using INIArray = std::vector<INIPair>;

/// An ordered list of name/value pairs read from lines of the form
/// `name = value ; comment`, with lookups by name that ignore letter case.
///
/// Syntax of one line: everything from the first ";" on is dropped; the name is what stands
/// before the first "=", the value what follows it (further "=" belong to the value); both
/// are trimmed of bytes 0..32 and the name is upper-cased with UpperStr. A line without "="
/// is a name with an empty value; a line whose name comes out empty is skipped.
///
/// Not thread-safe: one thread at a time (the system uses it on the main thread only).
/// Every operation runs in time linear in the text or the list; none throws except on
/// memory exhaustion.
class MTNameValueArray
{
public:
    MTNameValueArray() = default;
    virtual ~MTNameValueArray();

    MTNameValueArray(const MTNameValueArray&) = default;
    MTNameValueArray& operator=(const MTNameValueArray&) = default;
    MTNameValueArray(MTNameValueArray&&) noexcept = default;
    MTNameValueArray& operator=(MTNameValueArray&&) noexcept = default;

    /// Splits `text` into lines (CR and LF in any mix) and appends one pair per accepted
    /// line. The empty text adds nothing.
    void AddText(std::string_view text);

    /// Value of the first pair whose name equals `name` without regard to letter case.
    /// Gives true and that value, or false and the empty value when no pair has the name.
    /// Example: after AddText("A=1\nA=3"), GetValue("a", v) is true with v == "1".
    bool GetValue(std::string_view name, std::string& value) const;

    /// All pairs rendered as `Name + " = " + Value + "\r\n"`, in list order; AddText of the
    /// result yields the same pairs again.
    std::string ToText() const;

    /// Removes all pairs.
    void Clear();

    /// Moves the pairs of `other` behind this store's pairs, in their order, and leaves
    /// `other` empty: what AddText(other.ToText()) gives, without rendering and parsing again.
    void Append(MTNameValueArray&& other);

    /// The pairs, in the order they were added.
    const INIArray& Pairs() const { return Items; }

    /// Splits `text` into lines and appends the accepted pairs to `list`.
    static void ParseLines(std::string_view text, INIArray& list);

    /// Splits one line (no line break in it) into its name and value; the name is empty
    /// when the line holds no pair.
    /// Example: ParseLine("  key = a=b ; note", n, v) gives n == "KEY", v == "a=b".
    static void ParseLine(std::string_view line, std::string& name, std::string& value);

    /// The lookup behind GetValue on any list: the first pair whose name equals `name`
    /// without regard to letter case (both sides compared through UpperStr).
    static bool FindValue(const INIArray& list, std::string_view name, std::string& value);

private:
    INIArray Items;
};

} // namespace tollmarsh
