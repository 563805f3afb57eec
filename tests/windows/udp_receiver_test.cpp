// The Winsock receive socket of the listener, cross-built and run under Wine:
// datagrams from the send socket on 127.0.0.1, read whole with their sender;
// stop() from another thread ends a receive() that is waiting; a port held
// by another socket is refused.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "osc/platform/udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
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
    std::vector<Received> got;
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

} // namespace
