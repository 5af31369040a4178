#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/ProxyFailure.h"
#include "platform/Secret.h"

/// The user name and password for a proxy, looked up where Linux users keep them, in this
/// order: the user information of the proxy address, the Secret Service keyring, ~/.netrc, and
/// what the user typed into the window once in this run. Nothing found leaves Kerberos.
namespace tollmarsh
{

struct MTProxyAddress;

/// One user name and password and where they came from. The password is shared, never copied.
struct MTProxyCredentials
{
    MTCredentialOrigin Origin = MTCredentialOrigin::None;
    std::string User;
    std::shared_ptr<const MTSecret> Password;
};

/// The credentials for the proxy `address`: its own user information (the password is moved
/// out of it), else the stores. The keyring and ~/.netrc are read once per process and proxy
/// (host and port); a keyring that is locked, absent or slower than a second counts as empty.
/// Any thread; a lookup in progress makes other threads asking for the same proxy wait for it.
MTProxyCredentials ProxyCredentialsFor(MTProxyAddress& address);

/// Whether ~/.netrc was skipped because others may read it, for the refusal line.
bool NetrcWasUnsafe();

/// How many times the keyring has been searched in this process (for tests and benchmarks).
std::size_t KeyringSearchCount();

/// Asks the user for a user name and password for the proxy "host:port"; true with both filled
/// when the user gave them, `remember` set when they are to be kept in the keyring. Installed
/// by the window; called at most once per process and proxy, on the thread of the refused
/// request, which waits for the answer.
using MTProxyCredentialPrompt =
    std::function<bool(const std::string& hostPort, std::string& user, MTSecret& password, bool& remember)>;

/// Installs (or, with an empty function, removes) the prompt. The window alone installs one.
void SetProxyCredentialPrompt(MTProxyCredentialPrompt prompt);

/// After a refusal with nothing stored (or with what the user typed before): asks the installed
/// prompt, once per process and proxy, once more after typed credentials were refused, never
/// again after a cancel. True when the user gave credentials; the next lookup for that proxy
/// returns them (and they are stored in the keyring when the user asked for it). A request that
/// comes while the question is open waits for its answer (handling the UI thread's messages).
bool AskProxyCredentials(const std::string& host, int port);

/// Forgets every looked-up and typed credential (tests).
void ForgetProxyCredentials();

/// Stores a user name and password for host and port in the keyring, with the attributes the
/// lookup reads (service tollmarsh-proxy, host, port, user). False when the keyring cannot
/// take it within a few seconds.
bool StoreKeyringCredentials(const std::string& host, int port, const std::string& user, const MTSecret& password);

} // namespace tollmarsh
