#include "net/Mirrors.h"

#include <cstdlib>

#ifndef TOLLMARSH_DEFAULT_MIRRORS
#define TOLLMARSH_DEFAULT_MIRRORS ""
#endif

namespace tollmarsh
{
namespace
{

bool IsSeparator(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

} // namespace

std::vector<std::string> SplitMirrorList(std::string_view text, std::size_t& ignored)
{
    std::vector<std::string> mirrors;
    ignored = 0;
    std::size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && IsSeparator(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !IsSeparator(text[i]))
            ++i;
        if (i == start)
            break;
        if (mirrors.size() < kMaxMirrors)
            mirrors.emplace_back(text.substr(start, i - start));
        else
            ++ignored;
    }
    return mirrors;
}

std::string_view BuiltInMirrorList()
{
    return TOLLMARSH_DEFAULT_MIRRORS;
}

std::vector<std::string> ConfiguredMirrors(std::size_t& ignored)
{
    // A variable that is set but blank is taken as not set: it cannot mean "no mirror at
    // all", which would only leave the program without a configuration.
    if (const char* fromEnvironment = std::getenv("TOLLMARSH_MIRRORS"))
    {
        std::vector<std::string> mirrors = SplitMirrorList(fromEnvironment, ignored);
        if (!mirrors.empty())
            return mirrors;
    }
    return SplitMirrorList(BuiltInMirrorList(), ignored);
}

std::vector<std::string> ConfiguredMirrors()
{
    std::size_t ignored = 0;
    return ConfiguredMirrors(ignored);
}

} // namespace tollmarsh
