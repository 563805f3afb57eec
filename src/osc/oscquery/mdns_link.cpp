#include "osc/oscquery/mdns_link.h"

#include "osc/platform/mdns_socket.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>
#include <QVariant>

namespace tessarune::mdns {

namespace {

QNetworkInterface interface_of(const QHostAddress &local)
{
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        if (!(i.flags() & QNetworkInterface::IsUp))
            continue;
        if (local.isLoopback() && (i.flags() & QNetworkInterface::IsLoopBack))
            return i;
        for (const QNetworkAddressEntry &e : i.addressEntries()) {
            if (e.ip() == local)
                return i;
        }
    }
    return {};
}

} // namespace

bool open_group_socket(QUdpSocket &socket, const QHostAddress &local, QString *error)
{
    if (!bind_shared(socket, PORT, error))
        return false;
    // Multicast DNS packets carry IP TTL 255 and are looped back, so the
    // programs on this machine hear each other.
    socket.setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(255));
    socket.setSocketOption(QAbstractSocket::MulticastLoopbackOption, QVariant(1));
    const QNetworkInterface iface = interface_of(local);
    bool joined = false;
    if (iface.isValid()) {
        socket.setMulticastInterface(iface);
        joined = socket.joinMulticastGroup(group(), iface);
    }
    // The default interface too (it may be the same one, then this fails harmlessly).
    joined = socket.joinMulticastGroup(group()) || joined;
    if (!joined) {
        if (error)
            *error = QStringLiteral("cannot join 224.0.0.251: %1").arg(socket.errorString());
        socket.close();
        return false;
    }
    return true;
}

bool send_to(QUdpSocket &socket, const dns::Message &message, const QHostAddress &to, quint16 port)
{
    const auto bytes = dns::build(message);
    if (!bytes)
        return false;
    const QByteArray data(reinterpret_cast<const char *>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    return socket.writeDatagram(data, to, port) == data.size();
}

bool send(QUdpSocket &socket, const dns::Message &message)
{
    return send_to(socket, message, group(), PORT);
}

std::string service_name(const std::string &type)
{
    return type + ".local";
}

std::string instance_name(const std::string &label, const std::string &type)
{
    return dns::escape_label(label) + "." + service_name(type);
}

} // namespace tessarune::mdns
