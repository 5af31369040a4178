#include "net/INIUtils.h"

#include <iterator>
#include <utility>

#include "foundation/AsciiText.h"
#include "foundation/TextUtils.h"

namespace tollmarsh
{
namespace
{

// `upperName` is already upper-cased; the stored name goes through UpperChar byte by byte so
// that a list filled by hand with lower-case names is matched as well, without a copy per pair.
bool NameMatches(std::string_view storedName, std::string_view upperName)
{
    if (storedName.size() != upperName.size())
        return false;
    for (std::size_t i = 0; i < storedName.size(); ++i)
    {
        if (UpperChar(storedName[i]) != upperName[i])
            return false;
    }
    return true;
}

} // namespace

MTNameValueArray::~MTNameValueArray()
{
    Clear();
}

void MTNameValueArray::AddText(std::string_view text)
{
    ParseLines(text, Items);
}

bool MTNameValueArray::GetValue(std::string_view name, std::string& value) const
{
    return FindValue(Items, name, value);
}

std::string MTNameValueArray::ToText() const
{
    std::size_t size = 0;
    for (const INIPair& pair : Items)
        size += pair.Name.size() + pair.Value.size() + 5;
    std::string text;
    text.reserve(size);
    for (const INIPair& pair : Items)
    {
        text += pair.Name;
        text += " = ";
        text += pair.Value;
        text += "\r\n";
    }
    return text;
}

void MTNameValueArray::Clear()
{
    Items.clear();
}

void MTNameValueArray::Append(MTNameValueArray&& other)
{
    if (&other == this)
        return;
    if (Items.empty())
        Items = std::move(other.Items);
    else
        Items.insert(Items.end(), std::make_move_iterator(other.Items.begin()),
                     std::make_move_iterator(other.Items.end()));
    other.Items.clear();
}

void MTNameValueArray::ParseLines(std::string_view text, INIArray& list)
{
    // Cutting views off the text keeps a long text linear: nothing behind the line is copied.
    std::string_view rest = text;
    std::string name;
    std::string value;
    while (!rest.empty())
    {
        const std::string_view line = CutTokenView(rest, "\r\n");
        if (line.empty())
            continue;
        ParseLine(line, name, value);
        if (name.empty())
            continue;
        list.push_back(INIPair{std::move(name), std::move(value)});
        name.clear();
        value.clear();
    }
}

void MTNameValueArray::ParseLine(std::string_view line, std::string& name, std::string& value)
{
    std::string_view rest = line;
    std::string_view pair = CutTokenView(rest, ";");
    const std::string_view rawName = CutTokenView(pair, "=");
    // What CutTokenView left behind the first "=" is the raw value, further "=" included.
    name = UpperStr(TrimControls(rawName));
    value.assign(TrimControls(pair));
}

bool MTNameValueArray::FindValue(const INIArray& list, std::string_view name, std::string& value)
{
    value.clear();
    const std::string upperName = UpperStr(name);
    for (const INIPair& pair : list)
    {
        if (NameMatches(pair.Name, upperName))
        {
            value = pair.Value;
            return true;
        }
    }
    return false;
}

} // namespace tollmarsh
