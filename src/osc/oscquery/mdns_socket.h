#pragma once
// The multicast DNS port is shared with every other responder on the machine
// (avahi-daemon, the VR client, other OSC programs). On Linux Qt's
// ShareAddress|ReuseAddressHint sets SO_REUSEADDR alone, so a responder that
// bound with SO_REUSEPORT alone keeps it out (and the other way round); so
// the socket is made here with every sharing option the platform has, then
// handed to Qt.

#include <cstdint>
#include <string>

namespace tessarune::mdns {

// A UDP socket bound to 0.0.0.0:port with address sharing on, or -1 with
// error set. The caller gives it to QUdpSocket::setSocketDescriptor, which
// then owns it.
std::intptr_t open_shared_socket(uint16_t port, std::string *error);

// Closes a descriptor that was never handed to Qt.
void close_socket(std::intptr_t fd);

} // namespace tessarune::mdns
