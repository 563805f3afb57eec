#pragma once
// The listening half of the bridge: one UDP socket served by an event loop on
// its own thread. Event-driven only, so it costs nothing while the VR client
// is silent.

#include "osc/osc_codec.h"

#include <QHostAddress>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class QUdpSocket;

namespace tessarune {

class OscDispatcher;

// Which datagram senders are heard: the VR client only.
struct SenderPolicy
{
    bool loopback_only = true;
    std::vector<QHostAddress> allowed; // when not loopback_only

    // The VR client speaks from the address it listens on: any loopback
    // sender when that is local, else exactly that host.
    static SenderPolicy for_vr_client(const QList<QHostAddress> &vr_client);

    bool accepts(const QHostAddress &from) const;
};

class OscServer : public QObject
{
    Q_OBJECT

public:
    using Sink = std::function<void(std::string address, std::vector<osc::Value> args)>;

    OscServer(std::shared_ptr<const OscDispatcher> dispatcher, SenderPolicy policy, Sink sink);
    ~OscServer() override;

    // On the server's thread: opens and binds the socket. Empty on success,
    // else the reason.
    QString bind(const QHostAddress &address, quint16 port);
    quint16 local_port() const;

    // On the server's thread: closes the socket.
    void shutdown();

private:
    void read_pending();

    std::shared_ptr<const OscDispatcher> dispatcher_;
    SenderPolicy policy_;
    Sink sink_;
    QUdpSocket *socket_ = nullptr; // child of this
    std::vector<char> buffer_;
    std::vector<osc::Message> messages_;
};

} // namespace tessarune
