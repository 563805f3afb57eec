#include "osc/platform/mdns_socket.h"

#include <QHostAddress>
#include <QString>
#include <QUdpSocket>

#include <winsock2.h>
#include <mswsock.h>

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
    // Qt asks Windows to report an ICMP "port unreachable" (a legacy querier
    // that left before its unicast answer came) as WSAECONNRESET, which then
    // fails the socket's next send, an announcement or a goodbye. Multicast
    // DNS has no connection to lose: the report is switched off. Where that
    // is refused, Qt's own handling of the error stays.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(static_cast<SOCKET>(socket.socketDescriptor()), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
             &returned, nullptr, nullptr);
    return true;
}

} // namespace tessarune::mdns
