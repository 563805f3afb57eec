#pragma once
// Publishes this program's DNS-SD services on the link-local multicast DNS
// group: probes the instance name first, takes a fresh one on conflict,
// announces, answers queries and withdraws everything (TTL 0) when stopped.
// Driven by incoming packets and a few one-shot timers during start-up; it
// wakes for nothing while nobody asks.

#include "osc/oscquery/dns_message.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <map>
#include <string>
#include <vector>

class QTimer;
class QUdpSocket;

namespace tessarune {

class MdnsResponder : public QObject
{
    Q_OBJECT

public:
    struct Service
    {
        std::string type; // "_oscjson._tcp"
        quint16 port = 0;
        std::vector<std::string> txt;
    };

    // Record lifetimes: names tied to the host's address live short, the rest long.
    static constexpr uint32_t HOST_TTL = 120;
    static constexpr uint32_t OTHER_TTL = 4500;

    // address: the IPv4 address the services are reached at.
    MdnsResponder(QString base_name, QHostAddress address, std::vector<Service> services, QObject *parent = nullptr);
    ~MdnsResponder() override;

    // The label tried first (else base_name + "-" + six random hex digits).
    void set_instance_label(const QString &label) { label_ = label; }

    // Binds the shared port and starts probing. False with error set when the
    // port cannot be had.
    bool start(QString *error);
    // Sends the goodbye (when announced) and closes. Any number of times.
    void stop();

    QString instance_label() const { return label_; }
    bool is_announced() const { return state_ == State::Announced; }

    // The records this responder owns, as announced (for tests and logs).
    std::vector<dns::Record> records(uint32_t ttl_scale = 1) const;

signals:
    // Probing found the name free; the services are announced under label.
    void announced(const QString &label);
    // Another host holds the name; the responder probes again with next.
    void renamed(const QString &previous, const QString &next);

private:
    enum class State { Stopped, Probing, Announced };

    void read_pending();
    void handle(const dns::Message &m, const QHostAddress &from, quint16 port);
    void handle_query(const dns::Message &m, const QHostAddress &from, quint16 port);
    bool conflicts_with(const dns::Record &theirs) const;
    bool loses_tiebreak(const dns::Message &probe) const;
    void begin_probing(int delay_ms);
    void send_probe();
    void send_announcement();
    void send_pending_answers();
    void conflict();

    std::string host_name() const;
    std::vector<std::string> unique_names() const;
    std::vector<dns::Record> answers_for(const dns::Question &q, std::vector<dns::Record> &additional) const;

    QString base_name_;
    QString label_;
    QHostAddress address_;
    std::vector<Service> services_;

    State state_ = State::Stopped;
    QUdpSocket *socket_ = nullptr;   // child of this
    QTimer *timer_ = nullptr;        // probes and announcements
    QTimer *answer_timer_ = nullptr; // batches answers to multicast queries
    int probes_sent_ = 0;
    int announcements_sent_ = 0;
    int recent_conflicts_ = 0;
    QElapsedTimer conflict_window_;
    std::vector<dns::Record> pending_answers_;
    std::vector<dns::Record> pending_additionals_;
    // When each record (by its debug key) was last multicast, in ms of uptime_.
    std::map<std::string, qint64> last_multicast_;
    QElapsedTimer uptime_;
};

} // namespace tessarune
