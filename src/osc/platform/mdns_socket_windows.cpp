#include "osc/platform/mdns_socket.h"

#include <QHostAddress>
#include <QString>
#include <QUdpSocket>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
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
    // Qt asks for the arrival interface of its UDP sockets itself; asked
    // again here, so the responder never depends on that.
    const DWORD on = 1;
    ::setsockopt(static_cast<SOCKET>(socket.socketDescriptor()), IPPROTO_IP, IP_PKTINFO,
                 reinterpret_cast<const char *>(&on), sizeof on);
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

namespace {

// The system calls back on a thread of its own; the notice is handed to the
// watch's thread. Cancelling waits for a callback under way.
class InterfaceWatch : public QObject
{
public:
    InterfaceWatch(std::function<void()> changed, QObject *parent) : QObject(parent), changed_(std::move(changed)) {}
    ~InterfaceWatch() override
    {
        if (address_)
            CancelMibChangeNotify2(address_);
        if (interface_)
            CancelMibChangeNotify2(interface_);
    }
    bool start()
    {
        return NotifyUnicastIpAddressChange(AF_INET, &InterfaceWatch::on_address, this, FALSE, &address_) == NO_ERROR
               && NotifyIpInterfaceChange(AF_INET, &InterfaceWatch::on_interface, this, FALSE, &interface_) == NO_ERROR;
    }

private:
    static void WINAPI on_address(PVOID self, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE)
    {
        static_cast<InterfaceWatch *>(self)->post();
    }
    static void WINAPI on_interface(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE)
    {
        static_cast<InterfaceWatch *>(self)->post();
    }
    void post()
    {
        QMetaObject::invokeMethod(
            this, [this] { changed_(); }, Qt::QueuedConnection);
    }

    std::function<void()> changed_;
    HANDLE address_ = nullptr;
    HANDLE interface_ = nullptr;
};

} // namespace

QObject *watch_interfaces(QObject *parent, std::function<void()> changed)
{
    auto *watch = new InterfaceWatch(std::move(changed), parent);
    if (!watch->start()) {
        delete watch;
        return nullptr;
    }
    return watch;
}

} // namespace tessarune::mdns
