#include "osc/platform/udp.h"

#include "base/failure.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace tessarune::platform {
namespace {

std::string wsa_error(const char *what)
{
    return std::string(what) + " (WSA error " + std::to_string(WSAGetLastError()) + ")";
}

// Winsock needs WSAStartup once per process before any socket call.
bool winsock_ready()
{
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
    SOCKET fd = INVALID_SOCKET;
    sockaddr_storage to{};
    int to_len = 0;
    ~Impl()
    {
        if (fd != INVALID_SOCKET)
            closesocket(fd);
    }
};

UdpSendSocket::UdpSendSocket(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{}
UdpSendSocket::~UdpSendSocket() = default;

bool UdpSendSocket::open(const std::string &numeric_host, uint16_t port, std::unique_ptr<UdpSendSocket> &out,
                         std::string *error)
{
    if (!winsock_ready())
        return fail_with(error, wsa_error("WSAStartup failed"));
    auto impl = std::make_unique<Impl>();
    auto *v4 = reinterpret_cast<sockaddr_in *>(&impl->to);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&impl->to);
    if (inet_pton(AF_INET, numeric_host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        impl->to_len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, numeric_host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        impl->to_len = sizeof(sockaddr_in6);
    } else {
        return fail_with(error, "not a numeric address: " + numeric_host);
    }
    impl->fd = socket(impl->to.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (impl->fd == INVALID_SOCKET)
        return fail_with(error, wsa_error("cannot create UDP socket"));
    out = std::make_unique<UdpSendSocket>(Key{}, std::move(impl));
    return true;
}

bool UdpSendSocket::send(const uint8_t *data, std::size_t size, std::string *error) const
{
    const int sent = sendto(impl_->fd, reinterpret_cast<const char *>(data), static_cast<int>(size), 0,
                            reinterpret_cast<const sockaddr *>(&impl_->to), impl_->to_len);
    if (sent == static_cast<int>(size))
        return true;
    // Windows reports an ICMP port-unreachable from an earlier send here; the
    // datagram was still handed over.
    if (sent == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET)
        return true;
    return fail_with(error, sent == SOCKET_ERROR ? wsa_error("sendto failed") : std::string("short UDP send"));
}

bool SenderAddress::parse(const std::string &numeric_host, SenderAddress &out)
{
    out = {};
    if (inet_pton(AF_INET, numeric_host.c_str(), out.bytes) == 1)
        return true;
    out.v6 = true;
    return inet_pton(AF_INET6, numeric_host.c_str(), out.bytes) == 1;
}

namespace {

// Large enough that a burst of a few thousand small messages waits in the
// kernel instead of being dropped. The system may cap it.
constexpr int RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;
constexpr int MAX_DATAGRAM = 65536;
// Datagrams read per receive() at most, so that stop() is seen under a flood too.
constexpr int BATCH = 64;

} // namespace

// Winsock has no recvmmsg: the reader waits on two events, the socket's
// "readable" and our own "stop", then reads without blocking until the
// socket has nothing more.
struct UdpReceiveSocket::Impl
{
    SOCKET fd = INVALID_SOCKET;
    WSAEVENT readable = WSA_INVALID_EVENT;
    WSAEVENT stopped = WSA_INVALID_EVENT;
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::vector<char> buffer = std::vector<char>(MAX_DATAGRAM);

    ~Impl()
    {
        if (fd != INVALID_SOCKET)
            closesocket(fd);
        if (readable != WSA_INVALID_EVENT)
            WSACloseEvent(readable);
        if (stopped != WSA_INVALID_EVENT)
            WSACloseEvent(stopped);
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
    if (!winsock_ready())
        return fail_with(error, wsa_error("WSAStartup failed"));
    sockaddr_storage at{};
    int at_len = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&at);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&at);
    if (inet_pton(AF_INET, numeric_host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        at_len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, numeric_host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        at_len = sizeof(sockaddr_in6);
    } else {
        return fail_with(error, "not a numeric address: " + numeric_host);
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = socket(at.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (impl->fd == INVALID_SOCKET)
        return fail_with(error, wsa_error("cannot create UDP socket"));
    // A port another program holds must fail here, not be shared.
    const BOOL exclusive = TRUE;
    setsockopt(impl->fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
    if (::bind(impl->fd, reinterpret_cast<const sockaddr *>(&at), at_len) == SOCKET_ERROR) {
        // An exclusive holder answers WSAEACCES rather than WSAEADDRINUSE.
        const int code = WSAGetLastError();
        if (in_use)
            *in_use = code == WSAEADDRINUSE || code == WSAEACCES;
        return fail_with(error, wsa_error("bind failed"));
    }
    const int size = RECEIVE_BUFFER_BYTES;
    setsockopt(impl->fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&size), sizeof size);
    sockaddr_storage bound{};
    int bound_len = sizeof bound;
    if (getsockname(impl->fd, reinterpret_cast<sockaddr *>(&bound), &bound_len) == 0)
        impl->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                       : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    impl->readable = WSACreateEvent();
    impl->stopped = WSACreateEvent();
    if (impl->readable == WSA_INVALID_EVENT || impl->stopped == WSA_INVALID_EVENT)
        return fail_with(error, wsa_error("cannot create an event"));
    // Also makes the socket non-blocking.
    if (WSAEventSelect(impl->fd, impl->readable, FD_READ) == SOCKET_ERROR)
        return fail_with(error, wsa_error("WSAEventSelect failed"));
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
        // Reset before reading: a datagram arriving after the last read sets it again.
        WSAResetEvent(s.readable);
        int got = 0;
        while (got < BATCH) {
            sockaddr_storage from_address{};
            int from_len = sizeof from_address;
            const int size = recvfrom(s.fd, s.buffer.data(), MAX_DATAGRAM, 0,
                                      reinterpret_cast<sockaddr *>(&from_address), &from_len);
            if (size == SOCKET_ERROR) {
                const int why = WSAGetLastError();
                // Too large, or an ICMP report of an earlier send: skip it.
                if (why == WSAEMSGSIZE || why == WSAECONNRESET)
                    continue;
                break; // WSAEWOULDBLOCK: nothing more for now
            }
            ++got;
            SenderAddress from;
            if (from_address.ss_family == AF_INET) {
                std::memcpy(from.bytes, &reinterpret_cast<const sockaddr_in *>(&from_address)->sin_addr, 4);
            } else if (from_address.ss_family == AF_INET6) {
                from.v6 = true;
                std::memcpy(from.bytes, &reinterpret_cast<const sockaddr_in6 *>(&from_address)->sin6_addr, 16);
            } else {
                continue;
            }
            handler.datagram(from, reinterpret_cast<const uint8_t *>(s.buffer.data()), static_cast<std::size_t>(size));
            if (s.stopping.load(std::memory_order_acquire))
                return false;
        }
        if (got > 0) {
            if (got == BATCH)
                WSASetEvent(s.readable); // more may be waiting
            return true;
        }
        const WSAEVENT events[2] = {s.readable, s.stopped};
        WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
    }
}

void UdpReceiveSocket::stop()
{
    impl_->stopping.store(true, std::memory_order_release);
    WSASetEvent(impl_->stopped);
}

} // namespace tessarune::platform
