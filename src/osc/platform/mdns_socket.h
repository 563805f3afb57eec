#pragma once
// The multicast DNS port is shared with every other responder on the machine
// (avahi-daemon, the VR client, other OSC programs). How the socket gets the
// port differs by platform: on Linux Qt's ShareAddress|ReuseAddressHint sets
// SO_REUSEADDR alone, so a responder that bound with SO_REUSEPORT alone keeps
// it out (and the other way round), and the socket is made natively with
// both options and handed to Qt. On Windows Qt's own bind already sets the
// one option needed, and a native socket must not be handed to Qt there: its
// socket engine fetches the Winsock message functions only for sockets it
// creates itself, so an adopted UDP socket sends and receives through
// pointers that were never set.

#include <cstdint>

class QString;
class QUdpSocket;

namespace tessarune::mdns {

// Binds socket (not yet open) to 0.0.0.0:port with address sharing on.
// False with error (when not null) set ("cannot bind UDP port N: why") when
// the port is held by someone who does not share it.
[[nodiscard]] bool bind_shared(QUdpSocket &socket, uint16_t port, QString *error);

} // namespace tessarune::mdns
