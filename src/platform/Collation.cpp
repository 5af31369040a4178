#include "platform/Collation.h"

#include <cstdlib>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include "foundation/NotValid.h"

namespace tollmarsh
{

namespace
{

struct CollatorCloser
{
    void operator()(UCollator* c) const { ucol_close(c); }
};

struct ConverterCloser
{
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// "ru_RU.UTF-8@euro" -> "ru_RU"; the C locale has no language and takes the root order.
std::string IcuLocaleName(const std::string& posixName)
{
    std::string name = posixName.substr(0, posixName.find_first_of(".@"));
    if (name == "C" || name == "POSIX")
        return "";
    return name;
}

} // namespace

struct MTCollation::Impl
{
    std::unique_ptr<UCollator, CollatorCloser> Collator;
    std::unique_ptr<UConverter, ConverterCloser> Converter;
    // Scratch buffers; the instance belongs to one thread.
    mutable std::u16string Wide;
    mutable std::u16string Folded;
    mutable std::vector<uint8_t> Key;

    explicit Impl(const std::string& localeName)
    {
        UErrorCode status = U_ZERO_ERROR;
        Collator.reset(ucol_open(IcuLocaleName(localeName).c_str(), &status));
        if (U_FAILURE(status) || !Collator)
            RaiseNotValid("Can't open the collation of locale " + localeName);
        // Secondary strength: letters and accents count, letter case does not.
        ucol_setStrength(Collator.get(), UCOL_SECONDARY);
        ucol_setAttribute(Collator.get(), UCOL_CASE_LEVEL, UCOL_OFF, &status);
        status = U_ZERO_ERROR;
        Converter.reset(ucnv_open("windows-1251", &status));
        if (U_FAILURE(status) || !Converter)
            RaiseNotValid("Can't open the windows-1251 converter");
    }

    void ToWide(std::string_view text) const
    {
        // Every byte of the code page is one UTF-16 unit (0x98 maps to a substitute).
        Wide.resize(text.size() + 1);
        UErrorCode status = U_ZERO_ERROR;
        ucnv_reset(Converter.get());
        const int32_t n = ucnv_toUChars(Converter.get(), Wide.data(), static_cast<int32_t>(Wide.size()),
                                        text.data(), static_cast<int32_t>(text.size()), &status);
        if (U_FAILURE(status))
            RaiseNotValid("Can't convert text from windows-1251");
        Wide.resize(static_cast<std::size_t>(n));
    }

    void FoldWide() const
    {
        UErrorCode status = U_ZERO_ERROR;
        Folded.resize(Wide.size() * 3 + 1);
        int32_t n = u_strFoldCase(Folded.data(), static_cast<int32_t>(Folded.size()), Wide.data(),
                                  static_cast<int32_t>(Wide.size()), U_FOLD_CASE_DEFAULT, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR)
        {
            status = U_ZERO_ERROR;
            Folded.resize(static_cast<std::size_t>(n) + 1);
            n = u_strFoldCase(Folded.data(), static_cast<int32_t>(Folded.size()), Wide.data(),
                              static_cast<int32_t>(Wide.size()), U_FOLD_CASE_DEFAULT, &status);
        }
        if (U_FAILURE(status))
            RaiseNotValid("Can't fold letter case");
        Folded.resize(static_cast<std::size_t>(n));
    }

    std::string MakeKey(std::string_view text) const
    {
        ToWide(text);
        const auto wideLength = static_cast<int32_t>(Wide.size());
        Key.resize(Key.empty() ? 64 : Key.size());
        int32_t length = ucol_getSortKey(Collator.get(), Wide.data(), wideLength, Key.data(),
                                         static_cast<int32_t>(Key.size()));
        if (length > static_cast<int32_t>(Key.size()))
        {
            Key.resize(static_cast<std::size_t>(length));
            length = ucol_getSortKey(Collator.get(), Wide.data(), wideLength, Key.data(), length);
        }
        if (length <= 0)
            RaiseNotValid("Can't make a sort key");
        // The collation key ends with its single zero byte, so a key that is a prefix of another
        // sorts first; the case-folded text after it breaks ties the locale leaves (characters it
        // ignores, for example), so only texts equal apart from letter case get equal keys.
        std::string key(reinterpret_cast<const char*>(Key.data()), static_cast<std::size_t>(length));
        FoldWide();
        key.reserve(key.size() + Folded.size() * 2);
        for (const char16_t unit : Folded)
        {
            key.push_back(static_cast<char>(unit >> 8));
            key.push_back(static_cast<char>(unit & 0xFF));
        }
        return key;
    }
};

MTCollation::MTCollation() : MTCollation(UserCollationLocale()) {}

MTCollation::MTCollation(const std::string& localeName) : P(std::make_unique<Impl>(localeName)) {}

MTCollation::~MTCollation() = default;

std::string MTCollation::SortKey(std::string_view text) const
{
    return P->MakeKey(text);
}

int MTCollation::Compare(std::string_view a, std::string_view b) const
{
    const std::string keyA = SortKey(a);
    const std::string keyB = SortKey(b);
    return keyA < keyB ? -1 : (keyB < keyA ? 1 : 0);
}

std::string MTCollation::UserCollationLocale()
{
    for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"})
    {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return "C";
}

} // namespace tollmarsh
