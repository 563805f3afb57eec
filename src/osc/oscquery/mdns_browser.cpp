#include "osc/oscquery/mdns_browser.h"

#include "osc/oscquery/dns_message.h"
#include "osc/oscquery/mdns_link.h"

#include <QDateTime>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <limits>

namespace tessarune {

namespace {

constexpr int MAX_INTERVAL_MS = 60 * 60 * 1000;
constexpr int MAX_HOSTS = 128;

std::string lowered(std::string s)
{
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The first label of a full name, unescaped.
QString first_label(const std::string &name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size())
            out += name[++i];
        else if (name[i] == '.')
            break;
        else
            out += name[i];
    }
    return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

bool ends_with_service(const std::string &instance, const std::string &service)
{
    return instance.size() > service.size() + 1 && instance[instance.size() - service.size() - 1] == '.'
           && dns::same_name(instance.substr(instance.size() - service.size()), service);
}

} // namespace

MdnsBrowser::MdnsBrowser(std::string service_type, QHostAddress local, QObject *parent)
    : QObject(parent)
    , type_(std::move(service_type))
    , local_(std::move(local))
    , service_(mdns::service_name(type_))
{
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &MdnsBrowser::send_query);
    expiry_timer_ = new QTimer(this);
    expiry_timer_->setSingleShot(true);
    connect(expiry_timer_, &QTimer::timeout, this, &MdnsBrowser::check_expiry);
}

MdnsBrowser::~MdnsBrowser()
{
    stop();
}

qint64 MdnsBrowser::elapsed_ms() const
{
    return QDateTime::currentMSecsSinceEpoch() - started_ms_;
}

bool MdnsBrowser::start(QString *error)
{
    stop();
    socket_ = new QUdpSocket(this);
    if (!mdns::open_group_socket(*socket_, local_, error)) {
        stop();
        return false;
    }
    connect(socket_, &QUdpSocket::readyRead, this, &MdnsBrowser::read_pending);
    started_ms_ = QDateTime::currentMSecsSinceEpoch();
    last_refresh_ms_ = -1000;
    interval_ms_ = 1000;
    timer_->start(static_cast<int>(QRandomGenerator::global()->bounded(20, 121)));
    return true;
}

void MdnsBrowser::stop()
{
    timer_->stop();
    expiry_timer_->stop();
    delete socket_;
    socket_ = nullptr;
    instances_.clear();
    hosts_.clear();
}

int MdnsBrowser::next_expiry_check_in_ms() const
{
    return expiry_timer_->isActive() ? expiry_timer_->remainingTime() : -1;
}

qint64 MdnsBrowser::next_check_ms(const Instance &inst) const
{
    // Refreshes at 80, 85, 90 and 95 % of the TTL, no two within a second
    // (a stage that would fall past the expiry is left out), then the expiry.
    if (inst.refreshes_sent >= 4)
        return inst.expires_ms;
    const qint64 stage = inst.expires_ms - inst.ttl_ms * (20 - 5 * inst.refreshes_sent) / 100;
    return std::min(std::max(stage, last_refresh_ms_ + 1000), inst.expires_ms);
}

void MdnsBrowser::schedule_expiry_check()
{
    if (!socket_ || instances_.empty()) {
        expiry_timer_->stop();
        return;
    }
    qint64 next = std::numeric_limits<qint64>::max();
    for (const auto &[key, inst] : instances_) {
        (void)key;
        next = std::min(next, next_check_ms(inst));
    }
    const qint64 wait = std::clamp<qint64>(next - elapsed_ms(), 0, std::numeric_limits<int>::max());
    expiry_timer_->start(static_cast<int>(wait));
}

void MdnsBrowser::check_expiry()
{
    if (!socket_)
        return;
    const qint64 now = elapsed_ms();
    std::vector<QString> gone;
    bool refresh = false;
    for (auto it = instances_.begin(); it != instances_.end();) {
        Instance &inst = it->second;
        if (now >= inst.expires_ms) {
            gone.push_back(inst.label);
            it = instances_.erase(it);
            continue;
        }
        if (inst.refreshes_sent < 4 && now >= next_check_ms(inst)) {
            // Skip the stages a late wake-up passed; one question asks for all.
            const qint64 ttl_left = inst.expires_ms - now;
            while (inst.refreshes_sent < 4 && ttl_left <= inst.ttl_ms * (20 - 5 * inst.refreshes_sent) / 100)
                ++inst.refreshes_sent;
            refresh = true;
        }
        ++it;
    }
    if (refresh) {
        // The same question as the regular query: an instance whose record
        // is past half its life is left out of the known answers, so its
        // responder answers again.
        dns::Message q;
        add_question_and_known_answers(q);
        mdns::send(*socket_, q);
        last_refresh_ms_ = now;
    }
    schedule_expiry_check();
    for (const QString &label : gone)
        emit removed(label);
}

void MdnsBrowser::add_question_and_known_answers(dns::Message &q) const
{
    q.questions.push_back(dns::Question{service_, dns::type::PTR, dns::CLASS_IN, false});
    // What we already know is listed with the time it has left, so those
    // responders stay quiet; not once past half its life, so they refresh it.
    const qint64 now = elapsed_ms();
    for (const auto &[key, inst] : instances_) {
        (void)key;
        const qint64 left_ms = inst.expires_ms - now;
        if (left_ms * 2 <= inst.ttl_ms)
            continue;
        dns::Record r;
        r.name = service_;
        r.type = dns::type::PTR;
        r.ttl = static_cast<uint32_t>(left_ms / 1000);
        r.target = mdns::instance_name(inst.label.toStdString(), type_);
        q.answers.push_back(r);
        if (q.answers.size() >= 32)
            break;
    }
}

void MdnsBrowser::send_query()
{
    if (!socket_)
        return;
    dns::Message q;
    add_question_and_known_answers(q);
    mdns::send(*socket_, q);
    timer_->start(interval_ms_);
    interval_ms_ = std::min(interval_ms_ * 2, MAX_INTERVAL_MS);
}

void MdnsBrowser::read_pending()
{
    while (socket_ && socket_->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket_->receiveDatagram(static_cast<qint64>(dns::MAX_MESSAGE));
        const QByteArray data = d.data();
        const auto m =
            dns::parse(reinterpret_cast<const uint8_t *>(data.constData()), static_cast<std::size_t>(data.size()));
        if (m && m->is_response())
            handle(*m);
    }
}

void MdnsBrowser::handle(const dns::Message &m)
{
    std::vector<QString> gone;
    for (const auto *section : {&m.answers, &m.additionals}) {
        for (const dns::Record &r : *section) {
            if (r.type == dns::type::PTR && dns::same_name(r.name, service_) && ends_with_service(r.target, service_)) {
                const std::string key = lowered(r.target);
                if (r.ttl == 0) {
                    if (instances_.erase(key) > 0)
                        gone.push_back(first_label(r.target));
                    continue;
                }
                auto it = instances_.find(key);
                if (it == instances_.end()) {
                    if (instances_.size() >= MAX_INSTANCES)
                        continue;
                    it = instances_.emplace(key, Instance{}).first;
                    it->second.label = first_label(r.target);
                }
                it->second.ttl_ms = qint64{r.ttl} * 1000;
                it->second.expires_ms = elapsed_ms() + it->second.ttl_ms;
                it->second.refreshes_sent = 0;
            }
        }
    }
    for (const auto *section : {&m.answers, &m.additionals}) {
        for (const dns::Record &r : *section) {
            if (r.type == dns::type::SRV) {
                const auto it = instances_.find(lowered(r.name));
                if (it == instances_.end())
                    continue;
                if (r.ttl == 0) {
                    it->second.have_srv = false;
                    continue;
                }
                it->second.host = lowered(r.target);
                it->second.port = r.port;
                it->second.have_srv = true;
            } else if (r.type == dns::type::A) {
                const std::string key = lowered(r.name);
                if (r.ttl == 0)
                    hosts_.erase(key);
                else if (hosts_.size() < MAX_HOSTS || hosts_.count(key))
                    hosts_[key] = QHostAddress(r.address);
            }
        }
    }
    schedule_expiry_check();
    for (const QString &label : gone)
        emit removed(label);
    for (auto &[key, inst] : instances_) {
        (void)key;
        if (!inst.have_srv)
            continue;
        const auto host = hosts_.find(inst.host);
        if (host == hosts_.end())
            continue;
        if (host->second != inst.reported || inst.port != inst.reported_port) {
            inst.reported = host->second;
            inst.reported_port = inst.port;
            emit resolved(inst.label, inst.reported, inst.reported_port);
        }
    }
    resolve_missing();
}

void MdnsBrowser::resolve_missing()
{
    if (!socket_)
        return;
    // Instances whose address or port the announcements left out: ask for
    // them, at most once a second each.
    dns::Message q;
    const qint64 now = elapsed_ms();
    for (auto &[key, inst] : instances_) {
        if (inst.have_srv && hosts_.count(inst.host))
            continue;
        if (now - inst.last_asked_ms < 1000)
            continue;
        inst.last_asked_ms = now;
        if (!inst.have_srv)
            q.questions.push_back(dns::Question{mdns::instance_name(inst.label.toStdString(), type_), dns::type::SRV,
                                                dns::CLASS_IN, false});
        else
            q.questions.push_back(dns::Question{inst.host, dns::type::A, dns::CLASS_IN, false});
        (void)key;
    }
    if (!q.questions.empty())
        mdns::send(*socket_, q);
}

} // namespace tessarune
