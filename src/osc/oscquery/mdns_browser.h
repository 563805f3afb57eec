#pragma once
// Finds the instances of one DNS-SD service type on the link-local multicast
// DNS group (every interface that takes part) and resolves each to an IPv4
// address and port. Asks with the backing-off schedule multicast DNS asks for
// (1 s, 2 s, 4 s ... one hour) and otherwise listens to what responders
// announce. An instance lives as long as its PTR record (at most 75 minutes,
// whatever a responder says): asked for again at 80, 85, 90 and 95 % of its
// TTL, and removed when that runs out unanswered, or a second after a goodbye
// (a service that comes back within it never left). The table is bounded; a
// full one makes room by dropping unresolved and long-unheard instances
// first, and one from another host never pushes out one on this PC.

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <map>
#include <string>
#include <vector>

class QTimer;

namespace tessarune {

namespace dns {
struct Message;
}
namespace mdns {
class Link;
struct Packet;
} // namespace mdns

class MdnsBrowser : public QObject
{
    Q_OBJECT

public:
    static constexpr int MAX_INSTANCES = 64; // a hostile link cannot grow the table without end
    static constexpr int MAX_HOSTS = 128;
    // No record is kept longer than this, whatever its TTL says.
    static constexpr uint32_t MAX_TTL = 75 * 60;
    // A goodbye takes effect this much later.
    static constexpr int GOODBYE_DELAY_MS = 1000;

    explicit MdnsBrowser(std::string service_type, QObject *parent = nullptr);
    ~MdnsBrowser() override;

    bool start(QString *error);
    void stop();

    // Milliseconds until the next refresh query or expiry of a cached
    // instance (-1 when none), for tests.
    int next_expiry_check_in_ms() const;

signals:
    // An instance (its label, unescaped) is reachable at address:port; again
    // whenever either changes. on_this_pc: its SRV and A records came from
    // this PC (a loopback address or one of its own).
    void resolved(const QString &label, const QHostAddress &address, quint16 port, bool on_this_pc);
    // A response spoke of a resolved instance again and changed nothing.
    void heard(const QString &label);
    // The instance said goodbye (or ran out unanswered).
    void removed(const QString &label);

private:
    struct Instance
    {
        QString label;
        std::string host;
        quint16 port = 0;
        bool have_srv = false;
        bool srv_from_this_pc = false;
        QHostAddress reported;
        quint16 reported_port = 0;
        bool reported_this_pc = false;
        bool reported_once = false;
        qint64 last_asked_ms = -1000000;
        qint64 ttl_ms = 0;         // of the PTR record, as last heard
        qint64 expires_ms = 0;     // when it runs out, in elapsed_ms()
        qint64 heard_ms = 0;       // when a response last named it
        bool from_this_pc = false; // its PTR record came from this PC
        bool leaving = false;      // said goodbye; expires_ms is the end of the delay
        int refreshes_sent = 0;
    };
    struct Host
    {
        QHostAddress address;
        qint64 expires_ms = 0;
        qint64 heard_ms = 0;
        bool from_this_pc = false;
    };

    void handle(const mdns::Packet &p);
    bool make_room(bool for_this_pc);
    void store_host(const std::string &key, const Host &host);
    const Host *host_of(const Instance &inst) const;
    void send_query();
    void add_question_and_known_answers(dns::Message &q) const;
    void resolve_missing();
    void check_expiry();
    qint64 next_check_ms(const Instance &inst) const;
    void schedule_expiry_check();

    std::string type_;
    std::string service_;
    mdns::Link *link_ = nullptr; // child of this while started
    QTimer *timer_ = nullptr;
    QTimer *expiry_timer_ = nullptr; // single shot, to the next refresh or expiry
    int interval_ms_ = 1000;
    std::map<std::string, Instance> instances_; // by lower-cased full name
    std::map<std::string, Host> hosts_;         // by lower-cased host name
    std::vector<QString> evicted_;              // made room for, to be reported as removed
    qint64 elapsed_ms() const;
    qint64 started_ms_ = 0;
    qint64 last_refresh_ms_ = -1000;
};

} // namespace tessarune
