/*
 * Sets up the sockets that multicast DNS needs on POSIX systems: a shared UDP socket that is made
 * and bound natively before a QUdpSocket adopts it, and on Linux a netlink socket that turns
 * kernel notices into a callback. The two share no state. The watch does its work through a socket
 * notifier, so its thread must run an event loop for the callback to come.
 */
#include "osc/platform/mdns_socket.h"

#include <QSocketNotifier>
#include <QString>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

namespace tessarune::mdns {

bool bind_shared(QUdpSocket &socket, uint16_t port, QString *error)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // SO_REUSEADDR counts at bind() time, so it has to be set before the bind below.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // On failure errno is turned into text before close(), which may overwrite it.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        if (error)
            *error = QStringLiteral("cannot bind UDP port %1: %2")
                         .arg(port)
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    // From here Qt owns the descriptor.
    if (!socket.setSocketDescriptor(fd, QAbstractSocket::BoundState)) {
        if (error)
            *error = socket.errorString();
        ::close(fd);
        return false;
    }
    return true;
}

#ifdef __linux__
namespace {

// A routing socket that hears of links and IPv4 addresses; each notice is
// read and dropped, and changed is called once per wake-up.
class InterfaceWatch : public QObject
{
public:
    // Takes over fd, which the destructor closes.
    InterfaceWatch(int fd, std::function<void()> changed, QObject *parent)
        : QObject(parent)
        , fd_(fd)
        , changed_(std::move(changed))
    {
        auto *notifier = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            char buffer[8192];
            // Empties the queue, since the notifier fires again while data is left; MSG_DONTWAIT
            // ends the loop instead of blocking. Three notices waiting together thus give one
            // changed_() call.
            while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
            changed_();
        });
    }
    ~InterfaceWatch() override { ::close(fd_); }

private:
    int fd_;
    std::function<void()> changed_;
};

} // namespace

QObject *watch_interfaces(QObject *parent, std::function<void()> changed)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return nullptr;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // A bit mask of multicast groups, joined by the bind() below; nl_pid stays 0, so the kernel
    // picks the socket's address.
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    return new InterfaceWatch(fd, std::move(changed), parent);
}
#else
QObject *watch_interfaces(QObject *, std::function<void()>)
{
    return nullptr; // other systems: the interfaces are read again at each announcement and query
}
#endif

} // namespace tessarune::mdns
