// The Winsock send-only UDP socket, cross-built and run under Wine. Every
// datagram goes to 127.0.0.1 or ::1, to a socket the test binds on port 0.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "osc/platform/udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace platform = tessarune::platform;

using Bytes = std::vector<uint8_t>;

std::string last_wsa_error(const char *what)
{
    return std::string(what) + " (WSA error " + std::to_string(WSAGetLastError()) + ")";
}

// The test's own Winsock reference, so that its receiving sockets do not
// depend on the code under test having started Winsock.
class WinsockSession
{
public:
    WinsockSession()
    {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession()
    {
        if (started_)
            WSACleanup();
    }
    WinsockSession(const WinsockSession &) = delete;
    WinsockSession &operator=(const WinsockSession &) = delete;
    bool started() const { return started_; }

private:
    bool started_ = false;
};

sockaddr_storage loopback_address(int family, uint16_t port, int &length)
{
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr.s6_addr[15] = 1; // ::1
        length = sizeof(sockaddr_in6);
    }
    return address;
}

bool is_loopback(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    if (address.ss_family == AF_INET6) {
        const auto &bytes = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr.s6_addr;
        for (int i = 0; i < 15; ++i)
            if (bytes[i] != 0)
                return false;
        return bytes[15] == 1;
    }
    return false;
}

// A UDP socket bound on the loopback address of one family, port 0.
class Receiver
{
public:
    explicit Receiver(int family)
    {
        fd_ = socket(family, SOCK_DGRAM, IPPROTO_UDP);
        if (fd_ == INVALID_SOCKET) {
            error_ = last_wsa_error("socket");
            return;
        }
        // Room for a burst from many threads; the system may grant less.
        const int buffer = 8 * 1024 * 1024;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&buffer), sizeof buffer);
        if (!set_timeout(2000))
            return;
        int length = 0;
        const sockaddr_storage address = loopback_address(family, 0, length);
        if (bind(fd_, reinterpret_cast<const sockaddr *>(&address), length) == SOCKET_ERROR) {
            error_ = last_wsa_error("bind");
            return;
        }
        sockaddr_storage bound{};
        int bound_length = sizeof bound;
        if (getsockname(fd_, reinterpret_cast<sockaddr *>(&bound), &bound_length) == SOCKET_ERROR) {
            error_ = last_wsa_error("getsockname");
            return;
        }
        port_ = ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in &>(bound).sin_port
                                        : reinterpret_cast<const sockaddr_in6 &>(bound).sin6_port);
    }
    ~Receiver()
    {
        if (fd_ != INVALID_SOCKET)
            closesocket(fd_);
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    bool ok() const { return port_ != 0; }
    const std::string &error() const { return error_; }
    uint16_t port() const { return port_; }

    bool set_timeout(DWORD milliseconds)
    {
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&milliseconds), sizeof milliseconds)
            == SOCKET_ERROR) {
            error_ = last_wsa_error("SO_RCVTIMEO");
            return false;
        }
        return true;
    }

    // One datagram, or nothing once the timeout has passed (last_error()
    // then says why). Safe to call from a thread of its own.
    std::optional<Bytes> receive(sockaddr_storage *from = nullptr)
    {
        // Larger than any UDP payload, so that a datagram is never cut.
        Bytes buffer(65536);
        sockaddr_storage source{};
        int source_length = sizeof source;
        const int got = recvfrom(fd_, reinterpret_cast<char *>(buffer.data()), static_cast<int>(buffer.size()), 0,
                                 reinterpret_cast<sockaddr *>(&source), &source_length);
        if (got == SOCKET_ERROR) {
            last_error_ = WSAGetLastError();
            return std::nullopt;
        }
        buffer.resize(static_cast<std::size_t>(got));
        if (from)
            *from = source;
        return buffer;
    }
    int last_error() const { return last_error_; }

private:
    SOCKET fd_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::string error_;
    int last_error_ = 0;
};

// A port on which, a moment ago, a socket of this family was bound.
uint16_t unused_port(int family)
{
    const Receiver probe(family);
    return probe.port();
}

Bytes bytes_of(const char *text, std::size_t size)
{
    return Bytes(reinterpret_cast<const uint8_t *>(text), reinterpret_cast<const uint8_t *>(text) + size);
}

bool send(const platform::UdpSendSocket &socket, const Bytes &data, std::string &error)
{
    return socket.send(data.data(), data.size(), &error);
}

// --- Both loopback families ------------------------------------------------

struct Loopback
{
    const char *name;
    const char *host;
    int family;
};

void PrintTo(const Loopback &c, std::ostream *out)
{
    *out << c.name;
}

class LoopbackSend : public testing::TestWithParam<Loopback>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(winsock_.started());
        receiver_ = std::make_unique<Receiver>(GetParam().family);
        if (!receiver_->ok()) {
            if (GetParam().family == AF_INET6)
                GTEST_SKIP() << "no IPv6 loopback here: " << receiver_->error();
            FAIL() << receiver_->error();
        }
    }

    std::unique_ptr<platform::UdpSendSocket> open_to(uint16_t port)
    {
        std::string error;
        std::unique_ptr<platform::UdpSendSocket> socket;
        EXPECT_TRUE(platform::UdpSendSocket::open(GetParam().host, port, socket, &error)) << error;
        return socket;
    }

    WinsockSession winsock_;
    std::unique_ptr<Receiver> receiver_;
};

TEST_P(LoopbackSend, OpensForTheNumericAddress)
{
    std::string error;
    std::unique_ptr<platform::UdpSendSocket> socket;
    EXPECT_TRUE(platform::UdpSendSocket::open(GetParam().host, receiver_->port(), socket, &error));
    EXPECT_TRUE(socket);
    EXPECT_TRUE(error.empty()) << error;
}

TEST_P(LoopbackSend, EachSendArrivesAsOneDatagramWithTheExactBytes)
{
    const auto socket = open_to(receiver_->port());
    ASSERT_TRUE(socket);

    Bytes every_byte(256);
    for (std::size_t i = 0; i < every_byte.size(); ++i)
        every_byte[i] = static_cast<uint8_t>(i);
    // Beyond an Ethernet frame, so that it would be fragmented off loopback.
    Bytes large(9000);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<uint8_t>(i * 7 + i / 256);
    const std::vector<std::pair<const char *, Bytes>> payloads = {
        {"osc message", bytes_of("/ping\0\0\0,i\0\0\0\0\0\x2a", 16)},
        {"one byte", Bytes{0xff}},
        {"every byte value", every_byte},
        {"9000 bytes", large},
        {"empty", Bytes{}},
    };
    for (const auto &[name, payload] : payloads) {
        SCOPED_TRACE(name);
        std::string error;
        ASSERT_TRUE(send(*socket, payload, error)) << error;
        EXPECT_TRUE(error.empty()) << error;
        sockaddr_storage from{};
        const auto got = receiver_->receive(&from);
        ASSERT_TRUE(got) << "nothing arrived (WSA error " << receiver_->last_error() << ")";
        EXPECT_EQ(*got, payload);
        EXPECT_EQ(from.ss_family, GetParam().family);
        EXPECT_TRUE(is_loopback(from));
    }
    // Nothing split off or doubled.
    ASSERT_TRUE(receiver_->set_timeout(200)) << receiver_->error();
    const auto extra = receiver_->receive();
    EXPECT_FALSE(extra) << "an extra datagram of " << extra->size() << " bytes";
    EXPECT_EQ(receiver_->last_error(), WSAETIMEDOUT);
}

TEST_P(LoopbackSend, SendingWhereNothingListensSucceeds)
{
    const uint16_t port = unused_port(GetParam().family);
    ASSERT_NE(port, 0);
    const auto socket = open_to(port);
    ASSERT_TRUE(socket);
    const Bytes payload = bytes_of("/x\0\0,\0\0\0", 8);
    // Windows reports the port-unreachable answer to one send on a later one;
    // the pauses give it time to come back.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("send " + std::to_string(attempt + 1));
        std::string error;
        EXPECT_TRUE(send(*socket, payload, error)) << error;
        EXPECT_TRUE(error.empty()) << error;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Two more without a pause, as a burst of messages would go.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        EXPECT_TRUE(send(*socket, payload, error)) << error;
    }
}

// Numbered so that the receiver can tell which send a datagram came from
// and check it byte for byte; the sizes differ so that a mix-up shows.
Bytes numbered_datagram(uint32_t thread, uint32_t sequence)
{
    Bytes data(12 + (thread * 131 + sequence * 37) % 500);
    const uint32_t header[3] = {thread, sequence, static_cast<uint32_t>(data.size())};
    std::memcpy(data.data(), header, sizeof header);
    for (std::size_t i = sizeof header; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(thread * 53 + sequence * 11 + i);
    return data;
}

TEST_P(LoopbackSend, ConcurrentSendsThroughOneSocketArriveWhole)
{
    constexpr uint32_t threads = 8;
    constexpr uint32_t sends_per_thread = 200;
    constexpr uint32_t total = threads * sends_per_thread;

    const auto socket = open_to(receiver_->port());
    ASSERT_TRUE(socket);

    // Written only by the draining thread, read after it has been joined.
    std::vector<int> arrivals(total, 0);
    int malformed = 0;
    int receive_error = 0;
    std::atomic<bool> sending_done{false};
    // Drains while the senders run, so that the receive buffer never fills.
    std::jthread drain([&] {
        uint32_t whole = 0;
        while (whole < total) {
            const auto got = receiver_->receive();
            if (!got) {
                if (receiver_->last_error() != WSAETIMEDOUT) {
                    receive_error = receiver_->last_error();
                    return;
                }
                if (sending_done.load())
                    return;
                continue;
            }
            uint32_t header[2] = {};
            if (got->size() >= sizeof header)
                std::memcpy(header, got->data(), sizeof header);
            if (got->size() < sizeof header || header[0] >= threads || header[1] >= sends_per_thread
                || *got != numbered_datagram(header[0], header[1])) {
                ++malformed;
                continue;
            }
            if (arrivals[header[0] * sends_per_thread + header[1]]++ == 0)
                ++whole;
        }
    });

    std::vector<int> failures(threads, 0);
    std::vector<std::string> first_errors(threads);
    {
        // All senders start at once. Not std::latch: its wait in MinGW's
        // libstdc++ 12 (an atomic wait without a futex) can miss the
        // count_down, and a sender then waited forever under load.
        std::mutex gate;
        std::condition_variable opened;
        bool open = false;
        std::vector<std::jthread> senders;
        for (uint32_t t = 0; t < threads; ++t) {
            senders.emplace_back([&, t] {
                {
                    std::unique_lock lock(gate);
                    opened.wait(lock, [&open] { return open; });
                }
                for (uint32_t s = 0; s < sends_per_thread; ++s) {
                    const Bytes data = numbered_datagram(t, s);
                    std::string error;
                    if (!socket->send(data.data(), data.size(), &error)) {
                        if (failures[t]++ == 0)
                            first_errors[t] = error;
                    }
                }
            });
        }
        {
            const std::lock_guard lock(gate);
            open = true;
        }
        opened.notify_all();
    } // joins the senders
    sending_done = true;
    drain.join();

    for (uint32_t t = 0; t < threads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t << ": " << first_errors[t];
    EXPECT_EQ(receive_error, 0);
    EXPECT_EQ(malformed, 0) << "datagrams cut, merged or garbled";
    uint32_t arrived = 0;
    int doubled = 0;
    for (const int count : arrivals) {
        arrived += count > 0 ? 1 : 0;
        doubled += count > 1 ? count - 1 : 0;
    }
    EXPECT_EQ(doubled, 0);
    // Loopback loses nothing on Linux; Wine's socket layer is allowed a
    // little, but every datagram that does arrive must be whole.
    if (arrived < total)
        std::printf("note: %u of %u datagrams arrived\n", arrived, total);
    EXPECT_GE(arrived * 100, total * 99) << arrived << " of " << total << " arrived";
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackSend,
                         testing::Values(Loopback{"IPv4", "127.0.0.1", AF_INET}, Loopback{"IPv6", "::1", AF_INET6},
                                         Loopback{"IPv6Uncompressed", "0:0:0:0:0:0:0:1", AF_INET6}),
                         [](const testing::TestParamInfo<Loopback> &info) { return std::string(info.param.name); });

// --- Hosts that are not numeric addresses ------------------------------------

struct HostCase
{
    const char *name;
    const char *host;
};

void PrintTo(const HostCase &c, std::ostream *out)
{
    *out << c.name;
}

class NonNumericHost : public testing::TestWithParam<HostCase>
{};

TEST_P(NonNumericHost, IsRefusedWithAReason)
{
    std::string error;
    std::unique_ptr<platform::UdpSendSocket> socket;
    EXPECT_FALSE(platform::UdpSendSocket::open(GetParam().host, 9000, socket, &error));
    EXPECT_FALSE(socket);
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(Hosts, NonNumericHost,
                         testing::Values(HostCase{"Localhost", "localhost"}, HostCase{"WithSpaces", "no such host"},
                                         HostCase{"Empty", ""}, HostCase{"TrailingSpace", "127.0.0.1 "},
                                         HostCase{"WithPort", "127.0.0.1:9000"}, HostCase{"Bracketed", "[::1]"},
                                         HostCase{"BracketedWithPort", "[::1]:9000"}),
                         [](const testing::TestParamInfo<HostCase> &info) { return std::string(info.param.name); });

// --- Winsock set-up ----------------------------------------------------------

// Run on its own (as ctest does), the process has no Winsock reference
// beyond what the code under test takes for itself.
TEST(UdpSendSocketWinsock, OpensAndSendsWithoutTheCallerStartingWinsock)
{
    uint16_t port = 0;
    {
        const WinsockSession session;
        ASSERT_TRUE(session.started());
        port = unused_port(AF_INET);
    }
    ASSERT_NE(port, 0);
    std::string error;
    std::unique_ptr<platform::UdpSendSocket> socket;
    ASSERT_TRUE(platform::UdpSendSocket::open("127.0.0.1", port, socket, &error)) << error;
    const Bytes payload = bytes_of("/x\0\0,\0\0\0", 8);
    EXPECT_TRUE(send(*socket, payload, error)) << error;
    EXPECT_TRUE(send(*socket, payload, error)) << error;
}

} // namespace
