#include "osc/oscquery/mdns_link.h"

#include "osc/platform/mdns_socket.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>
#include <QVariant>

#include <algorithm>

namespace tessarune::mdns {

namespace {

// A system's list of interfaces is read again at most this often when a
// datagram names one not seen before (a flood must not make it a busy loop).
constexpr qint64 RESCAN_SPACING_MS = 1000;
// An address often follows its link's coming up by a moment.
constexpr int SETTLE_MS = 300;

bool has_ipv4(const QNetworkInterface &i)
{
    const auto entries = i.addressEntries();
    return std::any_of(entries.begin(), entries.end(), [](const QNetworkAddressEntry &e) {
        return e.ip().protocol() == QAbstractSocket::IPv4Protocol;
    });
}

bool takes_part(const QNetworkInterface &i)
{
    const auto flags = i.flags();
    return (flags & QNetworkInterface::IsUp)
           && ((flags & QNetworkInterface::IsLoopBack) || (flags & QNetworkInterface::CanMulticast)) && has_ipv4(i);
}

} // namespace

std::string service_name(const std::string &type)
{
    return type + ".local";
}

std::string instance_name(const std::string &label, const std::string &type)
{
    return dns::escape_label(label) + "." + service_name(type);
}

Link::Link(QObject *parent) : QObject(parent)
{
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    connect(settle_, &QTimer::timeout, this, &Link::interfaces_changed);
}

Link::~Link() = default;

bool Link::open(QString *error)
{
    close();
    socket_ = new QUdpSocket(this);
    if (!bind_shared(*socket_, PORT, error)) {
        close();
        return false;
    }
    // Multicast DNS packets carry IP TTL 255 and are looped back, so the
    // programs on this machine hear each other on every interface.
    socket_->setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(255));
    socket_->setSocketOption(QAbstractSocket::MulticastLoopbackOption, QVariant(1));
    rescan();
    if (joined_.empty()) {
        if (error)
            *error = QStringLiteral("cannot join 224.0.0.251 on any interface: %1").arg(socket_->errorString());
        close();
        return false;
    }
    connect(socket_, &QUdpSocket::readyRead, this, &Link::read_pending);
    watch_ = watch_interfaces(this, [this] { settle_->start(SETTLE_MS); });
    tell_joined_ = true;
    return true;
}

void Link::close()
{
    tell_joined_ = false;
    delete watch_;
    watch_ = nullptr;
    settle_->stop();
    delete socket_;
    socket_ = nullptr;
    joined_.clear();
}

void Link::interfaces_changed()
{
    rescan();
}

std::vector<int> Link::rescan()
{
    since_rescan_.start();
    own_addresses_.clear();
    std::set<int> present;
    std::vector<int> added;
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &e : i.addressEntries())
            own_addresses_.push_back(e.ip());
        if (!takes_part(i))
            continue;
        present.insert(i.index());
        if (socket_ && !joined_.count(i.index()) && socket_->joinMulticastGroup(group(), i)) {
            joined_.insert(i.index());
            added.push_back(i.index());
        }
    }
    // An interface that went down or away is joined again when it comes back.
    for (auto it = joined_.begin(); it != joined_.end();) {
        if (present.count(*it)) {
            ++it;
            continue;
        }
        // Still there but down: its membership is left, so it can be joined again.
        const QNetworkInterface gone = QNetworkInterface::interfaceFromIndex(*it);
        if (socket_ && gone.isValid() && has_ipv4(gone))
            socket_->leaveMulticastGroup(group(), gone);
        it = joined_.erase(it);
    }
    // Told after whatever joined them (an announcement, a datagram) is done.
    if (!added.empty() && tell_joined_)
        QMetaObject::invokeMethod(
            this,
            [this, added] {
                if (joined_handler_)
                    joined_handler_(added);
            },
            Qt::QueuedConnection);
    return added;
}

bool Link::is_this_pc(const QHostAddress &address)
{
    if (address.isLoopback())
        return true;
    const auto own = [this, &address] {
        return std::find(own_addresses_.begin(), own_addresses_.end(), address) != own_addresses_.end();
    };
    if (own())
        return true;
    // An address taken since the last look.
    if (since_rescan_.elapsed() < RESCAN_SPACING_MS)
        return false;
    rescan();
    return own();
}

void Link::read_pending()
{
    while (socket_ && socket_->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket_->receiveDatagram(static_cast<qint64>(dns::MAX_MESSAGE));
        const QByteArray data = d.data();
        auto m = dns::parse(reinterpret_cast<const uint8_t *>(data.constData()), static_cast<std::size_t>(data.size()));
        if (!m)
            continue;
        Packet p;
        p.message = std::move(*m);
        p.source = d.senderAddress();
        p.source_port = static_cast<quint16>(d.senderPort());
        p.interface_index = static_cast<int>(d.interfaceIndex());
        if (p.interface_index && !joined_.count(p.interface_index) && since_rescan_.elapsed() >= RESCAN_SPACING_MS)
            rescan(); // an interface that came up since
        p.from_this_pc = is_this_pc(p.source);
        if (handler_)
            handler_(p); // may close the link
    }
}

bool Link::send(const dns::Message &message, int interface_index)
{
    if (!socket_)
        return false;
    const auto bytes = dns::build(message);
    if (!bytes)
        return false;
    const QNetworkInterface iface = QNetworkInterface::interfaceFromIndex(interface_index);
    if (!iface.isValid())
        return false;
    // Left to the routing table a packet would leave by one interface only,
    // and on loopback with source 0.0.0.0, which other responders drop.
    socket_->setMulticastInterface(iface);
    const QByteArray data(reinterpret_cast<const char *>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    return socket_->writeDatagram(data, group(), PORT) == data.size();
}

int Link::send_everywhere(const dns::Message &message)
{
    if (!socket_)
        return 0;
    rescan();
    int sent = 0;
    for (const int index : joined_)
        sent += send(message, index) ? 1 : 0;
    return sent;
}

bool Link::send_to(const dns::Message &message, const QHostAddress &to, quint16 port)
{
    if (!socket_)
        return false;
    const auto bytes = dns::build(message);
    if (!bytes)
        return false;
    const QByteArray data(reinterpret_cast<const char *>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    return socket_->writeDatagram(data, to, port) == data.size();
}

} // namespace tessarune::mdns
