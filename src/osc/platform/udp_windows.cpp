#include "osc/platform/udp.h"

#include "base/failure.h"

#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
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

bool parse_address(const std::string &numeric_host, uint16_t port, sockaddr_storage &at, int &at_len)
{
    at = {};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&at);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&at);
    if (inet_pton(AF_INET, numeric_host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        at_len = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET6, numeric_host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        at_len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Windows answers an ICMP "port unreachable" for an earlier datagram by
// failing a later sendto() or recvfrom() on the socket with WSAECONNRESET
// (the VR client closed, or not started yet). Datagrams carry no connection,
// so the report is switched off. Where a system refuses the switch, the
// send and the read pass over WSAECONNRESET themselves.
void ignore_port_unreachable(SOCKET fd)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(fd, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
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
    if (!parse_address(numeric_host, port, impl->to, impl->to_len))
        return fail_with(error, "not a numeric address: " + numeric_host);
    impl->fd = socket(impl->to.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (impl->fd == INVALID_SOCKET)
        return fail_with(error, wsa_error("cannot create UDP socket"));
    ignore_port_unreachable(impl->fd);
    out = std::make_unique<UdpSendSocket>(Key{}, std::move(impl));
    return true;
}

bool UdpSendSocket::send(const uint8_t *data, std::size_t size, std::string *error) const
{
    const int sent = sendto(impl_->fd, reinterpret_cast<const char *>(data), static_cast<int>(size), 0,
                            reinterpret_cast<const sockaddr *>(&impl_->to), impl_->to_len);
    if (sent == static_cast<int>(size))
        return true;
    // An ICMP port-unreachable for an earlier send, where the switch was refused.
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
// The pause after a failed wait or read, doubled on each failure in a row:
// a broken socket or event must not spin a core.
constexpr DWORD FIRST_PAUSE_MS = 10;
constexpr DWORD LONGEST_PAUSE_MS = 1000;

bool is_wildcard(const sockaddr_storage &at)
{
    if (at.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(at).sin_addr.s_addr == htonl(INADDR_ANY);
    const auto &bytes = reinterpret_cast<const sockaddr_in6 &>(at).sin6_addr.s6_addr;
    return std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0; });
}

// The codes of a bind refused because the port is held: WSAEADDRINUSE, or
// WSAEACCES where the holder or this socket is exclusive.
bool means_taken(int code)
{
    return code == WSAEADDRINUSE || code == WSAEACCES;
}

// A UDP socket bound exclusively to at, or INVALID_SOCKET with the reason
// (taken: because the port is held).
SOCKET exclusive_socket(const sockaddr_storage &at, int at_len, const char *what, bool &taken, std::string *error)
{
    taken = false;
    SOCKET fd = socket(at.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd == INVALID_SOCKET) {
        fail_with(error, wsa_error("cannot create UDP socket"));
        return fd;
    }
    const BOOL exclusive = TRUE;
    if (setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive), sizeof exclusive)
        == SOCKET_ERROR) {
        fail_with(error, wsa_error("cannot set SO_EXCLUSIVEADDRUSE"));
        closesocket(fd);
        return INVALID_SOCKET;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&at), at_len) == SOCKET_ERROR) {
        taken = means_taken(WSAGetLastError());
        fail_with(error, wsa_error(what));
        closesocket(fd);
        return INVALID_SOCKET;
    }
    return fd;
}

// A socket bound for this program alone. Microsoft's table in "Using
// SO_REUSEADDR and SO_EXCLUSIVEADDRUSE" gives the outcome of a second bind
// beside a first: with SO_EXCLUSIVEADDRUSE, a bind to the wildcard address
// fails beside any other bind of the port (shared or not, wildcard or
// specific), but a bind to a specific address beside another program's
// wildcard bind is "CHECK": an access check against the first socket decides,
// and where it lets the bind through, the more specific bind takes the
// datagrams sent to that address, which the other program waits for. So a
// specific address is bound only after an exclusive bind of its family's
// wildcard has shown the port free on every address; that probe is closed
// first, as our own exclusive wildcard bind would refuse the specific one.
SOCKET bind_exclusive(const sockaddr_storage &at, int at_len, bool &taken, std::string *error)
{
    const bool v6 = at.ss_family == AF_INET6;
    const uint16_t port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6 &>(at).sin6_port
                                   : reinterpret_cast<const sockaddr_in &>(at).sin_port);
    if (port != 0 && !is_wildcard(at)) {
        sockaddr_storage wildcard{};
        wildcard.ss_family = at.ss_family;
        if (v6)
            reinterpret_cast<sockaddr_in6 &>(wildcard).sin6_port = htons(port);
        else
            reinterpret_cast<sockaddr_in &>(wildcard).sin_port = htons(port);
        const SOCKET probe =
            exclusive_socket(wildcard, at_len, v6 ? "bind to [::] failed" : "bind to 0.0.0.0 failed", taken, error);
        if (probe == INVALID_SOCKET)
            return INVALID_SOCKET;
        closesocket(probe);
    }
    return exclusive_socket(at, at_len, "bind failed", taken, error);
}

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
    // Read by the receiving thread only.
    DWORD pause_ms = 0;
    bool failure_reported = false;

    ~Impl()
    {
        if (fd != INVALID_SOCKET)
            closesocket(fd);
        if (readable != WSA_INVALID_EVENT)
            WSACloseEvent(readable);
        if (stopped != WSA_INVALID_EVENT)
            WSACloseEvent(stopped);
    }

    // After a failed wait or read: tells the handler the first time, then
    // waits a growing while, or until stop().
    void failed(Handler &handler, const std::string &why)
    {
        if (!failure_reported) {
            failure_reported = true;
            handler.receive_failed(why);
        }
        pause_ms = pause_ms == 0 ? FIRST_PAUSE_MS : std::min(pause_ms * 2, LONGEST_PAUSE_MS);
        // The stop event may be what is broken: then sleep in short steps.
        if (WaitForSingleObject(stopped, pause_ms) == WAIT_FAILED) {
            for (DWORD slept = 0; slept < pause_ms && !stopping.load(std::memory_order_acquire); slept += 20)
                Sleep(20);
        }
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
    if (!parse_address(numeric_host, port, at, at_len))
        return fail_with(error, "not a numeric address: " + numeric_host);
    auto impl = std::make_unique<Impl>();
    bool taken = false;
    impl->fd = bind_exclusive(at, at_len, taken, error);
    if (impl->fd == INVALID_SOCKET) {
        if (in_use)
            *in_use = taken;
        return false;
    }
    ignore_port_unreachable(impl->fd);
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
        int taken = 0;
        int got = 0;
        bool read_failed = false;
        while (taken < BATCH) {
            sockaddr_storage from_address{};
            int from_len = sizeof from_address;
            const int size = recvfrom(s.fd, s.buffer.data(), MAX_DATAGRAM, 0,
                                      reinterpret_cast<sockaddr *>(&from_address), &from_len);
            if (size == SOCKET_ERROR) {
                const int why = WSAGetLastError();
                if (why == WSAEWOULDBLOCK)
                    break; // nothing more for now
                // Too large, or an ICMP report (port unreachable, time to
                // live exceeded) of an earlier datagram: skip it.
                if (why == WSAEMSGSIZE || why == WSAECONNRESET || why == WSAENETRESET) {
                    ++taken;
                    continue;
                }
                s.failed(handler, wsa_error("recvfrom failed"));
                read_failed = true;
                break;
            }
            ++taken;
            SenderAddress from;
            if (from_address.ss_family == AF_INET) {
                std::memcpy(from.bytes, &reinterpret_cast<const sockaddr_in *>(&from_address)->sin_addr, 4);
            } else if (from_address.ss_family == AF_INET6) {
                from.v6 = true;
                std::memcpy(from.bytes, &reinterpret_cast<const sockaddr_in6 *>(&from_address)->sin6_addr, 16);
            } else {
                continue;
            }
            ++got;
            handler.datagram(from, reinterpret_cast<const uint8_t *>(s.buffer.data()), static_cast<std::size_t>(size));
            if (s.stopping.load(std::memory_order_acquire))
                return false;
        }
        if (!read_failed && taken > 0)
            s.pause_ms = 0;
        if (taken == BATCH)
            WSASetEvent(s.readable); // more may be waiting
        if (got > 0)
            return true;
        if (read_failed || taken > 0)
            continue;
        const WSAEVENT events[2] = {s.readable, s.stopped};
        if (WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE) == WSA_WAIT_FAILED)
            s.failed(handler, wsa_error("WSAWaitForMultipleEvents failed"));
        else
            s.pause_ms = 0;
    }
}

void UdpReceiveSocket::stop()
{
    impl_->stopping.store(true, std::memory_order_release);
    WSASetEvent(impl_->stopped);
}

} // namespace tessarune::platform
