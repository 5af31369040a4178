#include "platform/ProxyFailure.h"

#include <mutex>

namespace tollmarsh
{

namespace
{

std::mutex gFailureLock;
MTProxyFailure gFailure;

} // namespace

void RecordProxyFailure(const MTProxyFailure& failure)
{
    const std::lock_guard<std::mutex> guard(gFailureLock);
    gFailure = failure;
}

MTProxyFailure LastProxyFailure()
{
    const std::lock_guard<std::mutex> guard(gFailureLock);
    return gFailure;
}

void ClearProxyFailure()
{
    const std::lock_guard<std::mutex> guard(gFailureLock);
    gFailure = MTProxyFailure();
}

std::string ProxyFailureLine(const MTProxyFailure& failure)
{
    switch (failure.Kind)
    {
    case MTProxyFailureKind::None:
        break;
    case MTProxyFailureKind::AuthenticationRefused:
        return "The proxy " + failure.Proxy + " refused authentication (it asked for " +
               (failure.Schemes.empty() ? std::string("no scheme") : failure.Schemes) +
               "): put your user name and password into the proxy address "
               "(http_proxy=http://user:password@host:port) or get a Kerberos ticket with kinit.";
    case MTProxyFailureKind::Unreachable:
        return "The proxy " + failure.Proxy + " cannot be reached (" + failure.Detail +
               "): check the proxy settings.";
    case MTProxyFailureKind::Certificate:
        if (!failure.Proxy.empty() && failure.Server == failure.Proxy)
            return "The TLS certificate of the proxy " + failure.Proxy + " could not be verified (" +
                   failure.Detail +
                   "): its certificate authority must be in the system's store (update-ca-certificates).";
        return "The TLS certificate for " + failure.Server +
               (failure.Proxy.empty() ? std::string() : " (through the proxy " + failure.Proxy + ")") +
               " could not be verified (" + failure.Detail +
               "): a proxy that inspects TLS needs its certificate authority in the system's store "
               "(update-ca-certificates).";
    }
    return std::string();
}

} // namespace tollmarsh
