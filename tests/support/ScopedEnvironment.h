#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tollmarsh::test
{

/// Sets or removes environment variables for the life of the object and restores their former
/// values afterwards. The environment is process-wide and not thread-safe: use it on the test's
/// main thread while no other thread of the test reads the environment.
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    /// Sets `name` to `value` until the object is destroyed.
    ScopedEnvironment& Set(const std::string& name, const std::string& value);
    /// Removes `name` until the object is destroyed.
    ScopedEnvironment& Unset(const std::string& name);

private:
    void Remember(const std::string& name);

    std::vector<std::pair<std::string, std::optional<std::string>>> Saved;
};

/// Makes `proxyUrl` ("http://127.0.0.1:8118", "socks5://…") the system's configured proxy for
/// http and https URLs, with no exceptions, for the life of the object; the empty text makes
/// the system configured for direct connections. Every proxy variable that could interfere is
/// removed meanwhile. Same thread rules as ScopedEnvironment.
class ScopedSystemProxy
{
public:
    explicit ScopedSystemProxy(const std::string& proxyUrl = std::string());

private:
    ScopedEnvironment Environment;
};

} // namespace tollmarsh::test
