#pragma once
// The link-local multicast DNS group as the responder and the browser use it:
// one socket on the shared port that takes part on every interface that is
// up, can multicast and has an IPv4 address, loopback included (the VR
// client on this PC leaves loopback out whenever a real adapter is up and
// listens there instead). Each datagram comes with the interface it arrived
// on and whether its sender is this PC, so answers go back where the
// question came from and strangers on the link can be told apart.

#include "osc/oscquery/dns_message.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <set>
#include <string>
#include <vector>

class QTimer;
class QUdpSocket;

namespace tessarune::mdns {

constexpr quint16 PORT = 5353;
inline QHostAddress group()
{
    return QHostAddress(QStringLiteral("224.0.0.251"));
}

// One datagram as it arrived.
struct Packet
{
    dns::Message message;
    QHostAddress source;
    quint16 source_port = 0;
    int interface_index = 0; // 0 when the system did not say
    bool from_this_pc = false;
};

// The full name of a service type or an instance: label "._osc._udp.local".
std::string service_name(const std::string &type);
std::string instance_name(const std::string &label, const std::string &type);

class Link : public QObject
{
    Q_OBJECT

public:
    explicit Link(QObject *parent = nullptr);
    ~Link() override;

    // Binds the shared port and joins the group on every interface that takes
    // part; false with error set when the port cannot be bound or the group
    // joined nowhere.
    [[nodiscard]] bool open(QString *error);
    void close();
    bool is_open() const { return socket_ != nullptr; }

    // Called for every datagram that parses (others are dropped unread).
    void set_handler(std::function<void(const Packet &)> handler) { handler_ = std::move(handler); }
    // Called with the interfaces joined since open, when the system says an
    // interface or an address came (Wi-Fi that connects after the start).
    void set_joined_handler(std::function<void(const std::vector<int> &)> handler)
    {
        joined_handler_ = std::move(handler);
    }

    // The interfaces joined, by index.
    const std::set<int> &interfaces() const { return joined_; }

    // Multicasts message on one interface; false when it cannot be encoded
    // or sent.
    bool send(const dns::Message &message, int interface_index);
    // On every interface taking part (interfaces that came up since are
    // joined first); the number of interfaces it went out on.
    int send_everywhere(const dns::Message &message);
    // To one peer directly.
    bool send_to(const dns::Message &message, const QHostAddress &to, quint16 port);

    // A loopback address or one of this PC's own.
    bool is_this_pc(const QHostAddress &address);

private:
    void read_pending();
    // Joins the interfaces that take part and are not joined yet; returns them.
    std::vector<int> rescan();
    void interfaces_changed();

    QUdpSocket *socket_ = nullptr; // child of this
    QObject *watch_ = nullptr;     // child of this: the system's notices of interfaces
    QTimer *settle_ = nullptr;     // a burst of notices is read once
    std::function<void(const Packet &)> handler_;
    std::function<void(const std::vector<int> &)> joined_handler_;
    std::set<int> joined_;
    bool tell_joined_ = false; // interfaces joined after open go to joined_handler_
    std::vector<QHostAddress> own_addresses_;
    QElapsedTimer since_rescan_;
};

} // namespace tessarune::mdns
