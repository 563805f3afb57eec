/*
 * Finds the VR client among the _oscjson._tcp services on the network. A service the browser
 * resolves or hears again goes through consider() into a queue; pump() reads its tree and
 * HOST_INFO, judge_vr_client() decides from the two bodies, and examined() either reports it or
 * sets a back-off. Replies come later than the state they were asked for, so each carries the
 * generation, fetch number and address it began with and is dropped or repeated when these no
 * longer match. Losses are damped, and the found client's tree can be read again at a limited
 * rate.
 */
#include "osc/oscquery/vr_client_discovery.h"

#include "osc/oscquery/avatar_tree.h"
#include "osc/oscquery/mdns_browser.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace tessarune {

namespace oscquery {

namespace {

using Json = nlohmann::json;

// Parses without exceptions: a malformed or empty body gives a discarded value, for which
// is_object() is false, and that is the test the caller makes.
Json parse_json(const QByteArray &body)
{
    return Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
}

// Walks down one segment at a time, so {"chatbox", "input"} reaches /chatbox/input. Null when a
// segment is missing or the last node is no object. The result points into root and lives no
// longer than it.
const Json *node_at(const Json &root, std::initializer_list<const char *> path)
{
    const Json *node = &root;
    for (const char *segment : path) {
        node = tree_child(*node, segment);
        if (!node)
            return nullptr;
    }
    return node->is_object() ? node : nullptr;
}

// ACCESS is a bit mask in which 2 means writable: 2 and 3 pass, while 0, 1, anything outside 0 to
// 3 and a number sent as a string fail.
bool writable(const Json &node)
{
    const auto access = node.find("ACCESS");
    return access != node.end() && access->is_number_integer() && (access->get<int64_t>() & 2) != 0
           && access->get<int64_t>() <= 3 && access->get<int64_t>() >= 0;
}

// Splits an HTTP/1.x answer into its status and body; 0 when it is not one.
int split_response(const QByteArray &raw, QByteArray &body)
{
    const qsizetype head_end = raw.indexOf("\r\n\r\n");
    if (!raw.startsWith("HTTP/1.") || head_end < 0)
        return 0;
    // "HTTP/1.1 200 OK" splits into three parts, of which the second is the status.
    const QList<QByteArray> status_line = raw.left(raw.indexOf("\r\n")).split(' ');
    bool ok = false;
    const int status = status_line.size() >= 2 ? status_line[1].toInt(&ok) : 0;
    if (!ok || status < 100 || status > 599)
        return 0;
    body = raw.mid(head_end + 4);
    // A Content-Length shorter than what came is honoured.
    for (const QByteArray &line : raw.left(head_end).split('\n')) {
        const QByteArray l = line.trimmed();
        if (l.toLower().startsWith("content-length:")) {
            bool n_ok = false;
            const qint64 n = l.mid(15).trimmed().toLongLong(&n_ok);
            // With a length of 10 and 14 bytes received, the last 4 are dropped. A length beyond
            // what arrived changes nothing here.
            if (n_ok && n >= 0 && n < body.size())
                body.truncate(static_cast<qsizetype>(n));
        } else if (l.toLower().startsWith("transfer-encoding:") && l.toLower().contains("chunked")) {
            return 0; // not sent to HTTP/1.0 clients
        }
    }
    return status;
}

} // namespace

QString escaped_for_log(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (category != QChar::Other_Control && category != QChar::Separator_Line
            && category != QChar::Separator_Paragraph) {
            out += c;
            continue;
        }
        const ushort u = c.unicode();
        out += u <= 0xFF ? QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'))
                         : QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
    }
    return out;
}

// Cuts to max code points, not UTF-16 units: low surrogates are not counted, so the cut never
// splits a pair. With max 2, "abc" reaches the third character with points at 2 and becomes "ab"
// and an ellipsis, while "ab" stays whole. Escaping comes after the cut, so the result may be
// longer than max.
QString printable_name(const QString &text, qsizetype max)
{
    qsizetype points = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isLowSurrogate())
            continue;
        if (points++ == max)
            return escaped_for_log(text.left(i)) + QChar(0x2026);
    }
    return escaped_for_log(text);
}

// Decides from the two bodies alone, without any network access. An empty result means that this
// is not a usable VR client; otherwise the target says where OSC is to be sent.
std::optional<OscTarget> judge_vr_client(const QByteArray &tree_body, const QByteArray &host_info_body,
                                         const QHostAddress &service_address, const QString &fallback_name,
                                         bool loopback_only)
{
    const Json tree = parse_json(tree_body);
    const Json info = parse_json(host_info_body);
    if (!tree.is_object() || !info.is_object())
        return std::nullopt;
    const Json *chatbox = node_at(tree, {"chatbox", "input"});
    // Both nodes are required: a writable chatbox input and the avatar parameters. Either one
    // alone does not make a VR client.
    if (!chatbox || !writable(*chatbox) || !node_at(tree, {"avatar", "parameters"}))
        return std::nullopt;

    // A missing OSC_TRANSPORT passes as UDP; one that is present must be a string saying so, in
    // any letter case.
    const auto transport = info.find("OSC_TRANSPORT");
    if (transport != info.end()
        && !(
            transport->is_string()
            && QString::fromStdString(transport->get<std::string>()).compare(QStringLiteral("UDP"), Qt::CaseInsensitive)
                   == 0))
        return std::nullopt;
    // The range is checked on the 64-bit value, before the cast to 16 bits: 65536 would otherwise
    // turn into port 0.
    const auto port = info.find("OSC_PORT");
    if (port == info.end() || !port->is_number_integer() || port->get<int64_t>() < 1 || port->get<int64_t>() > 65535)
        return std::nullopt;

    OscTarget target;
    target.port = static_cast<quint16>(port->get<int64_t>());
    target.ip = service_address;
    const auto ip = info.find("OSC_IP");
    if (ip != info.end() && ip->is_string()) {
        const QHostAddress given(QString::fromStdString(ip->get<std::string>()));
        if (given.isNull() || given.protocol() != QAbstractSocket::IPv4Protocol)
            return std::nullopt;
        if (given != QHostAddress(QHostAddress::AnyIPv4)) {
            if (!given.isLoopback() && given != service_address)
                return std::nullopt;
            target.ip = given;
        }
    }
    // Tested last, on the address that will really be used, since OSC_IP may have replaced the
    // service address.
    if (loopback_only && !target.ip.isLoopback())
        return std::nullopt;
    const auto name = info.find("NAME");
    target.name = printable_name(name != info.end() && name->is_string() && !name->get<std::string>().empty()
                                     ? QString::fromStdString(name->get<std::string>())
                                     : fallback_name);
    return target;
}

// Fetches one resource and calls done at most once, with status 0 and an empty body on any
// failure. The socket is a child of parent, so when parent is deleted first, done is not called at
// all.
void http_get(QObject *parent, const QHostAddress &address, quint16 port, const QByteArray &target,
              const std::function<void(int status, QByteArray body)> &done)
{
    auto *socket = new QTcpSocket(parent);
    auto buffer = std::make_shared<QByteArray>();
    auto finished = std::make_shared<bool>(false);
    // Shared by all the handlers below. The flag is set before abort(), which can itself emit
    // disconnected(), and done comes last because it may delete the owner of the socket.
    auto finish = [socket, buffer, finished, done](bool ok) {
        if (*finished)
            return;
        *finished = true;
        QByteArray body;
        const int status = ok ? split_response(*buffer, body) : 0;
        socket->abort();
        socket->deleteLater();
        done(status, status ? body : QByteArray());
    };
    QObject::connect(socket, &QTcpSocket::connected, socket, [socket, target, address, port] {
        // Under HTTP/1.0 the server marks the end of the body by closing the connection, which is
        // why the handlers below treat a close as completion.
        const QByteArray request = "GET " + target + " HTTP/1.0\r\nHost: " + address.toString().toLatin1() + ":"
                                   + QByteArray::number(port) + "\r\nAccept: application/json\r\n\r\n";
        socket->write(request);
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer, finished, finish] {
        if (*finished)
            return;
        buffer->append(socket->readAll());
        // The 16 KiB on top of MAX_BODY leave room for the response head, which shares this
        // buffer.
        if (buffer->size() > MAX_BODY + qint64{16} * 1024)
            finish(false);
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer, finished, finish] {
        if (*finished)
            return;
        if (socket->isOpen())
            buffer->append(socket->readAll());
        finish(buffer->size() <= MAX_BODY + qint64{16} * 1024);
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [socket, buffer, finished, finish](QAbstractSocket::SocketError e) {
                         if (*finished)
                             return;
                         // The server closing the connection is the normal end of an answer, not a
                         // failure. This handler and the one for disconnected() both collect the
                         // remaining bytes, and whichever runs first finishes.
                         if (e == QAbstractSocket::RemoteHostClosedError) {
                             if (socket->isOpen())
                                 buffer->append(socket->readAll());
                             finish(buffer->size() <= MAX_BODY + qint64{16} * 1024);
                         } else {
                             finish(false);
                         }
                     });
    // Covers the whole exchange, connecting included, and goes away with the socket.
    QTimer::singleShot(FETCH_TIMEOUT_MS, socket, [finish] { finish(false); });
    socket->connectToHost(address, port);
}

} // namespace oscquery

VrClientDiscovery::VrClientDiscovery(const QHostAddress &listener, QObject *parent)
    : QObject(parent)
    , loopback_only_(listener.isLoopback())
{
    clock_.start();
    browser_ = new MdnsBrowser("_oscjson._tcp", this);
    connect(browser_, &MdnsBrowser::resolved, this, &VrClientDiscovery::on_resolved);
    // A service heard again gets another examination once its back-off has run out, even after
    // schedule_retry() has stopped waking for it.
    connect(browser_, &MdnsBrowser::heard, this, &VrClientDiscovery::consider);
    connect(browser_, &MdnsBrowser::removed, this, &VrClientDiscovery::on_removed);
    retry_timer_ = new QTimer(this);
    retry_timer_->setSingleShot(true);
    connect(retry_timer_, &QTimer::timeout, this, &VrClientDiscovery::retry_due);
    held_timer_ = new QTimer(this);
    held_timer_->setSingleShot(true);
    connect(held_timer_, &QTimer::timeout, this, &VrClientDiscovery::release_held);
    tree_timer_ = new QTimer(this);
    tree_timer_->setSingleShot(true);
    connect(tree_timer_, &QTimer::timeout, this, &VrClientDiscovery::fetch_tree_soon);
}

VrClientDiscovery::~VrClientDiscovery() = default;

bool VrClientDiscovery::start(QString *error)
{
    stop();
    return browser_->start(error);
}

// Forgets the whole search without reporting anything as lost. Raising the generation makes
// replies still under way return early, so in_flight_ can go straight to 0 without being lowered
// again later. The ignored labels are kept for the next start().
void VrClientDiscovery::stop()
{
    ++generation_;
    browser_->stop();
    retry_timer_->stop();
    held_timer_->stop();
    tree_timer_->stop();
    vr_label_.clear();
    tree_in_flight_ = false;
    tree_again_ = false;
    tree_tries_left_ = 0;
    last_tree_fetch_ms_ = -1;
    services_.clear();
    queue_.clear();
    in_flight_ = 0;
    held_.clear();
    last_gone_ms_.clear();
}

void VrClientDiscovery::on_resolved(const QString &label, const QHostAddress &address, quint16 port, bool on_this_pc)
{
    if (ignored_.count(label))
        return;
    if (loopback_only_ && !on_this_pc) {
        // Never even fetched from: another host's service cannot be the VR client of this PC.
        if (services_.count(label))
            on_removed(label);
        return;
    }
    auto [it, added] = services_.try_emplace(label);
    Service &s = it->second;
    std::optional<oscquery::OscTarget> was;
    // If a fetch from the old address is still running, consider() below does nothing; examined()
    // then notices the change and queues the service again.
    if (added || s.address != address || s.port != port) {
        // Somewhere else now: judged afresh, from the first step of the back-off.
        s.address = address;
        s.port = port;
        s.attempts = 0;
        s.next_try_ms = 0;
        s.first_seen_ms = now_ms();
        // Takes the old target out and leaves the service without one, which consider() needs in
        // order to queue it.
        was.swap(s.target);
    }
    consider(label);
    if (was)
        report_lost(label, *was); // last: a receiver may stop the search
}

void VrClientDiscovery::on_removed(const QString &label)
{
    const auto it = services_.find(label);
    if (it == services_.end())
        return;
    // Copied because erasing the entry destroys it, and the loss is reported only after the state
    // is consistent.
    const std::optional<oscquery::OscTarget> target = it->second.target;
    services_.erase(it); // an examination in flight finds nothing to report to
    queue_.erase(std::remove(queue_.begin(), queue_.end(), label), queue_.end());
    if (target)
        report_lost(label, *target);
}

// The only way into the queue. A service already found, waiting, being read or still in its
// back-off is left alone, so it can be called freely on every sign of life.
void VrClientDiscovery::consider(const QString &label)
{
    const auto it = services_.find(label);
    if (it == services_.end())
        return;
    Service &s = it->second;
    if (s.target || s.queued || s.in_flight || now_ms() < s.next_try_ms)
        return;
    s.queued = true;
    queue_.push_back(label);
    pump();
}

// Starts examinations until MAX_FETCHES services are under way. A service holds one slot through
// both of its requests, and examined() frees it and calls back here.
void VrClientDiscovery::pump()
{
    while (in_flight_ < MAX_FETCHES && !queue_.empty()) {
        const QString label = queue_.front();
        queue_.pop_front();
        const auto it = services_.find(label);
        if (it == services_.end())
            continue;
        Service &s = it->second;
        s.queued = false;
        s.in_flight = true;
        // Tells apart two lives of one label: if fetch 4 is running when the service is removed,
        // and it comes back and is read as fetch 5, the late reply to 4 no longer matches.
        s.fetch = ++last_fetch_;
        ++in_flight_;
        const quint64 generation = generation_, fetch = s.fetch;
        // Copied for the reply, since the entry may have changed or gone by then.
        const QHostAddress address = s.address;
        const quint16 port = s.port;
        const bool loopback_only = loopback_only_;
        QPointer<VrClientDiscovery> self(this);
        // The tree first, then HOST_INFO: one connection at a time per service.
        oscquery::http_get(
            this, address, port, "/",
            [self, generation, fetch, label, address, port, loopback_only](int status, const QByteArray &tree) {
                // No slot is given back here: stop() has already reset the count, and lowering it
                // again would take one from the new search.
                if (!self || generation != self->generation_)
                    return;
                // Without a tree there is nothing to judge, so HOST_INFO is not asked for and this
                // counts as a failed attempt.
                if (status != 200) {
                    self->examined(label, fetch, address, port, std::nullopt);
                    return;
                }
                oscquery::http_get(self, address, port, "/?HOST_INFO",
                                   [self, generation, fetch, label, address, port, loopback_only,
                                    tree](int info_status, const QByteArray &info) {
                                       if (!self || generation != self->generation_)
                                           return;
                                       std::optional<oscquery::OscTarget> target;
                                       if (info_status == 200)
                                           target =
                                               oscquery::judge_vr_client(tree, info, address, label, loopback_only);
                                       self->examined(label, fetch, address, port, std::move(target), tree);
                                   });
            });
    }
}

void VrClientDiscovery::examined(const QString &label, quint64 fetch, const QHostAddress &address, quint16 port,
                                 std::optional<oscquery::OscTarget> target, const QByteArray &tree)
{
    // Before any check, because the slot is free even when the service has left meanwhile.
    --in_flight_;
    const auto it = services_.find(label);
    bool report = false;
    bool again = false;
    if (it != services_.end() && it->second.fetch == fetch) {
        Service &s = it->second;
        s.in_flight = false;
        if (s.address != address || s.port != port) {
            again = true; // it moved while being read: what was read says nothing
        } else if (target) {
            s.target = target;
            report = true;
        } else {
            ++s.attempts;
            // The wait doubles with each failure: 1 s after the first, 2 s, 4 s, up to 64 s from
            // the seventh on, or MAX_BACKOFF_MS if that is less. Limiting the shift to 6 keeps it
            // from overflowing.
            s.next_try_ms = now_ms() + std::min<qint64>(qint64{1000} << std::min(s.attempts - 1, 6), MAX_BACKOFF_MS);
        }
    }
    pump();
    if (again)
        consider(label);
    // After pump() and consider(), so that services they have just queued or started are not
    // counted as waiting.
    schedule_retry();
    if (!report)
        return;
    // Last: a receiver may stop the search.
    vr_label_ = label;
    const QPointer<VrClientDiscovery> self(this);
    const quint64 generation = generation_;
    // May stay silent when the client returned before its loss was told; the tree is passed on all
    // the same.
    report_found(label, *target);
    if (self && generation == generation_)
        emit tree_read(tree);
}

void VrClientDiscovery::refresh_tree()
{
    const auto it = services_.find(vr_label_);
    if (it == services_.end() || !it->second.target)
        return;
    // Each call grants a fresh set of retries, whatever earlier failures have used up.
    tree_tries_left_ = TREE_RETRIES;
    if (tree_in_flight_) {
        tree_again_ = true; // what is being read may be from before the change
        return;
    }
    fetch_tree_soon();
}

// Keeps fetches at least TREE_INTERVAL_MS apart: a call 300 ms after the last one waits for the
// rest of the interval, and the first goes out at once. A timer already running is left as it is,
// so a burst of calls ends in one fetch and cannot keep pushing it back.
void VrClientDiscovery::fetch_tree_soon()
{
    const qint64 wait = last_tree_fetch_ms_ < 0 ? 0 : last_tree_fetch_ms_ + TREE_INTERVAL_MS - now_ms();
    if (wait > 0) {
        if (!tree_timer_->isActive())
            tree_timer_->start(static_cast<int>(wait));
        return;
    }
    tree_timer_->stop();
    fetch_tree();
}

void VrClientDiscovery::fetch_tree()
{
    const auto it = services_.find(vr_label_);
    if (it == services_.end() || !it->second.target || tree_in_flight_)
        return;
    tree_in_flight_ = true;
    // Cleared as the request starts: only a refresh asked for from here on needs another read.
    tree_again_ = false;
    last_tree_fetch_ms_ = now_ms();
    const QString label = vr_label_;
    const QHostAddress address = it->second.address;
    const quint16 port = it->second.port;
    const quint64 generation = generation_;
    QPointer<VrClientDiscovery> self(this);
    oscquery::http_get(this, address, port, "/",
                       [self, generation, label, address, port](int status, const QByteArray &tree) {
                           if (self && generation == self->generation_)
                               self->tree_fetched(label, address, port, status, tree);
                       });
}

void VrClientDiscovery::tree_fetched(const QString &label, const QHostAddress &address, quint16 port, int status,
                                     const QByteArray &tree)
{
    tree_in_flight_ = false;
    const auto it = services_.find(label);
    // Read from a service that has left or moved since: it says nothing of the VR client now.
    const bool current = label == vr_label_ && it != services_.end() && it->second.target
                         && it->second.address == address && it->second.port == port;
    // Looked at before the result itself: a newer read is wanted in any case, and fetch_tree()
    // looks up the client again, which may be another service by now.
    if (tree_again_) {
        fetch_tree_soon();
        return;
    }
    if (!current)
        return;
    if (status != 200) {
        // Tested before it is lowered, so a budget of 2 gives exactly two retries after the first
        // failure.
        if (tree_tries_left_-- > 0)
            tree_timer_->start(TREE_RETRY_MS);
        return;
    }
    emit tree_read(tree);
}

// Sets the one retry timer to the earliest back-off that ends within RETRY_WINDOW_MS of the
// service being first seen, or stops it when there is none.
void VrClientDiscovery::schedule_retry()
{
    // Only services still in their first minutes wake the search; later ones
    // wait for their next announcement or answer.
    const qint64 now = now_ms();
    qint64 next = -1;
    for (const auto &[label, s] : services_) {
        (void)label;
        if (s.target || s.queued || s.in_flight || s.attempts == 0 || s.next_try_ms - s.first_seen_ms > RETRY_WINDOW_MS)
            continue;
        if (next < 0 || s.next_try_ms < next)
            next = s.next_try_ms;
    }
    if (next < 0) {
        retry_timer_->stop();
        return;
    }
    retry_timer_->start(static_cast<int>(std::max<qint64>(next - now, 0)));
}

void VrClientDiscovery::retry_due()
{
    std::vector<QString> due;
    const qint64 now = now_ms();
    for (const auto &[label, s] : services_) {
        // Has to accept whatever schedule_retry() waits for. A service counted there but passed
        // over here would restart the timer at 0 ms again and again.
        if (!s.target && !s.queued && !s.in_flight && s.attempts > 0 && s.next_try_ms <= now
            && s.next_try_ms - s.first_seen_ms <= RETRY_WINDOW_MS)
            due.push_back(label);
    }
    for (const QString &label : due)
        consider(label);
    schedule_retry();
}

void VrClientDiscovery::report_found(const QString &label, const oscquery::OscTarget &target)
{
    const auto held = held_.find(label);
    if (held != held_.end()) {
        // A client back with the same target is not reported at all. With a different one, found()
        // goes out and the held loss is dropped. The timer may still fire, and then finds nothing
        // due.
        const bool same = held->second.target == target;
        held_.erase(held);
        if (same)
            return; // back before its goodbye was told: it never left
    }
    emit found(target.name, target.ip, target.port);
}

void VrClientDiscovery::report_lost(const QString &label, const oscquery::OscTarget &target)
{
    const qint64 now = now_ms();
    // Drops the labels whose damping time is over, so whatever is found below is still within it.
    for (auto it = last_gone_ms_.begin(); it != last_gone_ms_.end();)
        it = now - it->second >= GONE_DAMPING_MS ? last_gone_ms_.erase(it) : std::next(it);
    const auto last = last_gone_ms_.find(label);
    if (last != last_gone_ms_.end()) {
        // Gone again within the minute: told when the minute is over, if it
        // has not come back by then.
        held_[label] = Held{target, last->second + GONE_DAMPING_MS};
        // One timer serves all held losses, so it is only ever brought forward. With a damping of
        // one minute, a client lost at 0 s and again at 20 s is held, with 40 s to wait.
        if (!held_timer_->isActive() || held_timer_->remainingTime() > last->second + GONE_DAMPING_MS - now)
            held_timer_->start(static_cast<int>(std::max<qint64>(last->second + GONE_DAMPING_MS - now, 0)));
        return;
    }
    last_gone_ms_[label] = now;
    emit lost(target.name);
}

// Reports the held losses that are due and sets the timer for the next one.
void VrClientDiscovery::release_held()
{
    const qint64 now = now_ms();
    std::vector<QString> names;
    qint64 next = -1;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.due_ms <= now) {
            names.push_back(it->second.target.name);
            // Telling the loss starts a new damping period for this label.
            last_gone_ms_[it->first] = now;
            it = held_.erase(it);
            continue;
        }
        if (next < 0 || it->second.due_ms < next)
            next = it->second.due_ms;
        ++it;
    }
    if (next >= 0)
        held_timer_->start(static_cast<int>(next - now));
    // All state is settled before the first signal, and the names are in a local list, since a
    // receiver may stop the search or delete this object.
    QPointer<VrClientDiscovery> self(this);
    for (const QString &name : names) {
        if (!self)
            return;
        emit lost(name);
    }
}

} // namespace tessarune
