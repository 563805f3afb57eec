/*
 * Sends datagrams to one fixed numeric address through Winsock. open() starts Winsock, parses the
 * address, creates a socket of the matching family and moves both into the object's Impl, which
 * closes the socket when destroyed. send() reads that Impl without changing it.
 */
#include "osc/platform_udp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

namespace tessarune::platform {
namespace {

// Reads the calling thread's last Winsock error, so call it straight after the failing call,
// before another Winsock call can replace the code.
std::string wsa_error(const char *what)
{
    return std::string(what) + " (WSA error " + std::to_string(WSAGetLastError()) + ")";
}

// Winsock needs WSAStartup once per process before any socket call.
bool winsock_ready()
{
    // Threads arriving during the first call wait in call_once, so ok is read only after it is
    // set. A failed startup is remembered and not retried.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
}

} // namespace

struct UdpSendSocket::Impl
{
    // SOCKET is unsigned, so "no socket" is tested against INVALID_SOCKET, not as a negative
    // number.
    SOCKET fd = INVALID_SOCKET;
    sockaddr_storage to{};
    int to_len = 0;
    ~Impl()
    {
        if (fd != INVALID_SOCKET)
            closesocket(fd);
    }
};

UdpSendSocket::UdpSendSocket(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSendSocket::~UdpSendSocket() = default;

std::unique_ptr<UdpSendSocket> UdpSendSocket::open(const std::string &numeric_host, uint16_t port, std::string &error)
{
    if (!winsock_ready()) {
        error = wsa_error("WSAStartup failed");
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    auto *v4 = reinterpret_cast<sockaddr_in *>(&impl->to);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&impl->to);
    // The branch taken fixes family and length together; socket() below relies on ss_family, and
    // sendto() on to_len.
    if (inet_pton(AF_INET, numeric_host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        impl->to_len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, numeric_host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        impl->to_len = sizeof(sockaddr_in6);
    } else {
        error = "not a numeric address: " + numeric_host;
        return nullptr;
    }
    impl->fd = socket(impl->to.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (impl->fd == INVALID_SOCKET) {
        error = wsa_error("cannot create UDP socket");
        return nullptr;
    }
    return std::make_unique<UdpSendSocket>(Key{}, std::move(impl));
}

bool UdpSendSocket::send(const uint8_t *data, std::size_t size, std::string &error) const
{
    const int sent = sendto(impl_->fd, reinterpret_cast<const char *>(data), static_cast<int>(size), 0,
                            reinterpret_cast<const sockaddr *>(&impl_->to), impl_->to_len);
    // An empty datagram is valid: size 0 gives sent 0, which counts as success.
    if (sent == static_cast<int>(size))
        return true;
    // Windows reports an ICMP port-unreachable from an earlier send here; the
    // datagram was still handed over.
    if (sent == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET)
        return true;
    error = sent == SOCKET_ERROR ? wsa_error("sendto failed") : std::string("short UDP send");
    return false;
}

} // namespace tessarune::platform
