#include "osc/oscquery/mdns_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tessarune::mdns {

std::intptr_t open_shared_socket(uint16_t port, std::string *error)
{
    // Winsock counts its users; this one lasts as long as the process, as Qt's does.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        *error = "cannot create a UDP socket (error " + std::to_string(WSAGetLastError()) + ")";
        return -1;
    }
    // On Windows SO_REUSEADDR alone lets every responder bind the port.
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        *error = "cannot bind UDP port " + std::to_string(port) + " (error " + std::to_string(WSAGetLastError()) + ")";
        ::closesocket(s);
        return -1;
    }
    return static_cast<std::intptr_t>(s);
}

void close_socket(std::intptr_t fd)
{
    if (fd >= 0)
        ::closesocket(static_cast<SOCKET>(fd));
}

} // namespace tessarune::mdns
