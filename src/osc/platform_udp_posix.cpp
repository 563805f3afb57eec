/*
 * Sends datagrams to one fixed numeric address. open() parses the address first, creates the
 * socket in the family that parse chose, then moves both into the object inside an Impl. send()
 * only reads that Impl, so concurrent calls share no changing state. Failure comes back as nullptr
 * or false with the reason in error, which success leaves untouched.
 */
#include "osc/platform_udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessarune::platform {

struct UdpSendSocket::Impl
{
    // -1 means no socket yet, so an Impl dropped after a failed parse closes nothing.
    int fd = -1;
    sockaddr_storage to{};
    socklen_t to_len = 0;
    ~Impl()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

UdpSendSocket::UdpSendSocket(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSendSocket::~UdpSendSocket() = default;

std::unique_ptr<UdpSendSocket> UdpSendSocket::open(const std::string &numeric_host, uint16_t port, std::string &error)
{
    auto impl = std::make_unique<Impl>();
    auto *v4 = reinterpret_cast<sockaddr_in *>(&impl->to);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&impl->to);
    // inet_pton() returns 1 only for valid text of the given family: "::1" fails here and is taken
    // by the IPv6 branch, which also sets the matching length for sendto().
    if (::inet_pton(AF_INET, numeric_host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        impl->to_len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, numeric_host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        impl->to_len = sizeof(sockaddr_in6);
    } else {
        error = "not a numeric address: " + numeric_host;
        return nullptr;
    }
    impl->fd = ::socket(impl->to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (impl->fd < 0) {
        error = std::string("cannot create UDP socket: ") + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<UdpSendSocket>(Key{}, std::move(impl));
}

bool UdpSendSocket::send(const uint8_t *data, std::size_t size, std::string &error) const
{
    for (;;) {
        const ssize_t sent = ::sendto(impl_->fd, data, size, MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr *>(&impl_->to), impl_->to_len);
        if (sent == static_cast<ssize_t>(size))
            return true;
        // A signal interrupted the call before anything was sent, so repeating it cannot duplicate
        // the datagram.
        if (sent < 0 && errno == EINTR)
            continue;
        // A refused port (nobody listening yet) is reported by the kernel on a
        // later send; the datagram itself was handed over, as UDP promises no more.
        if (sent < 0 && errno == ECONNREFUSED)
            return true;
        error = sent < 0 ? std::string("sendto failed: ") + std::strerror(errno) : std::string("short UDP send");
        return false;
    }
}

} // namespace tessarune::platform
