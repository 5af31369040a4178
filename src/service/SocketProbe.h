#pragma once

namespace tollmarsh
{

/// Whether the TCP socket `fd` has completed its handshake with a peer. Any thread.
bool SocketConnected(int fd);

/// Whether the peer of the connected TCP socket `fd` has sent any byte on it, read or not
/// (the kernel's count). False when it cannot be told. Any thread.
bool PeerHasSent(int fd);

} // namespace tollmarsh
