#pragma once
// Finds the VR client among the OSCQuery services on the link: browses
// _oscjson._tcp, reads each service's tree and HOST_INFO over HTTP, and takes
// the one whose tree holds a writable /chatbox/input and /avatar/parameters.
// No service name is assumed. While the listener is a loopback address only
// a service this PC advertised, with a loopback OSC address, is taken: a host
// on the link never receives the chat-box announcement or the resets.
//
// A service not (yet) taken is examined again on each later announcement or
// answer, and on a back-off of 1, 2, 4 ... 60 s for its first ten minutes
// (a VR client still loading its avatar lists no parameters yet). At most
// MAX_FETCHES examinations run at once, one per service; the rest wait their
// turn. A VR client that comes and goes is reported gone at most once a minute.
//
// The tree of the VR client found is handed on as read (tree_read), and read
// again on request (refresh_tree), so that its avatar's parameters can be
// shown while someone looks at them.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

class QTimer;

namespace tessarune {

class MdnsBrowser;

namespace oscquery {

struct OscTarget
{
    QString name;
    QHostAddress ip;
    quint16 port = 0;

    bool operator==(const OscTarget &) const = default;
};

// Judges one service from its tree and HOST_INFO bodies; service_address is
// where the service was found. The OSC address must be that host or a
// loopback address, so a stranger cannot point our messages at a third host;
// with loopback_only, a loopback address. The name is made printable.
std::optional<OscTarget> judge_vr_client(const QByteArray &tree, const QByteArray &host_info,
                                         const QHostAddress &service_address, const QString &fallback_name,
                                         bool loopback_only = false);

// A text from the network as a log line may hold it: control characters and
// line or paragraph separators written as \xNN or \uNNNN.
QString escaped_for_log(const QString &text);
// The same, of the first max code points (with an ellipsis when cut).
constexpr qsizetype MAX_NETWORK_NAME = 64;
QString printable_name(const QString &text, qsizetype max = MAX_NETWORK_NAME);

// One bounded HTTP/1.0 GET: done(status, body) once, status 0 on failure,
// timeout or a body over MAX_BODY. The request lives as a child of parent.
constexpr qint64 MAX_BODY = qint64{1024} * 1024;
constexpr int FETCH_TIMEOUT_MS = 3000;
void http_get(QObject *parent, const QHostAddress &address, quint16 port, const QByteArray &target,
              const std::function<void(int status, QByteArray body)> &done);

} // namespace oscquery

class VrClientDiscovery : public QObject
{
    Q_OBJECT

public:
    static constexpr int MAX_FETCHES = 4;
    static constexpr int MAX_BACKOFF_MS = 60 * 1000;
    static constexpr int RETRY_WINDOW_MS = 10 * 60 * 1000;
    static constexpr int GONE_DAMPING_MS = 60 * 1000;

    // listener: the address the OSC listener is on; a loopback one takes
    // only this PC's VR client.
    explicit VrClientDiscovery(const QHostAddress &listener = QHostAddress(QHostAddress::LocalHost),
                               QObject *parent = nullptr);
    ~VrClientDiscovery() override;

    // Our own service is never the VR client; its label is skipped.
    void ignore_label(const QString &label) { ignored_.insert(label); }

    bool start(QString *error);
    void stop();

    // Reads the tree of the VR client found last again (tree_read). A request
    // while a read is under way is not dropped: one more read follows it.
    // Reads begin at most once per TREE_INTERVAL_MS (requests come from the
    // network), and one that fails is tried again TREE_RETRIES times,
    // TREE_RETRY_MS apart. Nothing when no VR client is found yet: its tree
    // comes with the find.
    static constexpr int TREE_RETRIES = 3;
    static constexpr int TREE_RETRY_MS = 1000;
    static constexpr int TREE_INTERVAL_MS = 1000;
    void refresh_tree();

signals:
    void found(const QString &name, const QHostAddress &ip, quint16 port);
    // The service found before said goodbye.
    void lost(const QString &name);
    // The VR client's tree as its service sent it (at most oscquery::MAX_BODY
    // bytes), when it was found and at each refresh_tree().
    void tree_read(const QByteArray &tree);

private:
    struct Service
    {
        QHostAddress address;
        quint16 port = 0;
        qint64 first_seen_ms = 0;
        qint64 next_try_ms = 0;
        int attempts = 0; // examinations that did not find the VR client
        bool queued = false;
        bool in_flight = false;
        quint64 fetch = 0; // the examination in flight
        std::optional<oscquery::OscTarget> target;
    };

    void on_resolved(const QString &label, const QHostAddress &address, quint16 port, bool on_this_pc);
    void on_removed(const QString &label);
    void consider(const QString &label);
    void pump();
    void examined(const QString &label, quint64 fetch, const QHostAddress &address, quint16 port,
                  std::optional<oscquery::OscTarget> target, const QByteArray &tree = {});
    void fetch_tree_soon();
    void fetch_tree();
    void tree_fetched(const QString &label, const QHostAddress &address, quint16 port, int status,
                      const QByteArray &tree);
    void schedule_retry();
    void retry_due();
    void report_found(const QString &label, const oscquery::OscTarget &target);
    void report_lost(const QString &label, const oscquery::OscTarget &target);
    void release_held();
    qint64 now_ms() const { return clock_.elapsed(); }

    bool loopback_only_;
    MdnsBrowser *browser_ = nullptr; // child of this
    QTimer *retry_timer_ = nullptr;  // to the next back-off step due
    QTimer *held_timer_ = nullptr;   // to the next gone report held back
    QTimer *tree_timer_ = nullptr;   // to the next try of a tree read that failed
    std::set<QString> ignored_;
    std::map<QString, Service> services_; // by service label
    std::deque<QString> queue_;
    int in_flight_ = 0;
    quint64 last_fetch_ = 0;
    // Gone reports held back (the label's previous one was under a minute
    // ago), and when each label's last one went out.
    struct Held
    {
        oscquery::OscTarget target;
        qint64 due_ms = 0;
    };
    std::map<QString, Held> held_;
    std::map<QString, qint64> last_gone_ms_;
    quint64 generation_ = 0; // answers of fetches begun before a stop are dropped
    // The VR client reported last, and its tree read on request.
    QString vr_label_;
    bool tree_in_flight_ = false;
    bool tree_again_ = false;
    int tree_tries_left_ = 0;
    qint64 last_tree_fetch_ms_ = -1;
    QElapsedTimer clock_;
};

} // namespace tessarune
