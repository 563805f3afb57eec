/*
 * Ties the HTTP tree, the mDNS advertisement and the VR client search to one OSC listener.
 * advertise() opens the HTTP server first, because the port the system picks for it goes into the
 * advertised service; the responder's instance name then goes back into the host info. The same
 * name is given to the search as one to ignore, so that it does not examine this program's own
 * service. Advertising and searching start and stop independently, and whichever starts second
 * picks up the name.
 */
#include "osc/oscquery/oscquery_service.h"

#include "osc/oscquery/mdns_responder.h"
#include "osc/oscquery/oscquery_server.h"

#include <QUdpSocket>

namespace tessarune {

namespace {

// Whether the listener on [::]:port takes IPv4 as well (a dual-stack socket
// holds 127.0.0.1:port then; an IPv6-only one leaves it free).
bool takes_ipv4_too(quint16 port)
{
    QUdpSocket probe;
    return !probe.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress)
           && probe.error() == QAbstractSocket::AddressInUseError;
}

} // namespace

OscQueryService::OscQueryService(QObject *parent) : QObject(parent)
{
    // Lives as long as the service, so links can be updated and the port asked for while nothing
    // is advertised.
    http_ = new OscQueryServer(this);
}

OscQueryService::~OscQueryService()
{
    // The responder's stop() has to run before it is deleted, which plain child deletion would not
    // do.
    stop_advertising();
    stop_discovery();
}

bool OscQueryService::advertise(const QHostAddress &address, quint16 osc_port, const QList<Link> &links, QString *error,
                                const QString &first_label)
{
    stop_advertising();
    // The VR client looks for services over IPv4 only: an IPv6 listener is
    // advertised (and its tree served) at 127.0.0.1 when it takes IPv4 too,
    // else not at all.
    QHostAddress reached = address;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        // A specific IPv6 address, ::1 included, is refused without probing; only "::" gets as far
        // as the port test.
        if (address != QHostAddress(QHostAddress::AnyIPv6) || !takes_ipv4_too(osc_port)) {
            if (error)
                *error = QStringLiteral("the VR client finds OSCQuery services over IPv4 only, and a listener on %1 "
                                        "takes no IPv4; listen on 127.0.0.1 instead")
                             .arg(address.toString());
            return false;
        }
        reached = QHostAddress(QHostAddress::LocalHost);
    }
    if (!http_->listen(reached, 0, error))
        return false;
    address_ = reached;
    osc_port_ = osc_port;
    update_links(links);
    responder_ = new MdnsResponder(
        QStringLiteral("Tessarune"), reached,
        {{"_oscjson._tcp", http_->port(), {"txtvers=1"}}, {"_osc._udp", osc_port, {"txtvers=1"}}}, this);
    // Set before publish_host_info() and start(), which both work with the label.
    if (!first_label.isEmpty())
        responder_->set_instance_label(first_label);
    connect(responder_, &MdnsResponder::announced, this, [this](const QString &label) {
        publish_host_info();
        emit announced(label);
    });
    // The host info is replaced before the signal goes out, so a receiver that reads it already
    // gets the new name.
    connect(responder_, &MdnsResponder::renamed, this, [this](const QString &previous, const QString &next) {
        publish_host_info();
        emit renamed(previous, next);
    });
    // Needs address_, osc_port_ and responder_ set. Done before start(), so the first client to
    // hear of the service finds the host info filled in.
    publish_host_info();
    if (!responder_->start(error)) {
        // Also closes the HTTP server opened above, so a failure leaves neither half running.
        stop_advertising();
        return false;
    }
    if (discovery_)
        discovery_->ignore_label(responder_->instance_label());
    return true;
}

void OscQueryService::update_links(const QList<Link> &links)
{
    http_->set_tree(oscquery::build_tree(OscQueryServer::parameters_from_links(links)));
}

void OscQueryService::stop_advertising()
{
    if (responder_) {
        responder_->stop();
        delete responder_;
        responder_ = nullptr;
    }
    http_->close();
}

QString OscQueryService::instance_name() const
{
    return responder_ ? responder_->instance_label() : QString();
}

quint16 OscQueryService::http_port() const
{
    return http_->port();
}

void OscQueryService::publish_host_info()
{
    if (!responder_)
        return;
    http_->set_host_info({responder_->instance_label().toStdString(), address_.toString().toStdString(), osc_port_});
    if (discovery_)
        discovery_->ignore_label(responder_->instance_label());
}

bool OscQueryService::discover(const QHostAddress &local, QString *error)
{
    stop_discovery();
    // A wildcard IPv6 listener is advertised at 127.0.0.1, so it takes this PC's VR client alone as well.
    discovery_ = new VrClientDiscovery(
        local == QHostAddress(QHostAddress::AnyIPv6) ? QHostAddress(QHostAddress::LocalHost) : local, this);
    // Before start(), so the own service is already ignored when the first answers come in.
    if (responder_)
        discovery_->ignore_label(responder_->instance_label());
    connect(discovery_, &VrClientDiscovery::found, this, &OscQueryService::vr_client_found);
    connect(discovery_, &VrClientDiscovery::lost, this, &OscQueryService::vr_client_lost);
    connect(discovery_, &VrClientDiscovery::tree_read, this, &OscQueryService::vr_client_tree);
    if (!discovery_->start(error)) {
        stop_discovery();
        return false;
    }
    return true;
}

void OscQueryService::stop_discovery()
{
    // Deletes the search at once, with its timers and fetches; deleting null does nothing, so a
    // second call is harmless.
    delete discovery_;
    discovery_ = nullptr;
}

void OscQueryService::refresh_tree()
{
    if (discovery_)
        discovery_->refresh_tree();
}

QString oscquery_listen_line(const QString &listen_ip, quint16 listen_port, quint16 taken_port, const QString &instance,
                             const QString &send_ip, quint16 send_port)
{
    return QStringLiteral("OSC listen %1:%2 (port %3 is taken; advertised through OSCQuery as %4) / send %5:%6")
        .arg(listen_ip)
        .arg(listen_port)
        .arg(taken_port)
        .arg(instance, send_ip)
        .arg(send_port);
}

QString vr_client_found_line(const QString &name, const QHostAddress &ip, quint16 port)
{
    // A name that was escaped before passes unchanged, since the escapes themselves hold only
    // printable characters.
    return QStringLiteral("VR client found: %1 at %2:%3").arg(oscquery::escaped_for_log(name), ip.toString()).arg(port);
}

} // namespace tessarune
