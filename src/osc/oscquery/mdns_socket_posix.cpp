/*
 * Creates the IPv4 UDP socket, turns sharing on and binds it, in that order, and closes it again
 * when the bind fails, so a result of -1 leaves no descriptor open.
 */
#include "osc/oscquery/mdns_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessarune::mdns {

std::intptr_t open_shared_socket(uint16_t port, std::string *error)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    // Set before bind, which is when the kernel checks for sharing with sockets already on the
    // port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#ifdef SO_REUSEPORT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The message is built before close, which could overwrite errno.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        *error = "cannot bind UDP port " + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

void close_socket(std::intptr_t fd)
{
    if (fd >= 0)
        ::close(static_cast<int>(fd));
}

} // namespace tessarune::mdns
