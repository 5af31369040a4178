#include "service/SocketProbe.h"

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

// The kernel's own tcp_info: the C library's copy lacks the count of bytes received. Kept out
// of the units that include the C library's <netinet/tcp.h> (Asio does), whose struct clashes.
#include <linux/tcp.h>

namespace tollmarsh
{

bool SocketConnected(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

bool PeerHasSent(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    constexpr socklen_t kNeeded = offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
    return length >= kNeeded && info.tcpi_bytes_received > 0;
}

} // namespace tollmarsh
