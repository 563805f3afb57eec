/*
 * Keeps a live list of the instances of one service type heard over multicast DNS and signals
 * their coming, changing and going. send_query asks at growing intervals; responses reach
 * handle(), which files PTR and SRV records under instances_ and A records under hosts_, then
 * reports each instance it touched that has both port and address. One expiry timer, set to the
 * earliest due time, drives refresh questions and removal. Both tables have a size limit, and
 * records from this PC take precedence over those of other hosts. Nothing runs until start() has
 * opened the link, and stop() empties both tables.
 */
#include "osc/oscquery/mdns_browser.h"

#include "osc/oscquery/dns_message.h"
#include "osc/oscquery/mdns_link.h"

#include <QDateTime>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

namespace tessarune {

namespace {

constexpr int MAX_INTERVAL_MS = 60 * 60 * 1000;

// Makes the key for instances_ and hosts_: names differing only in ASCII case must meet in one
// entry.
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
    // A backslash makes the next character part of the label, so a\.b._osc._udp.local gives a.b.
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
    // At least one character and a dot must precede the service. The length test comes first
    // because the index and the substr position would wrap on a shorter instance.
    return instance.size() > service.size() + 1 && instance[instance.size() - service.size() - 1] == '.'
           && dns::same_name(instance.substr(instance.size() - service.size()), service);
}

} // namespace

MdnsBrowser::MdnsBrowser(std::string service_type, QObject *parent)
    : QObject(parent)
    , type_(std::move(service_type))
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

// Milliseconds since start(). The times kept in the tables are on this scale, so values from
// before a restart would mean nothing; stop() clears them.
qint64 MdnsBrowser::elapsed_ms() const
{
    return QDateTime::currentMSecsSinceEpoch() - started_ms_;
}

bool MdnsBrowser::start(QString *error)
{
    stop();
    link_ = new mdns::Link(this);
    if (!link_->open(error)) {
        stop();
        return false;
    }
    link_->set_handler([this](const mdns::Packet &p) {
        if (p.message.is_response())
            handle(p);
    });
    // An interface that came up since: asked there at once.
    link_->set_joined_handler([this](const std::vector<int> &added) {
        dns::Message q;
        add_question_and_known_answers(q);
        for (const int interface : added)
            link_->send(q, interface);
    });
    started_ms_ = QDateTime::currentMSecsSinceEpoch();
    // Lets the first refresh go out without the one-second wait of next_check_ms.
    last_refresh_ms_ = -1000;
    interval_ms_ = 1000;
    // The first query waits 20 to 120 ms, as the upper bound is exclusive. send_query then waits 1
    // s, 2 s, 4 s and so on, doubling up to 2048 s and from there on an hour.
    timer_->start(static_cast<int>(QRandomGenerator::global()->bounded(20, 121)));
    return true;
}

void MdnsBrowser::stop()
{
    timer_->stop();
    expiry_timer_->stop();
    // Ends the link and its handlers, which hold a pointer to this object, before the tables go.
    // No removed() is emitted for the instances dropped here.
    delete link_;
    link_ = nullptr;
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
    if (inst.refreshes_sent >= 4 || inst.leaving)
        return inst.expires_ms;
    // A TTL of 120 s gives 96, 102, 108 and 114 s. With 10 s, the question sent at 8 s pushes the
    // next from 8.5 to 9 s; the one after that would fall at 10 s, the expiry, and is left out.
    const qint64 stage = inst.expires_ms - inst.ttl_ms * (20 - 5 * inst.refreshes_sent) / 100;
    return std::min(std::max(stage, last_refresh_ms_ + 1000), inst.expires_ms);
}

// One timer serves all instances, so this has to run again after any change to their expiry or
// refresh stage.
void MdnsBrowser::schedule_expiry_check()
{
    if (!link_ || instances_.empty()) {
        expiry_timer_->stop();
        return;
    }
    qint64 next = std::numeric_limits<qint64>::max();
    for (const auto &[key, inst] : instances_) {
        (void)key;
        next = std::min(next, next_check_ms(inst));
    }
    // An overdue check runs at once instead of giving a negative wait; a very distant one is cut
    // to what int holds, and check_expiry then simply sets the timer again.
    const qint64 wait = std::clamp<qint64>(next - elapsed_ms(), 0, std::numeric_limits<int>::max());
    expiry_timer_->start(static_cast<int>(wait));
}

void MdnsBrowser::check_expiry()
{
    if (!link_)
        return;
    const qint64 now = elapsed_ms();
    std::vector<QString> gone;
    bool refresh = false;
    for (auto it = instances_.begin(); it != instances_.end();) {
        Instance &inst = it->second;
        if (now >= inst.expires_ms) {
            // Only noted here: a receiver of removed() may call stop(), which would clear the
            // table under this loop.
            gone.push_back(inst.label);
            it = instances_.erase(it);
            continue;
        }
        if (inst.refreshes_sent < 4 && now >= next_check_ms(inst)) {
            // Skip the stages a late wake-up passed; one question asks for all.
            const qint64 ttl_left = inst.expires_ms - now;
            // Woken at 110 s of a 120 s TTL, 10 s are left: the stages at 24, 18 and 12 s left
            // count as done, the one at 6 s does not.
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
        link_->send_everywhere(q);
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
        // With a TTL of 120 s an instance is listed until 60 s are left. One that said goodbye is
        // left out, so it can answer if it is still there.
        if (inst.leaving || left_ms * 2 <= inst.ttl_ms)
            continue;
        dns::Record r;
        r.name = service_;
        r.type = dns::type::PTR;
        r.ttl = static_cast<uint32_t>(left_ms / 1000);
        r.target = mdns::instance_name(inst.label.toStdString(), type_);
        q.answers.push_back(r);
        // Caps the size of the query; responders not listed may just answer again.
        if (q.answers.size() >= 32)
            break;
    }
}

void MdnsBrowser::send_query()
{
    if (!link_)
        return;
    dns::Message q;
    add_question_and_known_answers(q);
    link_->send_everywhere(q);
    timer_->start(interval_ms_);
    interval_ms_ = std::min(interval_ms_ * 2, MAX_INTERVAL_MS);
}

// An entry past its expiry counts as unknown though it can stay in hosts_, where handle() still
// needs it to keep this PC's address from being replaced. The pointer lasts only until that entry
// is erased.
const MdnsBrowser::Host *MdnsBrowser::host_of(const Instance &inst) const
{
    const auto it = hosts_.find(inst.host);
    return it != hosts_.end() && it->second.expires_ms > elapsed_ms() ? &it->second : nullptr;
}

bool MdnsBrowser::make_room(bool for_this_pc)
{
    // Unresolved before resolved, another host's before this PC's (and
    // those only for one of this PC's), the longest unheard first.
    auto victim = instances_.end();
    // Tuples compare from the left with false below true, and the lowest goes: an unresolved
    // instance heard at 9000 is evicted before a resolved one heard at 1000.
    auto rank = [this](const Instance &inst) {
        const bool resolved = inst.have_srv && host_of(inst);
        return std::tuple{inst.from_this_pc, resolved, inst.heard_ms};
    };
    for (auto it = instances_.begin(); it != instances_.end(); ++it) {
        if (it->second.from_this_pc && !for_this_pc)
            continue;
        if (victim == instances_.end() || rank(it->second) < rank(victim->second))
            victim = it;
    }
    // The full table holds only this PC's instances and the newcomer is another host's, so it is
    // turned away.
    if (victim == instances_.end())
        return false;
    const QString label = victim->second.label;
    instances_.erase(victim);
    evicted_.push_back(label);
    return true;
}

void MdnsBrowser::store_host(const std::string &key, const Host &host)
{
    if (hosts_.size() >= MAX_HOSTS && !hosts_.count(key)) {
        // Room is made the same way: names no instance points at, run out or
        // long unheard, before the rest; never this PC's for another host's.
        std::set<std::string> used;
        for (const auto &[k, inst] : instances_) {
            (void)k;
            used.insert(inst.host);
        }
        const qint64 now = elapsed_ms();
        auto victim = hosts_.end();
        auto rank = [&](const std::pair<const std::string, Host> &h) {
            return std::tuple{h.second.from_this_pc && h.second.expires_ms > now, used.count(h.first) > 0,
                              h.second.expires_ms > now, h.second.heard_ms};
        };
        for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
            if (it->second.from_this_pc && it->second.expires_ms > now && !host.from_this_pc)
                continue;
            if (victim == hosts_.end() || rank(*it) < rank(*victim))
                victim = it;
        }
        // Nothing may go, so the new address is dropped and instances pointing at it stay
        // unresolved.
        if (victim == hosts_.end())
            return;
        hosts_.erase(victim);
    }
    hosts_[key] = host;
}

void MdnsBrowser::handle(const mdns::Packet &p)
{
    const dns::Message &m = p.message;
    const qint64 now = elapsed_ms();
    std::set<std::string> touched; // instances this response speaks of
    // PTR records go first, over both sections: the second pass accepts an SRV only for an
    // instance already in the table, and a sender may put the SRV before its PTR.
    for (const auto *section : {&m.answers, &m.additionals}) {
        for (const dns::Record &r : *section) {
            if (r.type != dns::type::PTR || !dns::same_name(r.name, service_) || !ends_with_service(r.target, service_))
                continue;
            const std::string key = lowered(r.target);
            auto it = instances_.find(key);
            if (r.ttl == 0) {
                // Gone in a second, unless it comes back before.
                if (it != instances_.end() && !it->second.leaving) {
                    it->second.leaving = true;
                    it->second.expires_ms = std::min(it->second.expires_ms, now + GOODBYE_DELAY_MS);
                }
                continue;
            }
            if (it == instances_.end()) {
                if (instances_.size() >= MAX_INSTANCES && !make_room(p.from_this_pc))
                    continue;
                it = instances_.emplace(key, Instance{}).first;
                it->second.label = first_label(r.target);
            }
            Instance &inst = it->second;
            // Widened before the multiplication, so that seconds times 1000 cannot wrap in 32
            // bits.
            inst.ttl_ms = qint64{std::min(r.ttl, MAX_TTL)} * 1000;
            inst.expires_ms = now + inst.ttl_ms;
            inst.refreshes_sent = 0;
            inst.leaving = false;
            inst.heard_ms = now;
            // Once heard from this PC, an instance keeps that standing in make_room, even when
            // another host announces it later.
            inst.from_this_pc = inst.from_this_pc || p.from_this_pc;
            touched.insert(key);
        }
    }
    for (const auto *section : {&m.answers, &m.additionals}) {
        for (const dns::Record &r : *section) {
            if (r.type == dns::type::SRV) {
                const auto it = instances_.find(lowered(r.name));
                // A goodbye for the SRV alone changes nothing: the instance
                // goes with its PTR record.
                if (it == instances_.end() || r.ttl == 0)
                    continue;
                Instance &inst = it->second;
                // What this PC said is not overwritten by another host.
                if (inst.have_srv && inst.srv_from_this_pc && !p.from_this_pc)
                    continue;
                inst.host = lowered(r.target);
                inst.port = r.port;
                inst.have_srv = true;
                inst.srv_from_this_pc = p.from_this_pc;
                inst.heard_ms = now;
                touched.insert(it->first);
            } else if (r.type == dns::type::A) {
                const std::string key = lowered(r.name);
                const auto it = hosts_.find(key);
                const bool live = it != hosts_.end() && it->second.expires_ms > now;
                // This PC's address for a name is not replaced by another
                // host's, even run out, while one of this PC's services points there.
                const bool kept = it != hosts_.end() && it->second.from_this_pc
                                  && (live || std::any_of(instances_.begin(), instances_.end(), [&key](const auto &i) {
                                          return i.second.srv_from_this_pc && i.second.host == key;
                                      }));
                // Comes before the goodbye test, so another host cannot retire this PC's address
                // with a TTL of 0 either.
                if (kept && !p.from_this_pc)
                    continue;
                if (r.ttl == 0) {
                    if (live)
                        it->second.expires_ms = std::min(it->second.expires_ms, now + GOODBYE_DELAY_MS);
                    continue;
                }
                store_host(key, Host{QHostAddress(r.address), now + qint64{std::min(r.ttl, MAX_TTL)} * 1000, now,
                                     p.from_this_pc});
                for (const auto &[k, inst] : instances_) {
                    if (inst.host == key)
                        touched.insert(k);
                }
            }
        }
    }
    schedule_expiry_check();

    // The signals go out once the tables are consistent: a receiver may stop the browser.
    struct Report
    {
        QString label;
        bool changed;
        QHostAddress address;
        quint16 port;
        bool on_this_pc;
    };
    std::vector<Report> reports;
    for (const std::string &key : touched) {
        const auto it = instances_.find(key);
        // An instance touched early in this response may have been evicted by a later PTR record
        // in it.
        if (it == instances_.end() || !it->second.have_srv)
            continue;
        Instance &inst = it->second;
        const Host *host = host_of(inst);
        if (!host)
            continue;
        // Both the SRV and the address must come from this PC; an SRV pointing at another host's
        // address does not count.
        const bool on_this_pc = inst.srv_from_this_pc && host->from_this_pc;
        const bool changed = !inst.reported_once || host->address != inst.reported || inst.port != inst.reported_port
                             || on_this_pc != inst.reported_this_pc;
        if (changed) {
            inst.reported_once = true;
            inst.reported = host->address;
            inst.reported_port = inst.port;
            inst.reported_this_pc = on_this_pc;
        }
        reports.push_back({inst.label, changed, inst.reported, inst.reported_port, on_this_pc});
    }
    std::vector<QString> evicted;
    evicted.swap(evicted_);
    // Done before the signals, after which this object may no longer exist.
    resolve_missing();
    QPointer<MdnsBrowser> alive(this);
    for (const QString &label : evicted) {
        // alive is tested first, as link_ belongs to an object that a receiver may have deleted; a
        // null link_ means it called stop().
        if (!alive || !link_)
            return;
        emit removed(label);
    }
    for (const Report &r : reports) {
        if (!alive || !link_)
            return;
        if (r.changed)
            emit resolved(r.label, r.address, r.port, r.on_this_pc);
        else
            emit heard(r.label);
    }
}

void MdnsBrowser::resolve_missing()
{
    if (!link_)
        return;
    // Instances whose address or port the announcements left out: ask for
    // them, at most once a second each.
    dns::Message q;
    const qint64 now = elapsed_ms();
    for (auto &[key, inst] : instances_) {
        if (inst.leaving || (inst.have_srv && host_of(inst)))
            continue;
        if (now - inst.last_asked_ms < 1000)
            continue;
        inst.last_asked_ms = now;
        // The SRV comes first because only it names the host; the address is asked for in a later
        // round, once that is known.
        if (!inst.have_srv)
            q.questions.push_back(dns::Question{mdns::instance_name(inst.label.toStdString(), type_), dns::type::SRV,
                                                dns::CLASS_IN, false});
        else
            q.questions.push_back(dns::Question{inst.host, dns::type::A, dns::CLASS_IN, false});
        (void)key;
    }
    if (!q.questions.empty())
        link_->send_everywhere(q);
}

} // namespace tessarune
