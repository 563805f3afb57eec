#include "osc/osc_worker.h"

#include "base/log.h"
#include "base/queued_call.h"
#include "config/oscquery_mode.h"
#include "base/text.h"
#include "osc/platform/host_lookup.h"
#include "osc/osc_dispatcher.h"
#include "osc/osc_sender.h"
#include "osc/osc_server.h"
#include "osc/oscquery/avatar_tree.h"
#include "osc/oscquery/oscquery_service.h"
#include "osc/oscquery/vr_client_discovery.h"

#include <algorithm>

namespace tessarune {
namespace {

// A numeric address, or nothing when host is a name to look up.
std::optional<QHostAddress> numeric(const QString &host)
{
    QHostAddress address;
    if (address.setAddress(host))
        return address;
    return std::nullopt;
}

// IPv4 first: the VR client and most LANs speak it.
QList<QHostAddress> ipv4_first(QList<QHostAddress> found)
{
    std::stable_partition(found.begin(), found.end(),
                          [](const QHostAddress &a) { return a.protocol() == QAbstractSocket::IPv4Protocol; });
    return found;
}

// A param that cannot be written as an OSC string (a NUL would cut the reset's
// address short and reset another parameter) or that holds any other control
// character never maps.
bool has_control_character(const QString &param)
{
    return std::any_of(param.begin(), param.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7F && u <= 0x9F);
    });
}

QString param_name(const QString &address)
{
    // Everything after the prefix is the name, slashes included ("FT/v2/EyeLeftX").
    const QLatin1String prefix(PARAM_PREFIX);
    if (address.startsWith(prefix))
        return address.mid(prefix.size());
    return address.mid(address.lastIndexOf(QLatin1Char('/')) + 1);
}

QString param_name(const std::string &address)
{
    return param_name(QString::fromStdString(address));
}

// Why an address cannot be the VR client's, or empty when it can be.
QString not_a_vr_client(const QHostAddress &address)
{
    if (address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6 || address == QHostAddress::Any)
        return QStringLiteral("\"vrc_in_ip\" %1 means any address, not one: set the address of the PC the VR client "
                              "runs on (127.0.0.1 when it is this PC)")
            .arg(address.toString());
    if (address == QHostAddress::Broadcast)
        return QStringLiteral("\"vrc_in_ip\" %1 is the broadcast address, which no VR client sends from: set the "
                              "address of the PC the VR client runs on (127.0.0.1 when it is this PC)")
            .arg(address.toString());
    return {};
}

} // namespace

// What a start carries from one step to the next while it waits for a host name.
struct OscWorker::Start
{
    std::shared_ptr<const Settings> settings;
    QList<QHostAddress> vr_client;
    bool waited = false; // some step waited for a lookup
};

struct OscWorker::Lookup
{
    QString host;
    void (OscWorker::*next)(const QList<QHostAddress> &) = nullptr;
    QTimer timeout;
    std::unique_ptr<HostLookup> lookup;
};

OscWorker::OscWorker(ConfigGetter config_getter, TextCopier copy_text, QObject *parent)
    : QObject(parent)
    , config_getter_(std::move(config_getter))
    , copy_text_(std::move(copy_text))
{
    // Drops come in bursts: one line per burst, with the count.
    drop_report_.setSingleShot(true);
    drop_report_.setInterval(1000);
    connect(&drop_report_, &QTimer::timeout, this, [this] {
        const quint64 total = dropped_triggers();
        if (total > dropped_reported_)
            log_warning(QStringLiteral("OSC triggers dropped: %1 (more arrived at once than can be handled)")
                            .arg(total - dropped_reported_),
                        {});
        dropped_reported_ = total;
    });
    avatar_change_timer_.setSingleShot(true);
    connect(&avatar_change_timer_, &QTimer::timeout, this, &OscWorker::avatar_change);
    learn_timer_.setSingleShot(true);
    connect(&learn_timer_, &QTimer::timeout, this, [this] {
        stop_learning();
        emit learning_timed_out();
    });
}

OscWorker::~OscWorker()
{
    stop();
}

std::shared_ptr<OscSender> OscWorker::client() const
{
    const std::lock_guard lock(client_mutex_);
    return client_;
}

quint64 OscWorker::dropped_triggers() const
{
    return dropped_before_ + (server_ ? server_->dropped() : 0);
}

bool OscWorker::start()
{
    stop();
    start_failed_ = false;
    auto start = std::make_unique<Start>();
    start->settings = config_getter_();
    if (!start->settings) {
        failed(QStringLiteral("no configuration record"));
        return false;
    }
    if (const QString &problem = start->settings->send.problem; !problem.isEmpty()) {
        failed(problem);
        return false;
    }
    start_ = std::move(start);
    resolve_then(start_->settings->send.host, &OscWorker::with_client);
    return !start_failed_;
}

void OscWorker::resolve_then(const QString &host, void (OscWorker::*next)(const QList<QHostAddress> &))
{
    if (const auto address = numeric(host)) {
        (this->*next)({*address});
        return;
    }
    // A silent name server must never freeze the tray. The answer is used
    // only if it is still the one awaited.
    start_->waited = true;
    lookup_ = std::make_unique<Lookup>();
    lookup_->host = host;
    lookup_->next = next;
    lookup_->timeout.setSingleShot(true);
    connect(&lookup_->timeout, &QTimer::timeout, this, &OscWorker::lookup_timed_out);
    lookup_->timeout.start(LOOKUP_TIMEOUT_MS);
    lookup_->lookup = std::make_unique<HostLookup>(
        host, this, [this](const QList<QHostAddress> &found, const QString &error) { lookup_answered(found, error); });
}

void OscWorker::lookup_answered(const QList<QHostAddress> &found, const QString &error)
{
    if (!lookup_)
        return;
    const std::unique_ptr<Lookup> lookup = std::move(lookup_);
    if (found.isEmpty()) {
        failed(QStringLiteral("cannot resolve \"%1\": %2").arg(lookup->host, error));
        return;
    }
    (this->*(lookup->next))(ipv4_first(found));
}

void OscWorker::lookup_timed_out()
{
    if (!lookup_)
        return;
    const QString host = lookup_->host;
    lookup_.reset();
    failed(QStringLiteral("cannot resolve \"%1\": no answer within %2 s").arg(host).arg(LOOKUP_TIMEOUT_MS / 1000));
}

void OscWorker::failed(const QString &why)
{
    log_error(QStringLiteral("OSC start failed"), why);
    start_failed_ = true;
    lookup_.reset();
    const bool waited = start_ && start_->waited;
    start_.reset();
    follow_tree_search();
    if (waited)
        emit start_finished(false);
}

void OscWorker::with_client(const QList<QHostAddress> &vr_client)
{
    if (const QString refused = not_a_vr_client(vr_client.first()); !refused.isEmpty()) {
        failed(refused);
        return;
    }
    const Settings &settings = *start_->settings;
    QString error;
    const quint16 in_port = settings.send.port;
    auto client = OscSender::create(vr_client.first().toString(), in_port, &error);
    if (!client) {
        failed(error);
        return;
    }
    set_client(std::move(client));
    vr_in_address_ = vr_client.first();
    vr_in_port_ = in_port;
    start_->vr_client = vr_client;

    auto dispatcher = std::make_shared<OscDispatcher>();
    for (const Link &link : settings.links) {
        const QString &name = link.param;
        if (name.isEmpty())
            continue;
        if (has_control_character(name)) {
            log_warning(QStringLiteral("Link not mapped: its param holds a control character: ")
                            + QString::fromStdString(Config(name.toStdString()).dump()),
                        {});
            continue;
        }
        dispatcher->map(PARAM_PREFIX + name.toStdString());
    }
    dispatcher_ = dispatcher;

    if (!settings.listen.problem.isEmpty()) {
        failed(settings.listen.problem);
        return;
    }
    if (!settings.oscquery_problem.isEmpty())
        log_warning(QStringLiteral("\"oscquery\" not understood; \"auto\" is used: ") + settings.oscquery_problem, {});
    resolve_then(settings.listen.host, &OscWorker::with_listener);
}

void OscWorker::with_listener(const QList<QHostAddress> &listen)
{
    const Settings &settings = *start_->settings;
    const quint16 out_port = settings.listen.port;
    const ConfigGetter getter = config_getter_;
    auto server = std::make_unique<OscServer>(
        dispatcher_, SenderPolicy::for_vr_client(start_->vr_client),
        [getter] {
            const std::shared_ptr<const Settings> now = getter();
            return now && now->enabled;
        },
        [this] { QMetaObject::invokeMethod(this, &OscWorker::take_triggers, Qt::QueuedConnection); });
    // Names reach the GUI thread only while the dialog asks for them; the
    // listener bounds how many.
    server->set_param_watcher([this](OscServer::Watched what, std::string_view name) {
        queue_call(this, [this, param = QString::fromUtf8(name.data(), qsizetype(name.size())), what] {
            param_watched(int(what), param);
        });
    });
    if (learning_)
        server->start_learning();
    server->set_observing(observing_);
    // "never" and "auto" take the configured port; "auto" falls back to a
    // free one only when another program holds it (any other failure is
    // reported as it is), "always" leaves it to the others.
    const OscQueryMode mode = settings.oscquery;
    bool own_port = mode == OscQueryMode::Always;
    taken_port_ = 0;
    if (!own_port) {
        bool in_use = false;
        QString bind_error;
        if (!server->bind(listen.first(), out_port, &in_use, &bind_error)) {
            if (mode != OscQueryMode::Auto || !in_use) {
                failed(bind_error);
                return;
            }
            own_port = true;
            taken_port_ = out_port;
        }
    }
    if (own_port) {
        // The port of the last start first, so that peers that know it keep it.
        const bool kept =
            last_free_port_ && last_free_port_ != out_port && server->bind(listen.first(), last_free_port_);
        if (!kept) {
            QString bind_error;
            if (!server->bind(listen.first(), 0, nullptr, &bind_error)) {
                failed(bind_error);
                return;
            }
        }
    }
    QString advertise_error;
    if (own_port && !advertise(listen.first(), server->local_port(), &advertise_error)) {
        failed(advertise_error);
        return;
    }
    server->start();
    listening_port_ = server->local_port();
    listen_address_ = listen.first();
    server_ = std::move(server);
    follow_tree_search();

    if (own_port) {
        last_free_port_ = listening_port_;
        const QString instance = oscquery_->instance_name();
        if (taken_port_)
            log_info(oscquery_listen_line(settings.listen.host, listening_port_, taken_port_, instance,
                                          settings.send.host, vr_in_port_));
        else
            log_info(QStringLiteral("OSC listen %1:%2 (advertised through OSCQuery as %3) / send %4:%5")
                         .arg(settings.listen.host)
                         .arg(listening_port_)
                         .arg(instance, settings.send.host, settings.send.port_as_written));
    } else {
        log_info(QStringLiteral("OSC listen %1:%2 / send %3:%4")
                     .arg(settings.listen.host)
                     .arg(listening_port_)
                     .arg(settings.send.host, settings.send.port_as_written));
    }
    const bool waited = start_->waited;
    start_.reset();
    if (waited)
        emit start_finished(true);
}

// Advertises the listener and looks for the VR client on the same interface
// (a wildcard listener is advertised on loopback, where the VR client of
// this PC looks; the service decides for "::", which may take IPv4 or not).
// False when the advertisement cannot be had: a listener on a port nobody
// knows would hear nothing.
bool OscWorker::advertise(const QHostAddress &listen, quint16 osc_port, QString *error)
{
    QHostAddress address = listen;
    if (address == QHostAddress::AnyIPv4 || address == QHostAddress::Any)
        address = QHostAddress(QHostAddress::LocalHost);
    auto owned = std::make_unique<OscQueryService>(this);
    QString why;
    if (!owned->advertise(address, osc_port, start_->settings->links, &why, last_instance_)) {
        if (error)
            *error = QStringLiteral("cannot advertise %1:%2 through OSCQuery: %3")
                         .arg(address.toString())
                         .arg(osc_port)
                         .arg(why);
        return false;
    }
    OscQueryService *const service = owned.release(); // a child of this from now on
    oscquery_ = service;
    last_instance_ = service->instance_name();
    connect(service, &OscQueryService::renamed, this, [this](const QString &previous, const QString &next) {
        last_instance_ = next;
        log_info(QStringLiteral("OSCQuery name %1 is taken on the link; advertised as %2 instead").arg(previous, next));
    });
    connect(service, &OscQueryService::vr_client_found, this, &OscWorker::use_vr_client);
    connect(service, &OscQueryService::vr_client_tree, this, &OscWorker::avatar_tree_read);
    connect(service, &OscQueryService::vr_client_lost, this, [this](const QString &name) {
        if (observing_)
            emit avatar_params_read(std::nullopt);
        if (name != found_name_)
            return;
        found_name_.clear();
        if (server_)
            server_->also_accept(std::nullopt);
        QString send_error;
        set_client(OscSender::create(vr_in_address_.toString(), vr_in_port_, &send_error));
        log_info(QStringLiteral("VR client gone: %1; sending to %2:%3 again")
                     .arg(name, vr_in_address_.toString())
                     .arg(vr_in_port_));
        if (!send_error.isEmpty())
            log_error(QStringLiteral("OSC sender failed"), send_error);
    });
    if (!service->discover(address, &why))
        log_warning(QStringLiteral("VR client not looked for through OSCQuery: ") + why, {});
    return true;
}

void OscWorker::use_vr_client(const QString &name, const QHostAddress &ip, quint16 port)
{
    QString error;
    auto sender = OscSender::create(ip.toString(), port, &error);
    if (!sender) {
        log_error(QStringLiteral("OSC sender failed"), error);
        return;
    }
    found_name_ = name;
    set_client(std::move(sender));
    if (server_)
        server_->also_accept(ip);
    log_info(vr_client_found_line(name, ip, port));
}

void OscWorker::set_client(std::shared_ptr<OscSender> client)
{
    const std::lock_guard lock(client_mutex_);
    client_ = std::move(client);
}

QString OscWorker::oscquery_instance() const
{
    return oscquery_ ? oscquery_->instance_name() : QString();
}

void OscWorker::stop()
{
    lookup_.reset(); // a late answer finds nothing to go on with
    start_.reset();
    // The goodbye goes out before the port closes.
    delete oscquery_;
    oscquery_ = nullptr;
    found_name_.clear();
    if (server_) {
        server_->shutdown();
        dropped_before_ += server_->dropped();
    }
    server_.reset(); // triggers still queued are dropped with it
    listening_port_ = 0;
    dispatcher_.reset();
    const std::lock_guard lock(client_mutex_);
    client_.reset();
}

void OscWorker::take_triggers()
{
    if (!server_)
        return;
    server_->begin_take();
    const std::shared_ptr<const OscDispatcher> dispatcher = dispatcher_;
    std::size_t position = 0;
    int handled = 0;
    while (handled < TRIGGERS_PER_TURN && server_ && server_->take(position)) {
        ++handled;
        handle_trigger(param_name(dispatcher->addresses()[position]));
    }
    if (handled == TRIGGERS_PER_TURN) // more may wait: after what else the loop has
        QMetaObject::invokeMethod(this, &OscWorker::take_triggers, Qt::QueuedConnection);
    report_dropped();
}

void OscWorker::report_dropped()
{
    if (dropped_triggers() > dropped_reported_ && !drop_report_.isActive())
        drop_report_.start();
}

void OscWorker::handle_trigger(const QString &name)
{
    const std::shared_ptr<const Settings> settings = config_getter_();
    if (!settings || !settings->enabled)
        return;
    // The record may have changed since the table was mapped; when several
    // links share the param, the last one wins.
    const Link *match = nullptr;
    for (const Link &link : settings->links) {
        if (!link.param.isEmpty() && link.param == name)
            match = &link;
    }
    if (!match)
        return;
    const QString text = trim_text(match->text);
    if (text.isEmpty())
        return;

    const QString failure = QStringLiteral("Parameter change handling error");
    QString error;
    // A failed copy is logged and not announced, but still reset, so that
    // the parameter can fire again. A failed announcement ends the handling:
    // logged, no reset after it.
    if (copy_and_announce(text, QStringLiteral("Copied by OSC: ") + name + QStringLiteral(" -> ") + text, &error)
        == CopyOutcome::AnnounceFailed) {
        log_error(failure, error);
        return;
    }
    const std::shared_ptr<OscSender> sender = client();
    if (sender && !sender->send_reset(name, &error))
        log_error(failure, QStringLiteral("cannot send the reset of ") + name + QStringLiteral(": ") + error);
}

void OscWorker::start_learning(int timeout_ms)
{
    learning_ = true;
    learn_timer_.start(timeout_ms);
    if (server_)
        server_->start_learning();
}

void OscWorker::stop_learning()
{
    learning_ = false;
    learn_timer_.stop();
    if (server_)
        server_->stop_learning();
}

void OscWorker::set_observing(bool on)
{
    observing_ = on;
    if (server_)
        server_->set_observing(on);
    follow_tree_search();
    if (on)
        refresh_avatar_tree();
    else
        avatar_change_timer_.stop();
}

void OscWorker::follow_tree_search()
{
    if (!observing_ || oscquery_) {
        delete tree_search_; // its socket and timers go with it
        tree_search_ = nullptr;
        return;
    }
    // As the advertised listener's search: a wildcard or no listener takes
    // only this PC's VR client.
    QHostAddress local = listen_address_;
    if (local.isNull() || local == QHostAddress::AnyIPv4 || local == QHostAddress::AnyIPv6
        || local == QHostAddress::Any)
        local = QHostAddress(QHostAddress::LocalHost);
    if (tree_search_ && tree_search_local_ == local)
        return;
    delete tree_search_; // made for another listener
    tree_search_local_ = local;
    tree_search_ = new VrClientDiscovery(local, this);
    connect(tree_search_, &VrClientDiscovery::tree_read, this, &OscWorker::avatar_tree_read);
    connect(tree_search_, &VrClientDiscovery::lost, this, [this] {
        if (observing_)
            emit avatar_params_read(std::nullopt);
    });
    QString why;
    if (!tree_search_->start(&why)) {
        log_warning(QStringLiteral("Avatar parameters not looked for through OSCQuery: ") + why, {});
        delete tree_search_;
        tree_search_ = nullptr;
    }
}

void OscWorker::refresh_avatar_tree()
{
    if (oscquery_)
        oscquery_->refresh_tree();
    else if (tree_search_)
        tree_search_->refresh_tree();
}

void OscWorker::avatar_tree_read(const QByteArray &tree)
{
    if (!observing_)
        return;
    const auto json = nlohmann::json::parse(tree.constData(), tree.constData() + tree.size(), nullptr, false);
    std::optional<QStringList> params;
    if (const auto names = avatar_bool_params(json)) {
        params.emplace();
        params->reserve(qsizetype(names->size()));
        for (const std::string &name : *names)
            params->append(QString::fromStdString(name));
        log_info(QStringLiteral("Avatar parameters read from the VR client: %1 Bool").arg(params->size()));
    } else {
        log_info(QStringLiteral("Avatar parameters read from the VR client: none listed"));
    }
    emit avatar_params_read(params);
}

void OscWorker::param_watched(int what, const QString &name)
{
    // What was queued before learning or observing ended is dropped.
    switch (OscServer::Watched(what)) {
    case OscServer::Watched::Learned:
        if (learning_) {
            stop_learning();
            emit param_learned(name);
        }
        break;
    case OscServer::Watched::Seen:
        if (observing_)
            emit param_seen(name);
        break;
    case OscServer::Watched::AvatarChanged:
        if (server_)
            server_->avatar_change_taken();
        if (!observing_ || avatar_change_timer_.isActive())
            break;
        if (avatar_changed_.isValid() && avatar_changed_.elapsed() < AVATAR_CHANGE_INTERVAL_MS) {
            // A stream of them costs one line and one read of the tree a second.
            avatar_change_timer_.start(int(AVATAR_CHANGE_INTERVAL_MS - avatar_changed_.elapsed()));
            break;
        }
        avatar_change();
        break;
    }
}

void OscWorker::avatar_change()
{
    if (!observing_)
        return;
    avatar_changed_.start();
    if (server_)
        server_->set_observing(true); // a new round: the new avatar's names are handed over afresh
    log_info(QStringLiteral("Avatar changed"));
    emit avatar_changed();
    refresh_avatar_tree(); // the tree read before is the previous avatar's
}

OscWorker::CopyOutcome OscWorker::copy_and_announce(const QString &text, const QString &copied_line, QString *error)
{
    QString why;
    if (!copy_text_(text, &why)) {
        log_error(QStringLiteral("Copy failed"), why);
        if (error)
            *error = why;
        return CopyOutcome::CopyFailed;
    }
    log_info(copied_line);
    const std::shared_ptr<const Settings> settings = config_getter_();
    const std::shared_ptr<OscSender> sender = client();
    if (!settings || !settings->send_chatbox || !sender)
        return CopyOutcome::Copied;
    if (sender->send_chatbox(text, &why))
        return CopyOutcome::Copied;
    if (error)
        *error = QStringLiteral("cannot send the chatbox announcement: ") + why;
    return CopyOutcome::AnnounceFailed;
}

} // namespace tessarune
