#include "osc/platform/udp.h"

#include "base/failure.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessarune::platform {

struct UdpSendSocket::Impl
{
    int fd = -1;
    sockaddr_storage to{};
    socklen_t to_len = 0;
    ~Impl()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

UdpSendSocket::UdpSendSocket(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{}
UdpSendSocket::~UdpSendSocket() = default;

bool UdpSendSocket::open(const std::string &numeric_host, uint16_t port, std::unique_ptr<UdpSendSocket> &out,
                         std::string *error)
{
    auto impl = std::make_unique<Impl>();
    auto *v4 = reinterpret_cast<sockaddr_in *>(&impl->to);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&impl->to);
    if (::inet_pton(AF_INET, numeric_host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        impl->to_len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, numeric_host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        impl->to_len = sizeof(sockaddr_in6);
    } else {
        return fail_with(error, "not a numeric address: " + numeric_host);
    }
    impl->fd = ::socket(impl->to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (impl->fd < 0)
        return fail_with(error, std::string("cannot create UDP socket: ") + std::strerror(errno));
    out = std::make_unique<UdpSendSocket>(Key{}, std::move(impl));
    return true;
}

bool UdpSendSocket::send(const uint8_t *data, std::size_t size, std::string *error) const
{
    for (;;) {
        const ssize_t sent = ::sendto(impl_->fd, data, size, MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr *>(&impl_->to), impl_->to_len);
        if (sent == static_cast<ssize_t>(size))
            return true;
        if (sent < 0 && errno == EINTR)
            continue;
        // A refused port (nobody listening yet) is reported by the kernel on a
        // later send; the datagram itself was handed over, as UDP promises no more.
        if (sent < 0 && errno == ECONNREFUSED)
            return true;
        return fail_with(error, sent < 0 ? std::string("sendto failed: ") + std::strerror(errno)
                                         : std::string("short UDP send"));
    }
}

bool SenderAddress::parse(const std::string &numeric_host, SenderAddress &out)
{
    out = {};
    if (::inet_pton(AF_INET, numeric_host.c_str(), out.bytes) == 1)
        return true;
    out.v6 = true;
    return ::inet_pton(AF_INET6, numeric_host.c_str(), out.bytes) == 1;
}

namespace {

// Large enough that a burst of a few thousand small messages waits in the
// kernel instead of being dropped. The kernel may cap it.
constexpr int RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;
// Datagrams read by one recvmmsg(). The buffers are allocated once and left
// untouched until the kernel writes into them, so only what is used is resident.
constexpr unsigned BATCH = 32;
constexpr std::size_t MAX_DATAGRAM = 65536;
// The pause after a failed read, doubled on each failure in a row: a socket
// that keeps failing (its descriptor broken, the kernel out of memory) must
// not spin a core. Slept in steps, so that stop() is seen within one.
constexpr int FIRST_PAUSE_MS = 10;
constexpr int LONGEST_PAUSE_MS = 1000;
constexpr int PAUSE_STEP_MS = 20;

} // namespace

struct UdpReceiveSocket::Impl
{
    int fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::unique_ptr<uint8_t[]> buffers = std::make_unique_for_overwrite<uint8_t[]>(BATCH * MAX_DATAGRAM);
    mmsghdr headers[BATCH] = {};
    iovec vectors[BATCH] = {};
    sockaddr_storage senders[BATCH] = {};
    unsigned used = BATCH; // slots the last recvmmsg() filled, whose lengths it changed
    // Read by the receiving thread only.
    int pause_ms = 0;
    bool failure_reported = false;

    ~Impl()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // After a failed read: tells the handler the first time, then waits a
    // growing while, or until stop().
    void failed(Handler &handler, const std::string &why)
    {
        if (!failure_reported) {
            failure_reported = true;
            handler.receive_failed(why);
        }
        pause_ms = pause_ms == 0 ? FIRST_PAUSE_MS : std::min(pause_ms * 2, LONGEST_PAUSE_MS);
        for (int slept = 0; slept < pause_ms && !stopping.load(std::memory_order_acquire); slept += PAUSE_STEP_MS)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(PAUSE_STEP_MS, pause_ms - slept)));
    }
};

UdpReceiveSocket::UdpReceiveSocket(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{}
UdpReceiveSocket::~UdpReceiveSocket() = default;

bool UdpReceiveSocket::bind(const std::string &numeric_host, uint16_t port, std::unique_ptr<UdpReceiveSocket> &out,
                            bool *in_use, std::string *error)
{
    if (in_use)
        *in_use = false;
    sockaddr_storage at{};
    socklen_t at_len = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&at);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&at);
    if (::inet_pton(AF_INET, numeric_host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        at_len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, numeric_host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        at_len = sizeof(sockaddr_in6);
    } else {
        return fail_with(error, "not a numeric address: " + numeric_host);
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (impl->fd < 0)
        return fail_with(error, std::string("cannot create UDP socket: ") + std::strerror(errno));
    // No SO_REUSEADDR: a port another program holds must fail here, not be shared.
    if (::bind(impl->fd, reinterpret_cast<const sockaddr *>(&at), at_len) != 0) {
        if (in_use)
            *in_use = errno == EADDRINUSE;
        return fail_with(error, std::strerror(errno));
    }
    const int size = RECEIVE_BUFFER_BYTES;
    ::setsockopt(impl->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (::getsockname(impl->fd, reinterpret_cast<sockaddr *>(&bound), &bound_len) == 0)
        impl->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                       : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    for (unsigned i = 0; i < BATCH; ++i) {
        impl->vectors[i] = {impl->buffers.get() + i * MAX_DATAGRAM, MAX_DATAGRAM};
        impl->headers[i].msg_hdr.msg_iov = &impl->vectors[i];
        impl->headers[i].msg_hdr.msg_iovlen = 1;
    }
    out = std::make_unique<UdpReceiveSocket>(Key{}, std::move(impl));
    return true;
}

uint16_t UdpReceiveSocket::local_port() const
{
    return impl_->port;
}

bool UdpReceiveSocket::receive(Handler &handler)
{
    Impl &s = *impl_;
    for (;;) {
        if (s.stopping.load(std::memory_order_acquire))
            return false;
        for (unsigned i = 0; i < s.used; ++i) {
            s.headers[i].msg_hdr.msg_name = &s.senders[i];
            s.headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            s.headers[i].msg_hdr.msg_flags = 0;
        }
        // Blocks for the first datagram only, then takes what is already queued.
        const int got = ::recvmmsg(s.fd, s.headers, BATCH, MSG_WAITFORONE, nullptr);
        const int why = errno;
        s.used = got > 0 ? static_cast<unsigned>(got) : 0;
        if (s.stopping.load(std::memory_order_acquire))
            return false;
        if (got < 0 && why != EINTR) {
            s.failed(handler, std::string("recvmmsg failed: ") + std::strerror(why));
            continue;
        }
        if (got <= 0)
            continue; // a signal: wait again
        s.pause_ms = 0;
        for (int i = 0; i < got; ++i) {
            const msghdr &h = s.headers[i].msg_hdr;
            if (h.msg_flags & MSG_TRUNC)
                continue; // larger than any datagram: cannot be whole
            SenderAddress from;
            if (s.senders[i].ss_family == AF_INET) {
                std::memcpy(from.bytes, &reinterpret_cast<const sockaddr_in *>(&s.senders[i])->sin_addr, 4);
            } else if (s.senders[i].ss_family == AF_INET6) {
                from.v6 = true;
                std::memcpy(from.bytes, &reinterpret_cast<const sockaddr_in6 *>(&s.senders[i])->sin6_addr, 16);
            } else {
                continue;
            }
            handler.datagram(from, static_cast<const uint8_t *>(s.vectors[i].iov_base), s.headers[i].msg_len);
        }
        return true;
    }
}

void UdpReceiveSocket::stop()
{
    impl_->stopping.store(true, std::memory_order_release);
    // Wakes a reader blocked in recvmmsg() even on an unconnected socket (the
    // call reports ENOTCONN for that case, but the wake-up happens all the same).
    ::shutdown(impl_->fd, SHUT_RD);
}

} // namespace tessarune::platform
