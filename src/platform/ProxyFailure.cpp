#include "platform/ProxyFailure.h"

#include <mutex>

namespace tollmarsh
{

namespace
{

std::mutex gFailureLock;
MTProxyFailure gFailure;

const char* OriginName(MTCredentialOrigin origin)
{
    switch (origin)
    {
    case MTCredentialOrigin::None:
        break;
    case MTCredentialOrigin::ProxyAddress:
        return "the proxy address";
    case MTCredentialOrigin::Keyring:
        return "the keyring";
    case MTCredentialOrigin::Netrc:
        return "~/.netrc";
    case MTCredentialOrigin::User:
        return "the dialog";
    }
    return "";
}

std::string RefusalLine(const MTProxyFailure& failure)
{
    std::string line = "The proxy " + failure.Proxy + " refused authentication (it asked for " +
                       (failure.Schemes.empty() ? std::string("no scheme we know") : failure.Schemes) + "): ";
    if (failure.NtlmUnsendable)
        return line + "the password holds characters that NTLM through this program's HTTP library cannot "
                      "send (only letters and signs up to U+00FF can be sent): use Kerberos, or a password "
                      "without them.";
    if (failure.KerberosNeedsName)
        return line + "you have a Kerberos ticket, but Kerberos needs the proxy's host name, not its address: " +
               (failure.KerberosHost.empty() ? std::string("configure the proxy by its host name.")
                                             : "configure the proxy as " + failure.KerberosHost + ".");
    if (failure.Credentials == MTCredentialOrigin::None && failure.NetrcUnsafe)
        return line + "~/.netrc was not read because others may read it: make it yours alone (chmod 600 "
                      "~/.netrc).";
    if (failure.Credentials != MTCredentialOrigin::None)
        return line + "the user name or password from " + OriginName(failure.Credentials) + " was not accepted.";
    std::string host = failure.Proxy;
    std::string port;
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos)
    {
        port = host.substr(colon + 1);
        host.erase(colon);
    }
    return line + "store your user name and password in the keyring (secret-tool store --label='Tollmarsh proxy' "
                  "service tollmarsh-proxy host " +
           host + " port " + port +
           " user YOUR-NAME), in ~/.netrc or in the proxy address "
           "(http_proxy=http://user:password@host:port), or get a Kerberos ticket with kinit.";
}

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
        return RefusalLine(failure);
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
    case MTProxyFailureKind::CredentialsUnsendable:
        return "The user name and password from " + std::string(OriginName(failure.Credentials)) +
               " cannot be sent to the proxy " + failure.Proxy +
               ": they hold control characters together with '%', which this program's HTTP library cannot "
               "send unchanged.";
    case MTProxyFailureKind::BadAddress:
        return "The proxy address in " + failure.Source + " (" + failure.Proxy + ") does not parse: " +
               failure.Detail + ".";
    }
    return std::string();
}

} // namespace tollmarsh
