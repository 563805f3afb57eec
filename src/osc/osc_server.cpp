#include "osc/osc_server.h"

#include "osc/osc_dispatcher.h"

#include <QUdpSocket>
#include <QVariant>

namespace tessarune {
namespace {

// Large enough that a burst of a few thousand small messages waits in the
// kernel instead of being dropped while a handler is busy. The kernel may cap it.
constexpr int RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;
constexpr std::size_t MAX_DATAGRAM = 65536;
// Datagrams handled per wake-up. Under a flood the loop must hand the thread
// back to its event loop now and then, or the shutdown that stop() queues
// would wait behind the flood for as long as it lasts.
constexpr int MAX_BATCH = 256;

} // namespace

SenderPolicy SenderPolicy::for_vr_client(const QList<QHostAddress> &vr_client)
{
    SenderPolicy policy;
    policy.loopback_only = std::all_of(vr_client.begin(), vr_client.end(), [](const QHostAddress &a) { return a.isLoopback(); });
    if (!policy.loopback_only)
        policy.allowed.assign(vr_client.begin(), vr_client.end());
    return policy;
}

bool SenderPolicy::accepts(const QHostAddress &from) const
{
    if (loopback_only)
        return from.isLoopback();
    bool ok = false;
    const quint32 v4 = from.toIPv4Address(&ok); // IPv4-mapped IPv6 senders too
    for (const QHostAddress &address : allowed) {
        if (address.isEqual(from, QHostAddress::TolerantConversion))
            return true;
        if (ok && address.protocol() == QAbstractSocket::IPv4Protocol && address.toIPv4Address() == v4)
            return true;
    }
    return false;
}

OscServer::OscServer(std::shared_ptr<const OscDispatcher> dispatcher, SenderPolicy policy, Sink sink)
    : dispatcher_(std::move(dispatcher)), policy_(std::move(policy)), sink_(std::move(sink))
{
}

OscServer::~OscServer() = default;

QString OscServer::bind(const QHostAddress &address, quint16 port)
{
    socket_ = new QUdpSocket(this);
    // Another program on the port must make the start fail, not share the port.
    if (!socket_->bind(address, port, QAbstractSocket::DontShareAddress)) {
        const QString why = QStringLiteral("cannot listen on %1:%2: %3")
                                .arg(address.toString())
                                .arg(port)
                                .arg(socket_->errorString());
        delete socket_;
        socket_ = nullptr;
        return why;
    }
    socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(RECEIVE_BUFFER_BYTES));
    buffer_.resize(MAX_DATAGRAM);
    connect(socket_, &QUdpSocket::readyRead, this, &OscServer::read_pending);
    return {};
}

quint16 OscServer::local_port() const
{
    return socket_ ? socket_->localPort() : 0;
}

void OscServer::shutdown()
{
    delete socket_;
    socket_ = nullptr;
}

void OscServer::read_pending()
{
    // Whatever is left re-arms readyRead: the read notifier is level-triggered.
    for (int n = 0; n < MAX_BATCH && socket_ && socket_->hasPendingDatagrams(); ++n) {
        QHostAddress from;
        const qint64 size = socket_->readDatagram(buffer_.data(), static_cast<qint64>(buffer_.size()), &from);
        if (size < 0)
            break;
        if (!policy_.accepts(from))
            continue;
        messages_.clear();
        if (!osc::decode_packet(reinterpret_cast<const uint8_t *>(buffer_.data()), static_cast<std::size_t>(size),
                                messages_))
            continue; // malformed: dropped without a word, so a flood cannot fill the log
        for (osc::Message &message : messages_) {
            for (std::string &address : dispatcher_->match(message.address))
                sink_(std::move(address), message.args);
        }
    }
}

} // namespace tessarune
