#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tollmarsh
{

/// Locale-aware ordering of Windows-1251 texts that ignores letter case. Two texts compare
/// equal exactly when they differ at most in letter case; texts that differ otherwise are
/// ordered by the locale's rules first and by their case-folded characters when the locale
/// alone does not tell them apart, so they never compare equal.
///
/// One instance per thread (it keeps converter state). Construction throws ENotValid when the
/// collation service cannot be opened.
class MTCollation
{
public:
    /// The collation of the user's locale: LC_ALL, else LC_COLLATE, else LANG; "C", "POSIX" or
    /// nothing give the language-neutral order.
    MTCollation();
    /// The collation of a named locale ("ru_RU", "en_US.UTF-8", "de").
    explicit MTCollation(const std::string& localeName);
    ~MTCollation();

    MTCollation(const MTCollation&) = delete;
    MTCollation& operator=(const MTCollation&) = delete;

    /// A byte string whose plain byte order (std::string's <) is the order of Compare: the key
    /// of each text is made once, and any number of comparisons then costs no conversion.
    std::string SortKey(std::string_view text) const;

    /// -1, 0 or 1 as `a` sorts before, equal to or after `b`.
    int Compare(std::string_view a, std::string_view b) const;

    /// The locale name the default constructor uses, as read from the environment.
    static std::string UserCollationLocale();

private:
    struct Impl;
    std::unique_ptr<Impl> P;
};

} // namespace tollmarsh
