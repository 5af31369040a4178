#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tollmarsh
{

/// The most mirror addresses of the configuration file that are ever tried.
inline constexpr std::size_t kMaxMirrors = 5;

/// Mirror addresses in a blank-separated list (any byte 0..32 separates them), in order,
/// at most kMaxMirrors of them; `ignored` receives how many addresses beyond the fifth were
/// left out. Example: SplitMirrorList("http://a/x  http://b/x", n) == {"http://a/x", "http://b/x"}.
std::vector<std::string> SplitMirrorList(std::string_view text, std::size_t& ignored);

/// The blank-separated mirror list fixed when the program was built.
std::string_view BuiltInMirrorList();

/// The mirror addresses the program uses: those of the environment variable
/// TOLLMARSH_MIRRORS when it names at least one, else the built-in list; at most
/// kMaxMirrors, the rest counted in `ignored`. Reads the environment: call it while no
/// other thread changes the environment.
std::vector<std::string> ConfiguredMirrors(std::size_t& ignored);

/// ConfiguredMirrors without the count of ignored addresses.
std::vector<std::string> ConfiguredMirrors();

} // namespace tollmarsh
