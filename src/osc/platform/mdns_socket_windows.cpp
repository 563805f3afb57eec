#include "osc/platform/mdns_socket.h"

#include <QHostAddress>
#include <QString>
#include <QUdpSocket>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tessarune::mdns {

bool bind_shared(QUdpSocket &socket, uint16_t port, QString *error)
{
    // On Windows ReuseAddressHint is SO_REUSEADDR, which alone lets every
    // responder bind the port; ShareAddress keeps SO_EXCLUSIVEADDRUSE off.
    if (!socket.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        if (error)
            *error = QStringLiteral("cannot bind UDP port %1: %2").arg(port).arg(socket.errorString());
        return false;
    }
    // Qt asks for the arrival interface of its UDP sockets itself; asked
    // again here, so the responder never depends on that.
    const DWORD on = 1;
    ::setsockopt(static_cast<SOCKET>(socket.socketDescriptor()), IPPROTO_IP, IP_PKTINFO,
                 reinterpret_cast<const char *>(&on), sizeof on);
    return true;
}

} // namespace tessarune::mdns
