#pragma once

#include <string>

namespace tollmarsh
{

/// Why a request failed on its way through the system's proxy.
enum class MTProxyFailureKind
{
    /// Nothing recorded.
    None,
    /// The proxy answered 407 to what we could offer (or offered nothing we can do).
    AuthenticationRefused,
    /// The proxy could not be reached: connection refused, name unknown, no answer in time.
    Unreachable,
    /// A TLS certificate on the way (the proxy's own, or one a TLS-inspecting proxy made for the
    /// server) could not be verified.
    Certificate,
    /// The proxy address in the settings does not parse.
    BadAddress,
    /// The user name or password holds control characters and a '%', which the HTTP library
    /// cannot send unchanged.
    CredentialsUnsendable,
};

/// Where the credentials offered to a refusing proxy came from.
enum class MTCredentialOrigin
{
    /// None was offered (the user's Kerberos ticket at most).
    None,
    /// The user information of the proxy address.
    ProxyAddress,
    /// The Secret Service keyring.
    Keyring,
    /// ~/.netrc.
    Netrc,
    /// The user, asked by the window.
    User,
};

/// The record of one failure. Never holds a user name or a password.
struct MTProxyFailure
{
    MTProxyFailureKind Kind = MTProxyFailureKind::None;
    /// The proxy as "host:port"; empty for a certificate failure without a proxy; BadAddress: the
    /// address without anything up to its last '@'.
    std::string Proxy;
    /// AuthenticationRefused: the schemes the proxy asked for that we know by name ("NTLM,
    /// Basic"), never its raw text.
    std::string Schemes;
    /// AuthenticationRefused: where the user name and password offered came from.
    MTCredentialOrigin Credentials = MTCredentialOrigin::None;
    /// AuthenticationRefused: the proxy asked for NTLM and the password holds characters that
    /// NTLM through the HTTP library cannot send.
    bool NtlmUnsendable = false;
    /// AuthenticationRefused: the proxy asked for Negotiate, the user has a Kerberos ticket, but
    /// the proxy is named by its address; KerberosHost is the name the address has, if any.
    bool KerberosNeedsName = false;
    /// AuthenticationRefused: ~/.netrc was not read because others may read it.
    bool NetrcUnsafe = false;
    std::string KerberosHost;
    /// BadAddress: where the address was set ("http_proxy", "the desktop proxy settings").
    std::string Source;
    /// Unreachable: what went wrong ("connection refused"…); Certificate: the TLS library's
    /// description of the problem (cleaned of control characters); BadAddress: what is wrong.
    std::string Detail;
    /// Certificate: the "host:port" whose certificate failed (the proxy's own for a proxy
    /// reached over TLS).
    std::string Server;
};

/// Keeps `failure` as the process's latest proxy failure. Any thread.
void RecordProxyFailure(const MTProxyFailure& failure);
/// The latest failure recorded since the last ClearProxyFailure (Kind None when there is none).
/// Any thread.
MTProxyFailure LastProxyFailure();
/// Forgets the recorded failure, before a step whose failures the caller wants to explain.
/// Any thread.
void ClearProxyFailure();

/// One line for the user that says what happened and what to do, after the program's own
/// message; the empty text for Kind None. Example: "The proxy 10.1.1.1:3128 refused
/// authentication (it asked for NTLM, Basic) …".
std::string ProxyFailureLine(const MTProxyFailure& failure);

} // namespace tollmarsh
