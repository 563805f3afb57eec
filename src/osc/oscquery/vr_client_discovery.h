#pragma once
// Finds the VR client among the OSCQuery services on the link: browses
// _oscjson._tcp, reads each service's tree and HOST_INFO over HTTP, and takes
// the one whose tree holds a writable /chatbox/input and /avatar/parameters.
// No service name is assumed.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <set>

namespace tessarune {

class MdnsBrowser;

namespace oscquery {

struct OscTarget
{
    QString name;
    QHostAddress ip;
    quint16 port = 0;
};

// Judges one service from its tree and HOST_INFO bodies; service_address is
// where the service was found. The OSC address must be that host or a
// loopback address, so a stranger cannot point our messages at a third host.
std::optional<OscTarget> judge_vr_client(const QByteArray &tree, const QByteArray &host_info,
                                         const QHostAddress &service_address, const QString &fallback_name);

// One bounded HTTP/1.0 GET: done(status, body) once, status 0 on failure,
// timeout or a body over MAX_BODY. The request lives as a child of parent.
constexpr qint64 MAX_BODY = 1024 * 1024;
constexpr int FETCH_TIMEOUT_MS = 3000;
void http_get(QObject *parent, const QHostAddress &address, quint16 port, const QByteArray &target,
              std::function<void(int status, QByteArray body)> done);

} // namespace oscquery

class VrClientDiscovery : public QObject
{
    Q_OBJECT

public:
    // local: the address whose interface the browsing goes out on.
    explicit VrClientDiscovery(const QHostAddress &local = QHostAddress(QHostAddress::LocalHost),
                               QObject *parent = nullptr);
    ~VrClientDiscovery() override;

    // Our own service is never the VR client; its label is skipped.
    void ignore_label(const QString &label) { ignored_.insert(label); }

    bool start(QString *error);
    void stop();

signals:
    void found(const QString &name, const QHostAddress &ip, quint16 port);
    // The service found before said goodbye.
    void lost(const QString &name);

private:
    void examine(const QString &label, const QHostAddress &address, quint16 port);

    MdnsBrowser *browser_ = nullptr; // child of this
    std::set<QString> ignored_;
    std::map<QString, QString> found_; // service label -> the name reported
    quint64 generation_ = 0;           // answers of fetches begun before a stop are dropped
};

} // namespace tessarune
