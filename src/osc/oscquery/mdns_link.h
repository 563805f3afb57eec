#pragma once
// The link-local multicast DNS group as the responder and the browser use it:
// a shared binding of the port, the group joined, and the send helpers.

#include "osc/oscquery/dns_message.h"

#include <QHostAddress>
#include <QString>

class QUdpSocket;

namespace tessarune::mdns {

constexpr quint16 PORT = 5353;
inline QHostAddress group()
{
    return QHostAddress(QStringLiteral("224.0.0.251"));
}

// Binds socket (not yet open) to the shared port and joins the group; false
// with error set when the port cannot be bound or the group joined. It sends
// through the interface that holds local (the loopback interface for
// 127.0.0.1): left to the routing table, a packet on loopback would leave
// with source 0.0.0.0, which other responders drop. It listens there and on
// the default interface.
[[nodiscard]] bool open_group_socket(QUdpSocket &socket, const QHostAddress &local, QString *error);

// Sends message to the group, or to one peer. False when it cannot be encoded
// or the send fails.
bool send(QUdpSocket &socket, const dns::Message &message);
bool send_to(QUdpSocket &socket, const dns::Message &message, const QHostAddress &to, quint16 port);

// The full name of a service type or an instance: label "._osc._udp.local".
std::string service_name(const std::string &type);
std::string instance_name(const std::string &label, const std::string &type);

} // namespace tessarune::mdns
