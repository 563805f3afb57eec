#pragma once
// The multicast DNS port is shared with every other responder on the machine
// (avahi-daemon, the VR client, other OSC programs). The socket shares it
// through SO_REUSEADDR alone: on Linux, sockets that share it through
// SO_REUSEPORT can be handed a datagram for a group only another member
// joined, and each datagram's arrival interface and source is needed to
// decide what to do with it, so IP_PKTINFO is on. On Linux the socket is made
// natively and handed to Qt. On Windows Qt's own bind already sets the one
// option needed, and a native socket must not be handed to Qt there: its
// socket engine fetches the Winsock message functions only for sockets it
// creates itself, so an adopted UDP socket sends and receives through
// pointers that were never set.

#include <cstdint>
#include <functional>

class QObject;
class QString;
class QUdpSocket;

namespace tessarune::mdns {

// Binds socket (not yet open) to 0.0.0.0:port with address sharing on and
// the arrival interface of each datagram reported. False with error (when
// not null) set ("cannot bind UDP port N: why") when the port is held by
// someone who does not share it.
[[nodiscard]] bool bind_shared(QUdpSocket &socket, uint16_t port, QString *error);

// Calls changed on parent's thread whenever an interface goes up or down or
// an IPv4 address comes or goes (the system says so; nothing is polled). The
// watch is a child of parent; nullptr when the system offers no such notice.
QObject *watch_interfaces(QObject *parent, std::function<void()> changed);

} // namespace tessarune::mdns
