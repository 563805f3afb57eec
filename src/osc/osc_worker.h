#pragma once
// The OSC bridge to the VR client: a listener thread filters the stream of
// avatar-parameter changes and hands each mapped trigger to the GUI thread,
// which copies the linked text, logs it, announces it in the chat box when
// asked to, and sets the parameter back to false, in that order.

#include "config/settings.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tessarune {

class OscDispatcher;
class OscQueryService;
class OscSender;
class OscServer;
class VrClientDiscovery;

class OscWorker : public QObject
{
    Q_OBJECT

public:
    // Returns the record in force at the moment of the call; called from the
    // GUI thread and from the listener thread.
    using ConfigGetter = std::function<std::shared_ptr<const Settings>()>;
    // Puts a trigger's text where the user pastes it; called on the GUI
    // thread before the trigger is logged and announced. False, with the
    // reason in *error, when the text is not there. The tray passes the
    // clipboard, so this layer needs no GUI library.
    using TextCopier = std::function<bool(const QString &text, QString *error)>;

    // A host name that has not answered by then makes the start fail.
    static constexpr int LOOKUP_TIMEOUT_MS = 5000;
    // Triggers handled per turn of the GUI thread's event loop, so that a
    // click or a quit request never waits behind a long queue.
    static constexpr int TRIGGERS_PER_TURN = 32;

    OscWorker(ConfigGetter config_getter, TextCopier copy_text, QObject *parent = nullptr);
    ~OscWorker() override;

    // Stops, then starts afresh from the current record. Numeric addresses
    // start at once; a host name is looked up without blocking and the start
    // goes on when it answers (is_starting() meanwhile). False (and one ERROR
    // line) when the start has already failed; what was made before stays.
    bool start();

    // Ends the listener, drops what it queued and what is being looked up,
    // and drops sender, table and listener. Any number of times, in any state.
    void stop();

    // True while a host name of the record is being looked up.
    bool is_starting() const { return lookup_ != nullptr; }

    // The step a trigger and the tray's quick copy share, on the GUI thread:
    // text goes where the user pastes it, copied_line to the log, then the
    // text is announced in the chat box when the record asks for that and
    // there is a sender. A copy that did not reach the clipboard is logged
    // as "Copy failed" and neither logged as copied nor announced; error
    // then says why, as it does when the announcement could not be sent
    // (the text is copied all the same).
    enum class CopyOutcome { Copied, CopyFailed, AnnounceFailed };
    CopyOutcome copy_and_announce(const QString &text, const QString &copied_line, QString *error);

    // The sender towards the VR client, or null. Safe from any thread; the
    // returned sender stays valid for as long as the caller holds it.
    std::shared_ptr<OscSender> client() const;

    bool is_listening() const { return server_ != nullptr; }
    // The bound listening port (0 when not listening).
    quint16 listening_port() const { return listening_port_; }
    std::shared_ptr<const OscDispatcher> dispatcher() const { return dispatcher_; }

    // When the listener runs on a free port advertised through OSCQuery: the
    // instance name ("" otherwise), and the configured port that was taken
    // (0 when it was not tried, as in "always").
    QString oscquery_instance() const;
    quint16 oscquery_taken_port() const { return oscquery_ ? taken_port_ : 0; }

    // Triggers dropped so far, over every start (queue full or past the bound
    // of one datagram).
    quint64 dropped_triggers() const;

    // Learning a param from a press in VR: the next Bool parameter that turns
    // true on the stream within timeout_ms, mapped or not, is handed over once
    // (param_learned), else learning_timed_out. A mapped one is copied as usual.
    static constexpr int LEARN_TIMEOUT_MS = 30000;
    static constexpr int AVATAR_CHANGE_INTERVAL_MS = 1000;
    void start_learning(int timeout_ms = LEARN_TIMEOUT_MS);
    void stop_learning();
    bool is_learning() const { return learning_; }
    // How long the learning under way waits in all (0 when none is).
    int learning_timeout_ms() const { return learning_ ? learn_timer_.interval() : 0; }
    // While on, each Bool parameter seen on the stream is handed over once
    // (param_seen), and /avatar/change is logged and signalled (avatar_changed),
    // at most once per AVATAR_CHANGE_INTERVAL_MS (a later one in that time is
    // handled when it is over).
    // The VR client's OSCQuery tree is read as well (avatar_params_read): when
    // it is found, when observing is turned on and after each /avatar/change.
    // A listener advertised through OSCQuery has its search for the VR client
    // already; any other (on the configured port, or none) gets one of its own
    // for as long as observing is on, so nothing of it runs at other times.
    void set_observing(bool on);
    bool is_observing() const { return observing_; }

signals:
    // A start that had to wait for a host name has ended, either way.
    void start_finished(bool listening);
    void param_learned(const QString &name);
    void learning_timed_out();
    void param_seen(const QString &name);
    void avatar_changed();
    // The current avatar's Bool params from the VR client's tree; nullopt
    // when its tree lists no /avatar/parameters or the VR client left.
    void avatar_params_read(const std::optional<QStringList> &params);

private:
    struct Start;
    struct Lookup;

    void resolve_then(const QString &host, void (OscWorker::*next)(const QList<QHostAddress> &));
    void with_client(const QList<QHostAddress> &vr_client);
    void with_listener(const QList<QHostAddress> &listen);
    void lookup_answered(const QList<QHostAddress> &found, const QString &error);
    void lookup_timed_out();
    void failed(const QString &why);

    bool advertise(const QHostAddress &listen, quint16 osc_port, QString *error);
    void use_vr_client(const QString &name, const QHostAddress &ip, quint16 port);
    void set_client(std::shared_ptr<OscSender> client);

    void take_triggers();
    void handle_trigger(const QString &name);
    void report_dropped();
    void param_watched(int what, const QString &name);
    void avatar_change();
    void follow_tree_search();
    void refresh_avatar_tree();
    void avatar_tree_read(const QByteArray &tree);

    ConfigGetter config_getter_;
    TextCopier copy_text_;

    mutable std::mutex client_mutex_;
    std::shared_ptr<OscSender> client_; // guarded by client_mutex_

    std::shared_ptr<const OscDispatcher> dispatcher_;
    std::unique_ptr<OscServer> server_;
    quint16 listening_port_ = 0;

    // OSCQuery, while the listener runs on a port of its own choice.
    OscQueryService *oscquery_ = nullptr; // child of this
    quint16 taken_port_ = 0;
    quint16 last_free_port_ = 0; // tried first at the next start, so peers keep it
    QString last_instance_;      // likewise the instance name
    QHostAddress vr_in_address_; // the configured send endpoint, for when the found one leaves
    quint16 vr_in_port_ = 0;
    QString found_name_; // the VR client found through OSCQuery, if any

    std::unique_ptr<Start> start_;   // the start under way
    std::unique_ptr<Lookup> lookup_; // its host name lookup, if any
    bool start_failed_ = false;

    quint64 dropped_before_ = 0;   // by listeners already stopped
    quint64 dropped_reported_ = 0; // already in a WARNING line
    QTimer drop_report_;

    bool learning_ = false;
    bool observing_ = false;
    QTimer learn_timer_;
    QTimer avatar_change_timer_;               // to a change held back
    QElapsedTimer avatar_changed_;             // since the last change handled (invalid: none yet)
    QHostAddress listen_address_;              // of the last listener started
    VrClientDiscovery *tree_search_ = nullptr; // child of this, while observing without OSCQuery
    QHostAddress tree_search_local_;           // the listener address it was made for
};

} // namespace tessarune
