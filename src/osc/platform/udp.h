#pragma once
// UDP sockets on the operating system's own socket API, one small file per OS.
// The send socket has no thread affinity: sendto() on one socket from several
// threads at once is safe, and each call is one datagram. The receive socket
// is read by one thread that waits in the OS; another thread may stop it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tessarune::platform {

class UdpSendSocket
{
public:
    // numeric_host: an IPv4 or IPv6 address in text form (already resolved).
    // On success out holds the new socket; on failure it is left as it was.
    [[nodiscard]] static bool open(const std::string &numeric_host, uint16_t port, std::unique_ptr<UdpSendSocket> &out,
                                   std::string *error);

    ~UdpSendSocket();
    UdpSendSocket(const UdpSendSocket &) = delete;
    UdpSendSocket &operator=(const UdpSendSocket &) = delete;

    // Sends one datagram to the address given at open(). Thread-safe.
    bool send(const uint8_t *data, std::size_t size, std::string *error) const;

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

// Where a datagram came from, as the OS reported it: 4 bytes for IPv4, 16 for
// IPv6, in network order. Plain bytes, so reading it costs nothing.
struct SenderAddress
{
    bool v6 = false;
    uint8_t bytes[16] = {};

    // The IPv4 address (host order) of an IPv4 or IPv4-mapped IPv6 sender.
    bool ipv4(uint32_t &out) const
    {
        if (!v6) {
            out = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
            return true;
        }
        for (int i = 0; i < 10; ++i) {
            if (bytes[i] != 0)
                return false;
        }
        if (bytes[10] != 0xff || bytes[11] != 0xff)
            return false;
        out = uint32_t{bytes[12]} << 24 | uint32_t{bytes[13]} << 16 | uint32_t{bytes[14]} << 8 | bytes[15];
        return true;
    }

    // 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
    bool is_loopback() const
    {
        uint32_t v4 = 0;
        if (ipv4(v4))
            return (v4 >> 24) == 127;
        for (int i = 0; i < 15; ++i) {
            if (bytes[i] != 0)
                return false;
        }
        return bytes[15] == 1;
    }

    // Same host, an IPv4 address and its IPv4-mapped form counting as one.
    bool same_host(const SenderAddress &other) const
    {
        uint32_t a = 0;
        uint32_t b = 0;
        const bool a4 = ipv4(a);
        const bool b4 = other.ipv4(b);
        if (a4 || b4)
            return a4 && b4 && a == b;
        for (int i = 0; i < 16; ++i) {
            if (bytes[i] != other.bytes[i])
                return false;
        }
        return true;
    }

    // From an IPv4 or IPv6 address in text form; false when it is neither.
    static bool parse(const std::string &numeric_host, SenderAddress &out);
};

class UdpReceiveSocket
{
public:
    // Binds numeric_host:port for this program alone (a port that another
    // program holds, even one that allows sharing, fails) into out. On
    // failure out is left as it was; in_use, when given, says whether the
    // reason is that the port is taken.
    [[nodiscard]] static bool bind(const std::string &numeric_host, uint16_t port,
                                   std::unique_ptr<UdpReceiveSocket> &out, bool *in_use, std::string *error);

    ~UdpReceiveSocket();
    UdpReceiveSocket(const UdpReceiveSocket &) = delete;
    UdpReceiveSocket &operator=(const UdpReceiveSocket &) = delete;

    uint16_t local_port() const;

    // Receives what receive() read; each datagram stays valid only during the call.
    class Handler
    {
    public:
        virtual void datagram(const SenderAddress &from, const uint8_t *data, std::size_t size) = 0;
        // The OS failed to wait or to read; receive() goes on trying after a
        // growing pause. Called at the first such failure of the socket only.
        virtual void receive_failed(const std::string &why) = 0;

    protected:
        ~Handler() = default;
    };

    // Waits in the OS until at least one datagram has come, hands every one
    // read in the same call to handler and returns true. Returns false, at
    // once, once stop() has been called. One thread at a time.
    bool receive(Handler &handler);

    // From any thread: ends the receive() under way and every later one.
    void stop();

    struct Impl;

private:
    struct Key
    {
        explicit Key() = default;
    };

public:
    UdpReceiveSocket(Key, std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tessarune::platform
