// The Winsock receive socket of the listener, cross-built and run under Wine:
// datagrams from the send socket on 127.0.0.1, read whole with their sender;
// stop() from another thread ends a receive() that is waiting; a port held
// by another socket, on any address and with any sharing option, is refused;
// a wait that the OS fails is reported once and retried without spinning.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "osc/platform/udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace platform = tessarune::platform;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

struct Received
{
    platform::SenderAddress from;
    Bytes bytes;
};

class Collect final : public platform::UdpReceiveSocket::Handler
{
public:
    void datagram(const platform::SenderAddress &from, const uint8_t *data, std::size_t size) override
    {
        got.push_back({from, Bytes(data, data + size)});
    }
    void receive_failed(const std::string &why) override { failures.push_back(why); }
    std::vector<Received> got;
    std::vector<std::string> failures;
};

Bytes pattern(std::size_t size, uint8_t seed)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

std::unique_ptr<platform::UdpReceiveSocket> bind_loopback(uint16_t port = 0)
{
    std::string error;
    std::unique_ptr<platform::UdpReceiveSocket> socket;
    EXPECT_TRUE(platform::UdpReceiveSocket::bind("127.0.0.1", port, socket, nullptr, &error)) << error;
    return socket;
}

// Receives until count datagrams have come; receive() blocks, so the caller's
// sends must already be on their way.
std::vector<Received> receive_count(platform::UdpReceiveSocket &socket, std::size_t count)
{
    Collect collect;
    while (collect.got.size() < count && socket.receive(collect)) {
    }
    EXPECT_TRUE(collect.failures.empty()) << collect.failures.front();
    return collect.got;
}

TEST(UdpReceiveSocket, ReadsEachDatagramWholeWithItsSender)
{
    const auto receiver = bind_loopback();
    ASSERT_TRUE(receiver);
    ASSERT_NE(receiver->local_port(), 0);
    std::string error;
    std::unique_ptr<platform::UdpSendSocket> sender;
    ASSERT_TRUE(platform::UdpSendSocket::open("127.0.0.1", receiver->local_port(), sender, &error)) << error;

    const std::vector<Bytes> sent{pattern(1, 1), pattern(36, 2), pattern(60000, 3), pattern(4, 4)};
    for (const Bytes &b : sent)
        ASSERT_TRUE(sender->send(b.data(), b.size(), &error)) << error;

    const auto got = receive_count(*receiver, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].bytes, sent[i]) << "datagram " << i;
        EXPECT_FALSE(got[i].from.v6);
        uint32_t v4 = 0;
        EXPECT_TRUE(got[i].from.ipv4(v4));
        EXPECT_EQ(v4, 0x7f000001u);
        EXPECT_TRUE(got[i].from.is_loopback());
    }
}

TEST(UdpReceiveSocket, BurstArrivesInOrderOverSeveralReceives)
{
    const auto receiver = bind_loopback();
    ASSERT_TRUE(receiver);
    std::string error;
    std::unique_ptr<platform::UdpSendSocket> sender;
    ASSERT_TRUE(platform::UdpSendSocket::open("127.0.0.1", receiver->local_port(), sender, &error)) << error;
    constexpr int count = 500;
    for (int i = 0; i < count; ++i) {
        const Bytes b = pattern(16, static_cast<uint8_t>(i));
        ASSERT_TRUE(sender->send(b.data(), b.size(), &error)) << error;
    }
    const auto got = receive_count(*receiver, count);
    ASSERT_EQ(got.size(), std::size_t{count});
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(got[i].bytes, pattern(16, static_cast<uint8_t>(i))) << "datagram " << i;
}

TEST(UdpReceiveSocket, StopEndsAWaitingReceiveAndEveryLaterOne)
{
    const auto receiver = bind_loopback();
    ASSERT_TRUE(receiver);
    auto waiting = std::async(std::launch::async, [&receiver] {
        Collect collect;
        return receiver->receive(collect);
    });
    // Nothing is sent: the reader waits in the OS until stop().
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    receiver->stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());

    // Also with datagrams waiting.
    std::string error;
    std::unique_ptr<platform::UdpSendSocket> sender;
    ASSERT_TRUE(platform::UdpSendSocket::open("127.0.0.1", receiver->local_port(), sender, &error)) << error;
    const Bytes b = pattern(8, 9);
    ASSERT_TRUE(sender->send(b.data(), b.size(), &error)) << error;
    Collect collect;
    EXPECT_FALSE(receiver->receive(collect));
    EXPECT_TRUE(collect.got.empty());
}

TEST(UdpReceiveSocket, PortHeldByAnotherSocketIsRefused)
{
    const auto first = bind_loopback();
    ASSERT_TRUE(first);
    std::string error;
    bool in_use = false;
    std::unique_ptr<platform::UdpReceiveSocket> second;
    EXPECT_FALSE(platform::UdpReceiveSocket::bind("127.0.0.1", first->local_port(), second, &in_use, &error));
    EXPECT_FALSE(second);
    EXPECT_FALSE(error.empty());
    // The fallback to a port of our own depends on telling "taken" apart.
    EXPECT_TRUE(in_use) << error;
}

TEST(UdpReceiveSocket, NonNumericHostIsRefused)
{
    std::string error;
    bool in_use = true;
    std::unique_ptr<platform::UdpReceiveSocket> socket;
    EXPECT_FALSE(platform::UdpReceiveSocket::bind("localhost", 0, socket, &in_use, &error));
    EXPECT_NE(error.find("not a numeric address"), std::string::npos) << error;
    EXPECT_FALSE(in_use);
}

TEST(SenderAddress, MappedAndPlainIpv4AreTheSameHost)
{
    platform::SenderAddress plain;
    platform::SenderAddress mapped;
    platform::SenderAddress other;
    platform::SenderAddress v6_loopback;
    ASSERT_TRUE(platform::SenderAddress::parse("192.168.1.10", plain));
    ASSERT_TRUE(platform::SenderAddress::parse("::ffff:192.168.1.10", mapped));
    ASSERT_TRUE(platform::SenderAddress::parse("192.168.1.11", other));
    ASSERT_TRUE(platform::SenderAddress::parse("::1", v6_loopback));
    EXPECT_TRUE(plain.same_host(mapped));
    EXPECT_TRUE(mapped.same_host(plain));
    EXPECT_FALSE(plain.same_host(other));
    EXPECT_FALSE(plain.is_loopback());
    EXPECT_TRUE(v6_loopback.is_loopback());
    EXPECT_FALSE(platform::SenderAddress::parse("vr-pc.lan", other));
}

// --- Another program's port ---------------------------------------------------

// The test's own sockets need Winsock before the code under test starts it.
bool winsock()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

struct Endpoint
{
    sockaddr_storage address{};
    int length = 0;
};

Endpoint endpoint(const char *host, uint16_t port)
{
    Endpoint e;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&e.address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&e.address);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        e.length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        e.length = sizeof(sockaddr_in6);
    }
    return e;
}

// A plain Winsock socket standing for another program's, bound to host:port
// (0: a free one) with an optional sharing option set before the bind.
class Holder
{
public:
    Holder(const char *host, uint16_t port, int option = 0)
    {
        const Endpoint at = endpoint(host, port);
        fd_ = socket(at.address.ss_family, SOCK_DGRAM, IPPROTO_UDP);
        if (fd_ == INVALID_SOCKET)
            return;
        const BOOL on = TRUE;
        if (option && setsockopt(fd_, SOL_SOCKET, option, reinterpret_cast<const char *>(&on), sizeof on) != 0)
            return;
        const DWORD timeout_ms = 5000;
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout_ms), sizeof timeout_ms);
        if (::bind(fd_, reinterpret_cast<const sockaddr *>(&at.address), at.length) != 0)
            return;
        sockaddr_storage bound{};
        int length = sizeof bound;
        if (getsockname(fd_, reinterpret_cast<sockaddr *>(&bound), &length) == 0)
            port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(bound).sin6_port
                                                      : reinterpret_cast<const sockaddr_in &>(bound).sin_port);
    }
    ~Holder() { close(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    uint16_t port() const { return port_; }
    void close()
    {
        if (fd_ != INVALID_SOCKET)
            closesocket(fd_);
        fd_ = INVALID_SOCKET;
    }
    // One datagram within the timeout, or nothing.
    Bytes receive()
    {
        Bytes buffer(65536);
        const int got = recv(fd_, reinterpret_cast<char *>(buffer.data()), static_cast<int>(buffer.size()), 0);
        buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return buffer;
    }

private:
    SOCKET fd_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

// A port that no socket holds: bound a moment ago and let go.
uint16_t free_port(const char *host)
{
    Holder probe(host, 0);
    return probe.port();
}

struct Taken
{
    const char *name;
    const char *holder_host;
    int holder_option;
    const char *our_host;
};

void PrintTo(const Taken &c, std::ostream *out)
{
    *out << c.name;
}

class PortTakenElsewhere : public testing::TestWithParam<Taken>
{};

// Whatever the other program asked for, shared or exclusive, on the same
// address or on the wildcard, the bind fails as "taken" (so that "auto" moves
// to a port of its own) and the other program still gets its datagrams.
// Beside a wildcard holder Windows itself would let a plain exclusive bind of
// 127.0.0.1 through (an access check that the same user passes).
TEST_P(PortTakenElsewhere, IsRefusedAsTakenAndLeftToItsHolder)
{
    ASSERT_TRUE(winsock());
    const Taken &c = GetParam();
    Holder holder(c.holder_host, 0, c.holder_option);
    if (!holder.port() && std::string(c.holder_host).find(':') != std::string::npos)
        GTEST_SKIP() << "no IPv6 here";
    ASSERT_NE(holder.port(), 0) << "WSA error " << WSAGetLastError();

    std::string error;
    bool in_use = false;
    std::unique_ptr<platform::UdpReceiveSocket> ours;
    EXPECT_FALSE(platform::UdpReceiveSocket::bind(c.our_host, holder.port(), ours, &in_use, &error));
    EXPECT_FALSE(ours);
    EXPECT_TRUE(in_use) << error;
    EXPECT_FALSE(error.empty());

    const char *to = std::string(c.holder_host).find(':') != std::string::npos ? "::1" : "127.0.0.1";
    std::unique_ptr<platform::UdpSendSocket> sender;
    ASSERT_TRUE(platform::UdpSendSocket::open(to, holder.port(), sender, &error)) << error;
    const Bytes b = pattern(12, 5);
    ASSERT_TRUE(sender->send(b.data(), b.size(), &error)) << error;
    EXPECT_EQ(holder.receive(), b);
}

INSTANTIATE_TEST_SUITE_P(Holders, PortTakenElsewhere,
                         testing::Values(Taken{"SameAddress", "127.0.0.1", 0, "127.0.0.1"},
                                         Taken{"SameAddressShared", "127.0.0.1", SO_REUSEADDR, "127.0.0.1"},
                                         Taken{"SameAddressExclusive", "127.0.0.1", SO_EXCLUSIVEADDRUSE, "127.0.0.1"},
                                         Taken{"Wildcard", "0.0.0.0", 0, "127.0.0.1"},
                                         Taken{"WildcardShared", "0.0.0.0", SO_REUSEADDR, "127.0.0.1"},
                                         Taken{"WildcardExclusive", "0.0.0.0", SO_EXCLUSIVEADDRUSE, "127.0.0.1"},
                                         Taken{"SpecificUnderOurWildcard", "127.0.0.1", 0, "0.0.0.0"},
                                         Taken{"Ipv6Wildcard", "::", 0, "::1"},
                                         Taken{"Ipv6WildcardShared", "::", SO_REUSEADDR, "::1"}),
                         [](const testing::TestParamInfo<Taken> &info) { return std::string(info.param.name); });

// A free port named outright (not 0) is bound, heard, and released whole
// when the socket goes: the look at the wildcard leaves nothing behind.
TEST(UdpReceiveSocket, NamedFreePortIsBoundAndReleased)
{
    ASSERT_TRUE(winsock());
    const uint16_t port = free_port("127.0.0.1");
    ASSERT_NE(port, 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("bind " + std::to_string(round + 1));
        const auto receiver = bind_loopback(port);
        ASSERT_TRUE(receiver);
        EXPECT_EQ(receiver->local_port(), port);
        std::string error;
        std::unique_ptr<platform::UdpSendSocket> sender;
        ASSERT_TRUE(platform::UdpSendSocket::open("127.0.0.1", port, sender, &error)) << error;
        const Bytes b = pattern(20, static_cast<uint8_t>(round));
        ASSERT_TRUE(sender->send(b.data(), b.size(), &error)) << error;
        const auto got = receive_count(*receiver, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, b);
    }
    // And another program may have it afterwards.
    Holder after("0.0.0.0", port);
    EXPECT_EQ(after.port(), port) << "WSA error " << WSAGetLastError();
}

// --- A wait that fails ------------------------------------------------------------

// The handles this process holds now (Windows and Wine hand out multiples of 4).
std::set<HANDLE> open_handles()
{
    std::set<HANDLE> out;
    for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        const auto h = reinterpret_cast<HANDLE>(value);
        if (GetHandleInformation(h, &flags))
            out.insert(h);
    }
    return out;
}

ULONGLONG process_cpu_100ns()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    const auto value = [](const FILETIME &t) { return (ULONGLONG{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
    return value(kernel) + value(user);
}

class CountFailures final : public platform::UdpReceiveSocket::Handler
{
public:
    void datagram(const platform::SenderAddress &, const uint8_t *, std::size_t) override { datagrams.fetch_add(1); }
    void receive_failed(const std::string &why) override
    {
        if (failures.fetch_add(1) == 0)
            first = why;
    }
    std::atomic<int> datagrams{0};
    std::atomic<int> failures{0};
    std::string first; // written before failures is raised the first time
};

// The socket's "readable" event is taken away for real: its handle is closed
// and, so that the value cannot come back as some other waitable object, a
// section object (which nobody can wait on) is made until it lands on the
// same value. Every wait then fails in the OS. The reader must say so once,
// keep reading at a growing pause rather than spin a core, still hand over
// what arrives, and stop at once when told.
TEST(UdpReceiveSocket, FailingWaitIsReportedOnceAndRetriedWithoutSpinning)
{
    ASSERT_TRUE(winsock());
    const std::set<HANDLE> before = open_handles();
    const auto receiver = bind_loopback();
    ASSERT_TRUE(receiver);
    std::vector<HANDLE> events;
    for (HANDLE h : open_handles()) {
        if (!before.count(h) && WaitForSingleObject(h, 0) == WAIT_TIMEOUT)
            events.push_back(h);
    }
    // The one that a datagram signals is the socket's; it is an event, so it can be reset.
    std::string error;
    std::unique_ptr<platform::UdpSendSocket> sender;
    ASSERT_TRUE(platform::UdpSendSocket::open("127.0.0.1", receiver->local_port(), sender, &error)) << error;
    const Bytes b = pattern(8, 1);
    ASSERT_TRUE(sender->send(b.data(), b.size(), &error)) << error;
    HANDLE readable = nullptr;
    for (int tries = 0; !readable && tries < 500; ++tries) {
        for (HANDLE h : events) {
            if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ResetEvent(h))
                readable = h;
        }
        if (!readable)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(readable) << "no new event was signalled by a datagram";
    ASSERT_TRUE(CloseHandle(readable));
    std::vector<HANDLE> sections;
    for (int i = 0; i < 256 && (sections.empty() || sections.back() != readable); ++i) {
        const HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
        ASSERT_TRUE(h);
        sections.push_back(h);
    }
    ASSERT_EQ(sections.back(), readable) << "the closed handle's value was not handed out again";
    ASSERT_EQ(WaitForSingleObject(readable, 0), WAIT_FAILED);
    sections.pop_back(); // the socket closes that one as its event
    for (HANDLE h : sections)
        CloseHandle(h);

    CountFailures handler;
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
        while (receiver->receive(handler)) {
        }
        done = true;
    });
    // The datagram sent above is read, then the waits start failing.
    for (int i = 0; i < 500 && (handler.datagrams.load() < 1 || handler.failures.load() < 1); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(handler.datagrams.load(), 1);
    ASSERT_GE(handler.failures.load(), 1);
    EXPECT_NE(handler.first.find("WSAWaitForMultipleEvents"), std::string::npos) << handler.first;

    // Over two seconds the process, whose other threads sleep, uses a small
    // part of one core: a reader retrying at once would use most of it.
    const ULONGLONG cpu_before = process_cpu_100ns();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const ULONGLONG cpu_used = process_cpu_100ns() - cpu_before;
    const auto wall =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wall_before);
    std::printf("note: %llu ms of CPU in %lld ms while every wait fails\n", cpu_used / 10000,
                static_cast<long long>(wall.count() / 1000));
    EXPECT_LT(cpu_used / 10, static_cast<ULONGLONG>(wall.count() / 8));
    EXPECT_EQ(handler.failures.load(), 1) << "reported more than once";

    // Still reading between the pauses.
    ASSERT_TRUE(sender->send(b.data(), b.size(), &error)) << error;
    for (int i = 0; i < 500 && handler.datagrams.load() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(handler.datagrams.load(), 2);

    receiver->stop();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.load());
}

} // namespace
