/*
 * Records each variable's prior value before Set or Unset changes it, and the destructor replays
 * those records backwards to restore the environment. ScopedSystemProxy builds on it by clearing
 * every listed proxy variable and then setting only the lower-case http and https ones.
 */
#include "support/ScopedEnvironment.h"

#include <cstdlib>

namespace tollmarsh::test
{

ScopedEnvironment::~ScopedEnvironment()
{
    // Undone in reverse order, so a variable changed twice gets its very first value back.
    for (auto it = Saved.rbegin(); it != Saved.rend(); ++it)
    {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

void ScopedEnvironment::Remember(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    // A null from getenv is kept as nullopt, so the destructor unsets the variable rather than
    // setting it to an empty value.
    Saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

ScopedEnvironment& ScopedEnvironment::Set(const std::string& name, const std::string& value)
{
    Remember(name);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

ScopedEnvironment& ScopedEnvironment::Unset(const std::string& name)
{
    Remember(name);
    unsetenv(name.c_str());
    return *this;
}

ScopedSystemProxy::ScopedSystemProxy(const std::string& proxyUrl)
{
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "ftp_proxy", "FTP_PROXY", "no_proxy", "NO_PROXY"})
        Environment.Unset(name);
    if (!proxyUrl.empty())
        Environment.Set("http_proxy", proxyUrl).Set("https_proxy", proxyUrl);
}

} // namespace tollmarsh::test
