#pragma once
// Finds the instances of one DNS-SD service type on the link-local multicast
// DNS group and resolves each to an IPv4 address and port. Asks with the
// backing-off schedule multicast DNS asks for (1 s, 2 s, 4 s ... one hour) and
// otherwise listens to what responders announce. An instance lives as long as
// its PTR record: asked for again at 80, 85, 90 and 95 % of its TTL, and
// removed when that runs out unanswered (or at once on a goodbye).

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

    // Milliseconds until the next refresh query or expiry of a cached
    // instance (-1 when none), for tests.
    int next_expiry_check_in_ms() const;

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
        qint64 ttl_ms = 0;     // of the PTR record, as last heard
        qint64 expires_ms = 0; // when it runs out, in elapsed_ms()
        int refreshes_sent = 0;
    };

    void read_pending();
    void handle(const dns::Message &m);
    void send_query();
    void add_question_and_known_answers(dns::Message &q) const;
    void resolve_missing();
    void check_expiry();
    qint64 next_check_ms(const Instance &inst) const;
    void schedule_expiry_check();

    std::string type_;
    QHostAddress local_;
    std::string service_;
    QUdpSocket *socket_ = nullptr;
    QTimer *timer_ = nullptr;
    QTimer *expiry_timer_ = nullptr; // single shot, to the next refresh or expiry
    int interval_ms_ = 1000;
    std::map<std::string, Instance> instances_; // by lower-cased full name
    std::map<std::string, QHostAddress> hosts_; // by lower-cased host name
    qint64 elapsed_ms() const;
    qint64 started_ms_ = 0;
    qint64 last_refresh_ms_ = -1000;
};

} // namespace tessarune
