#pragma once
// Finds the instances of one DNS-SD service type on the link-local multicast
// DNS group and resolves each to an IPv4 address and port. Asks with the
// backing-off schedule multicast DNS asks for (1 s, 2 s, 4 s ... one hour) and
// otherwise listens to what responders announce.

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <map>
#include <string>

class QTimer;
class QUdpSocket;

namespace tessarune {

namespace dns {
struct Message;
}

class MdnsBrowser : public QObject
{
    Q_OBJECT

public:
    static constexpr int MAX_INSTANCES = 64; // a hostile link cannot grow the table without end

    // local: the address whose interface the queries go out on.
    explicit MdnsBrowser(std::string service_type, QHostAddress local = QHostAddress(QHostAddress::LocalHost),
                         QObject *parent = nullptr);
    ~MdnsBrowser() override;

    bool start(QString *error);
    void stop();

    // Milliseconds until the next scheduled query (-1 when none), for tests.
    int next_query_in_ms() const;

signals:
    // An instance (its label, unescaped) is reachable at address:port; again
    // whenever either changes.
    void resolved(const QString &label, const QHostAddress &address, quint16 port);
    // The instance said goodbye.
    void removed(const QString &label);

private:
    struct Instance
    {
        QString label;
        std::string host;
        quint16 port = 0;
        bool have_srv = false;
        QHostAddress reported;
        quint16 reported_port = 0;
        qint64 last_asked_ms = -1000000;
    };

    void read_pending();
    void handle(const dns::Message &m);
    void send_query();
    void resolve_missing();

    std::string type_;
    QHostAddress local_;
    std::string service_;
    QUdpSocket *socket_ = nullptr;
    QTimer *timer_ = nullptr;
    int interval_ms_ = 1000;
    std::map<std::string, Instance> instances_; // by lower-cased full name
    std::map<std::string, QHostAddress> hosts_; // by lower-cased host name
    qint64 elapsed_ms() const;
    qint64 started_ms_ = 0;
};

} // namespace tessarune
