#pragma once

#include <string>
#include <vector>

namespace tollmarsh
{

/// Fewest bytes a judge key file must hold, and most it may.
constexpr std::size_t kJudgeKeyShortest = 32;
constexpr std::size_t kJudgeKeyLongest = 4096;

/// The keys of a deployment read from its key files (the first makes new nonces), or why
/// they cannot be used: a file that cannot be read, is no regular file, is empty, holds
/// fewer than kJudgeKeyShortest or more than kJudgeKeyLongest bytes, or that others may read
/// or anyone but its owner may change. Group read is refused too, unless the group is one of
/// this process's own and owner is this process's user or root (the way a container
/// platform hands a secret to a non-root process). The file's whole content is the key.
struct MTJudgeKeyLoad
{
    std::vector<std::string> Keys;
    std::string Error;
};
MTJudgeKeyLoad LoadJudgeKeys(const std::vector<std::string>& paths);

/// A key of this process alone (32 bytes from the kernel), for a service without key files.
std::string RandomJudgeKey();

} // namespace tollmarsh
