#pragma once
// A UDP socket that only sends, on the operating system's own socket API.
// Unlike QUdpSocket it has no thread affinity: sendto() on one socket from
// several threads at once is safe, and each call is one datagram.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tessarune::platform {

class UdpSendSocket
{
public:
    // numeric_host: an IPv4 or IPv6 address in text form (already resolved).
    static std::unique_ptr<UdpSendSocket> open(const std::string &numeric_host, uint16_t port, std::string &error);

    ~UdpSendSocket();
    UdpSendSocket(const UdpSendSocket &) = delete;
    UdpSendSocket &operator=(const UdpSendSocket &) = delete;

    // Sends one datagram to the address given at open(). Thread-safe.
    bool send(const uint8_t *data, std::size_t size, std::string &error) const;

    struct Impl;

private:
    // Only open() can make the key, so only open() constructs.
    struct Key
    {
        explicit Key() = default;
    };

public:
    UdpSendSocket(Key, std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tessarune::platform
