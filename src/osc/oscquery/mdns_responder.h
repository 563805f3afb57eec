#pragma once
// Publishes this program's DNS-SD services on the link-local multicast DNS
// group, on every interface that takes part: probes the instance name first,
// takes a fresh one on conflict, announces, answers queries and withdraws
// everything (TTL 0) when stopped. Announcements and answers carry the PTR
// records as answers and SRV, TXT and A as additional records, so a browser
// has the whole service in one packet. Each record is multicast at most once
// a second per interface (an answer asked for sooner goes out when the second
// is over); a question that asks for a unicast answer gets one when the record
// went to the group lately. Driven by incoming packets and a
// few one-shot timers during start-up; it wakes for nothing while nobody asks.

#include "osc/oscquery/dns_message.h"
#include "osc/oscquery/mdns_link.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <map>
#include <string>
#include <vector>

class QTimer;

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
    MdnsResponder(QString base_name, const QHostAddress &address, std::vector<Service> services,
                  QObject *parent = nullptr);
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

    // Answers waiting to be multicast on one interface: gathered for a
    // moment, or held until the second since the record last went out is over.
    struct Pending
    {
        std::vector<dns::Record> answers;
        std::vector<qint64> asked_ms; // per answer: when it was last asked for
        std::vector<dns::Record> additionals;
    };

    void handle(const mdns::Packet &p);
    void handle_query(const mdns::Packet &p);
    bool conflicts_with(const dns::Record &theirs) const;
    bool loses_tiebreak(const dns::Message &probe) const;
    void begin_probing(int delay_ms);
    void send_probe();
    void send_announcement();
    void send_pending_answers();
    void conflict();
    // The records of answers that may go to the group on interface now.
    std::vector<dns::Record> multicastable(const std::vector<dns::Record> &answers, int interface,
                                           qint64 spacing_ms) const;
    void note_multicast(const std::vector<dns::Record> &records, int interface);
    void defer(int interface, const std::vector<dns::Record> &answers, const std::vector<dns::Record> &additionals);
    bool unicast_allowed();

    std::string host_name() const;
    std::vector<std::string> unique_names() const;
    std::vector<dns::Record> answers_for(const dns::Question &q, std::vector<dns::Record> &additional) const;

    QString base_name_;
    QString label_;
    QHostAddress address_;
    std::vector<Service> services_;

    State state_ = State::Stopped;
    mdns::Link *link_ = nullptr;     // child of this
    QTimer *timer_ = nullptr;        // probes and announcements
    QTimer *answer_timer_ = nullptr; // batches answers to multicast queries
    int probes_sent_ = 0;
    int announcements_sent_ = 0;
    int recent_conflicts_ = 0;
    QElapsedTimer conflict_window_;
    std::map<int, Pending> pending_; // by interface index
    // When each record (by interface and its debug key) was last multicast, in ms of uptime_.
    std::map<std::pair<int, std::string>, qint64> last_multicast_;
    // Unicast answers in the current second, so a flood of questions cannot
    // turn into a flood of answers.
    qint64 unicast_second_ = -1;
    int unicast_in_second_ = 0;
    QElapsedTimer uptime_;
};

} // namespace tessarune
