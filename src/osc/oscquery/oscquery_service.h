#pragma once
// Everything OSCQuery needs around one OSC listener, in one object the
// listener's owner starts and stops: the HTTP tree of the mapped links, the
// two DNS-SD services that advertise it, and the search for the VR client.
// Event-driven throughout; idle, it sleeps.

#include "config/settings.h"
#include "osc/oscquery/vr_client_discovery.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

namespace tessarune {

class MdnsResponder;
class OscQueryServer;

class OscQueryService : public QObject
{
    Q_OBJECT

public:
    explicit OscQueryService(QObject *parent = nullptr);
    ~OscQueryService() override;

    // Serves the tree of the links on a free TCP port of address and
    // advertises it with the OSC port. An IPv6 listener is served and
    // advertised at 127.0.0.1 when it is "::" and takes IPv4 too, else it
    // cannot be advertised. False with error set when either cannot be had;
    // nothing is left running then. first_label: the instance
    // name tried first (else "Tessarune-" and six random hex digits).
    bool advertise(const QHostAddress &address, quint16 osc_port, const QList<Link> &links, QString *error,
                   const QString &first_label = {});
    // The links changed: the tree follows (the advertisement does not change).
    void update_links(const QList<Link> &links);
    // Withdraws the services (goodbye) and closes the HTTP server.
    void stop_advertising();
    // The instance name being probed or announced ("" when not advertising).
    QString instance_name() const;
    quint16 http_port() const;

    // Looks for the VR client of a listener on local (a loopback one takes
    // only this PC's).
    bool discover(const QHostAddress &local, QString *error);
    void stop_discovery();
    // Reads the found VR client's tree again (VrClientDiscovery::refresh_tree).
    void refresh_tree();

signals:
    void announced(const QString &instance);
    void renamed(const QString &previous, const QString &next);
    void vr_client_found(const QString &name, const QHostAddress &ip, quint16 port);
    void vr_client_lost(const QString &name);
    void vr_client_tree(const QByteArray &tree);

private:
    void publish_host_info();

    OscQueryServer *http_ = nullptr;         // child of this
    MdnsResponder *responder_ = nullptr;     // child of this while advertising
    VrClientDiscovery *discovery_ = nullptr; // child of this while discovering
    QHostAddress address_;
    quint16 osc_port_ = 0;
};

// The log lines that go with it.
// "OSC listen <ip>:<port> (port <taken> is taken; advertised through OSCQuery as <instance>) / send <ip>:<port>"
QString oscquery_listen_line(const QString &listen_ip, quint16 listen_port, quint16 taken_port, const QString &instance,
                             const QString &send_ip, quint16 send_port);
// "VR client found: <name> at <ip>:<port>", the name's control characters escaped.
QString vr_client_found_line(const QString &name, const QHostAddress &ip, quint16 port);

} // namespace tessarune
