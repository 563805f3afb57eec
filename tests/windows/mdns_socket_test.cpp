// The shared multicast DNS socket made with Winsock, cross-built and run
// under Wine: a free port stands for 5353, nothing is sent anywhere.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "osc/oscquery/mdns_socket.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace mdns = tessarune::mdns;

// Winsock calls fail until WSAStartup has succeeded, so every test runs between it and WSACleanup.
// The tests take a port from free_port and hand it to mdns::open_shared_socket, whose signed
// result tells success (zero or more) from failure (negative, with the reason in error).
class MdnsSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }

    // A UDP port that was free a moment ago.
    static uint16_t free_port()
    {
        const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        // The port stays zero here, which makes bind choose a free one; getsockname then reads
        // back which it was.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        int len = sizeof addr;
        ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
        ::closesocket(s);
        // getsockname gives the port in network byte order, while the tests pass it on in host
        // order.
        return ntohs(addr.sin_port);
    }
};

TEST_F(MdnsSocketTest, TwoResponderSocketsShareOnePort)
{
    const uint16_t port = free_port();
    std::string error;
    const std::intptr_t first = mdns::open_shared_socket(port, &error);
    ASSERT_GE(first, 0) << error;
    // The first socket is still open here, so this bind succeeds only if both sockets allow
    // sharing.
    const std::intptr_t second = mdns::open_shared_socket(port, &error);
    EXPECT_GE(second, 0) << error;
    mdns::close_socket(second);
    mdns::close_socket(first);
}

TEST_F(MdnsSocketTest, SharesWithAPeerThatSetSoReuseaddr)
{
    const uint16_t port = free_port();
    const SOCKET peer = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const BOOL on = TRUE;
    // The option counts only when it is set before bind.
    ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(peer, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    std::string error;
    const std::intptr_t ours = mdns::open_shared_socket(port, &error);
    EXPECT_GE(ours, 0) << error;
    mdns::close_socket(ours);
    ::closesocket(peer);
}

TEST_F(MdnsSocketTest, ATakenPortWithoutSharingIsAClearError)
{
    const uint16_t port = free_port();
    // SO_EXCLUSIVEADDRUSE makes a later bind to the port fail even if that socket asks to share,
    // so open_shared_socket has to report the refusal.
    const SOCKET exclusive = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const BOOL on = TRUE;
    ::setsockopt(exclusive, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(exclusive, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    std::string error;
    const std::intptr_t ours = mdns::open_shared_socket(port, &error);
    EXPECT_LT(ours, 0);
    // The message must carry the port itself: for port 50000, "cannot bind UDP port 50000".
    EXPECT_NE(error.find("cannot bind UDP port " + std::to_string(port)), std::string::npos) << error;
    mdns::close_socket(ours);
    ::closesocket(exclusive);
}

} // namespace
