#include "osc/oscquery/mdns_responder.h"

#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <tuple>

namespace tessarune {

namespace {

constexpr int PROBE_INTERVAL_MS = 250;
constexpr int PROBE_COUNT = 3;
constexpr int ANNOUNCE_INTERVAL_MS = 1000;
constexpr int ANNOUNCE_COUNT = 2;
// The same record is multicast at most once a second per interface; in
// defence against a probe for one of our names, once a quarter second.
constexpr qint64 MULTICAST_SPACING_MS = 1000;
constexpr qint64 PROBE_DEFENCE_SPACING_MS = 250;
// Unicast answers (to legacy resolvers and to questions that ask for one) per second.
constexpr int UNICAST_PER_SECOND = 20;
// After this many conflicts in ten seconds, probing slows to one attempt in five seconds.
constexpr int CONFLICT_BURST = 15;
// Answers to legacy (non-5353) queriers carry short lifetimes.
constexpr uint32_t LEGACY_TTL = 10;

int random_between(int low, int high)
{
    return static_cast<int>(QRandomGenerator::global()->bounded(low, high + 1));
}

QString random_label(const QString &base)
{
    const quint32 n = QRandomGenerator::system()->bounded(0x1000000u);
    return base + QStringLiteral("-%1").arg(n, 6, 16, QLatin1Char('0'));
}

std::string lowered(std::string s)
{
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The data of a record as the tie-break compares it: class, type, then the
// record data in wire form (names lower-cased, uncompressed).
std::tuple<uint16_t, uint16_t, std::vector<uint8_t>> tiebreak_key(const dns::Record &r)
{
    std::vector<uint8_t> data;
    auto put16 = [&data](uint16_t v) {
        data.push_back(static_cast<uint8_t>(v >> 8));
        data.push_back(static_cast<uint8_t>(v));
    };
    auto put_name = [&data](const std::string &n) {
        const std::string l = lowered(n);
        data.insert(data.end(), l.begin(), l.end());
    };
    switch (r.type) {
    case dns::type::SRV:
        put16(r.priority);
        put16(r.weight);
        put16(r.port);
        put_name(r.target);
        break;
    case dns::type::A:
        put16(static_cast<uint16_t>(r.address >> 16));
        put16(static_cast<uint16_t>(r.address));
        break;
    case dns::type::TXT:
        for (const std::string &s : r.txt) {
            data.push_back(static_cast<uint8_t>(s.size()));
            data.insert(data.end(), s.begin(), s.end());
        }
        break;
    case dns::type::PTR: put_name(r.target); break;
    default: data = r.rdata;
    }
    return {r.klass, r.type, std::move(data)};
}

std::string record_key(const dns::Record &r)
{
    return lowered(r.name) + "/" + std::to_string(r.type) + "/"
           + lowered(dns::to_debug_string(r).substr(r.name.size()));
}

bool type_matches(uint16_t asked, uint16_t have)
{
    return asked == have || asked == dns::type::ANY;
}

void add_unique(std::vector<dns::Record> &list, const dns::Record &r)
{
    for (const dns::Record &x : list) {
        if (x.same_data(r))
            return;
    }
    list.push_back(r);
}

bool contains(const std::vector<dns::Record> &list, const dns::Record &r)
{
    return std::any_of(list.begin(), list.end(), [&r](const dns::Record &x) { return x.same_data(r); });
}

// A response: the PTR records as answers, the records they lead to (SRV,
// TXT, A) as additional ones, each once.
dns::Message response_of(const std::vector<dns::Record> &answers, const std::vector<dns::Record> &additionals)
{
    dns::Message m;
    m.flags = dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE;
    m.answers = answers;
    for (const dns::Record &r : additionals) {
        if (!contains(m.answers, r))
            add_unique(m.additionals, r);
    }
    return m;
}

dns::Message announcement_of(const std::vector<dns::Record> &records)
{
    std::vector<dns::Record> answers, additionals;
    for (const dns::Record &r : records)
        (r.type == dns::type::PTR ? answers : additionals).push_back(r);
    return response_of(answers, additionals);
}

} // namespace

MdnsResponder::MdnsResponder(QString base_name, const QHostAddress &address, std::vector<Service> services,
                             QObject *parent)
    : QObject(parent)
    , base_name_(std::move(base_name))
    , address_(address)
    , services_(std::move(services))
{
    label_ = random_label(base_name_);
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    answer_timer_ = new QTimer(this);
    answer_timer_->setSingleShot(true);
    connect(answer_timer_, &QTimer::timeout, this, &MdnsResponder::send_pending_answers);
    uptime_.start();
}

MdnsResponder::~MdnsResponder()
{
    stop();
}

bool MdnsResponder::start(QString *error)
{
    stop();
    link_ = new mdns::Link(this);
    if (!link_->open(error)) {
        stop();
        return false;
    }
    link_->set_handler([this](const mdns::Packet &p) { handle(p); });
    // An interface that came up since: announced there too.
    link_->set_joined_handler([this](const std::vector<int> &added) {
        if (state_ != State::Announced)
            return;
        const std::vector<dns::Record> mine = records();
        for (const int interface : added) {
            link_->send(announcement_of(mine), interface);
            note_multicast(mine, interface);
        }
    });
    conflict_window_.start();
    recent_conflicts_ = 0;
    // The first probe waits a random moment, so hosts started together do not collide.
    begin_probing(random_between(0, PROBE_INTERVAL_MS));
    return true;
}

void MdnsResponder::stop()
{
    timer_->stop();
    answer_timer_->stop();
    pending_.clear();
    if (link_ && state_ == State::Announced)
        link_->send_everywhere(announcement_of(records(0)));
    state_ = State::Stopped;
    delete link_;
    link_ = nullptr;
}

std::string MdnsResponder::host_name() const
{
    return dns::escape_label(label_.toStdString()) + ".local";
}

std::vector<std::string> MdnsResponder::unique_names() const
{
    std::vector<std::string> names;
    for (const Service &s : services_)
        names.push_back(mdns::instance_name(label_.toStdString(), s.type));
    names.push_back(host_name());
    return names;
}

std::vector<dns::Record> MdnsResponder::records(uint32_t ttl_scale) const
{
    std::vector<dns::Record> out;
    const std::string label = label_.toStdString();
    for (const Service &s : services_) {
        const std::string instance = mdns::instance_name(label, s.type);
        dns::Record ptr;
        ptr.name = mdns::service_name(s.type);
        ptr.type = dns::type::PTR;
        ptr.ttl = OTHER_TTL * ttl_scale;
        ptr.target = instance;
        out.push_back(ptr);

        dns::Record srv;
        srv.name = instance;
        srv.type = dns::type::SRV;
        srv.cache_flush = true;
        srv.ttl = HOST_TTL * ttl_scale;
        srv.port = s.port;
        srv.target = host_name();
        out.push_back(srv);

        dns::Record txt;
        txt.name = instance;
        txt.type = dns::type::TXT;
        txt.cache_flush = true;
        txt.ttl = OTHER_TTL * ttl_scale;
        txt.txt = s.txt;
        out.push_back(txt);
    }
    dns::Record a;
    a.name = host_name();
    a.type = dns::type::A;
    a.cache_flush = true;
    a.ttl = HOST_TTL * ttl_scale;
    a.address = address_.toIPv4Address();
    out.push_back(a);
    return out;
}

void MdnsResponder::begin_probing(int delay_ms)
{
    state_ = State::Probing;
    probes_sent_ = 0;
    announcements_sent_ = 0;
    timer_->disconnect(this);
    connect(timer_, &QTimer::timeout, this, &MdnsResponder::send_probe);
    timer_->start(delay_ms);
}

void MdnsResponder::send_probe()
{
    if (probes_sent_ == PROBE_COUNT) {
        // Three probes went unanswered: the name is ours.
        state_ = State::Announced;
        last_multicast_.clear();
        pending_.clear();
        timer_->disconnect(this);
        connect(timer_, &QTimer::timeout, this, &MdnsResponder::send_announcement);
        send_announcement();
        emit announced(label_);
        return;
    }
    dns::Message probe;
    for (const std::string &name : unique_names())
        probe.questions.push_back(dns::Question{name, dns::type::ANY, dns::CLASS_IN, probes_sent_ == 0});
    for (dns::Record r : records()) {
        if (r.type == dns::type::PTR)
            continue; // shared records are not probed
        r.cache_flush = false;
        probe.authorities.push_back(r);
    }
    link_->send_everywhere(probe);
    ++probes_sent_;
    timer_->start(PROBE_INTERVAL_MS);
}

void MdnsResponder::send_announcement()
{
    const std::vector<dns::Record> mine = records();
    link_->send_everywhere(announcement_of(mine));
    for (const int interface : link_->interfaces())
        note_multicast(mine, interface);
    // Announced twice, a second apart; after that only questions wake us.
    if (++announcements_sent_ < ANNOUNCE_COUNT)
        timer_->start(ANNOUNCE_INTERVAL_MS);
}

bool MdnsResponder::conflicts_with(const dns::Record &theirs) const
{
    if (theirs.ttl == 0)
        return false; // a goodbye claims nothing
    if (theirs.type != dns::type::SRV && theirs.type != dns::type::TXT && theirs.type != dns::type::A)
        return false;
    bool ours_name = false;
    for (const dns::Record &r : records()) {
        if (!dns::same_name(r.name, theirs.name) || r.type == dns::type::PTR)
            continue;
        ours_name = true;
        if (r.same_data(theirs))
            return false; // what we say ourselves (our own packet looped back)
    }
    return ours_name;
}

bool MdnsResponder::loses_tiebreak(const dns::Message &probe) const
{
    const std::vector<dns::Record> mine = records();
    for (const std::string &name : unique_names()) {
        std::vector<std::tuple<uint16_t, uint16_t, std::vector<uint8_t>>> ours, theirs;
        for (const dns::Record &r : probe.authorities) {
            if (dns::same_name(r.name, name))
                theirs.push_back(tiebreak_key(r));
        }
        if (theirs.empty())
            continue;
        for (const dns::Record &r : mine) {
            if (dns::same_name(r.name, name) && r.type != dns::type::PTR)
                ours.push_back(tiebreak_key(r));
        }
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        if (theirs > ours)
            return true; // equal: our own probe, or a twin that says the same
    }
    return false;
}

void MdnsResponder::conflict()
{
    if (conflict_window_.elapsed() > 10000) {
        conflict_window_.restart();
        recent_conflicts_ = 0;
    }
    ++recent_conflicts_;
    const QString previous = label_;
    label_ = random_label(base_name_);
    answer_timer_->stop();
    pending_.clear();
    last_multicast_.clear();
    emit renamed(previous, label_);
    begin_probing(recent_conflicts_ >= CONFLICT_BURST ? 5000 : random_between(0, PROBE_INTERVAL_MS));
}

void MdnsResponder::handle(const mdns::Packet &p)
{
    const dns::Message &m = p.message;
    if (state_ == State::Stopped)
        return;
    if (m.is_response()) {
        for (const auto *section : {&m.answers, &m.additionals}) {
            for (const dns::Record &r : *section) {
                if (conflicts_with(r)) {
                    conflict();
                    return;
                }
            }
        }
        return;
    }
    if (state_ == State::Probing) {
        // Someone else probes for one of our names at the same moment: the
        // lexicographically later data wins; the loser waits a second and probes again.
        if (!m.authorities.empty() && loses_tiebreak(m)) {
            timer_->stop();
            begin_probing(1000);
        }
        return;
    }
    handle_query(p);
}

std::vector<dns::Record> MdnsResponder::answers_for(const dns::Question &q, std::vector<dns::Record> &additional) const
{
    std::vector<dns::Record> out;
    if (q.klass != dns::CLASS_IN && q.klass != dns::type::ANY)
        return out;
    const std::vector<dns::Record> mine = records();
    auto extra_for_instance = [&](const std::string &instance) {
        for (const dns::Record &r : mine) {
            if (dns::same_name(r.name, instance) || (r.type == dns::type::A))
                add_unique(additional, r);
        }
    };
    if (dns::same_name(q.name, "_services._dns-sd._udp.local") && type_matches(q.type, dns::type::PTR)) {
        for (const Service &s : services_) {
            dns::Record r;
            r.name = q.name;
            r.type = dns::type::PTR;
            r.ttl = OTHER_TTL;
            r.target = mdns::service_name(s.type);
            out.push_back(r);
        }
        return out;
    }
    for (const dns::Record &r : mine) {
        if (!dns::same_name(r.name, q.name) || !type_matches(q.type, r.type))
            continue;
        out.push_back(r);
        if (r.type == dns::type::PTR)
            extra_for_instance(r.target);
        else if (r.type == dns::type::SRV)
            extra_for_instance(r.name);
    }
    return out;
}

void MdnsResponder::handle_query(const mdns::Packet &p)
{
    const dns::Message &m = p.message;
    std::vector<dns::Record> answers, additional;
    bool any_qu = false;
    for (const dns::Question &q : m.questions) {
        std::vector<dns::Record> extra;
        for (const dns::Record &r : answers_for(q, extra))
            add_unique(answers, r);
        for (const dns::Record &r : extra)
            add_unique(additional, r);
        any_qu = any_qu || q.unicast_response;
    }
    // Known answers: what the querier already holds with at least half its lifetime left.
    auto known = [&m](const dns::Record &r) {
        return std::any_of(m.answers.begin(), m.answers.end(),
                           [&r](const dns::Record &k) { return k.same_data(r) && k.ttl >= r.ttl / 2; });
    };
    answers.erase(std::remove_if(answers.begin(), answers.end(), known), answers.end());
    if (answers.empty())
        return;
    // The additional records go along every time: a browser that reads the
    // address from the same response drops one without it.
    additional.erase(std::remove_if(additional.begin(), additional.end(), known), additional.end());

    if (p.source_port != mdns::PORT) {
        // A legacy resolver: answered directly, with its id and question, short lifetimes.
        if (!unicast_allowed())
            return;
        dns::Message reply = response_of(answers, additional);
        reply.id = m.id;
        reply.questions = m.questions;
        for (auto *section : {&reply.answers, &reply.additionals}) {
            for (dns::Record &r : *section) {
                r.ttl = std::min(r.ttl, LEGACY_TTL);
                r.cache_flush = false;
            }
        }
        link_->send_to(reply, p.source, p.source_port);
        return;
    }
    std::vector<int> interfaces;
    if (p.interface_index)
        interfaces.push_back(p.interface_index);
    else
        interfaces.assign(link_->interfaces().begin(), link_->interfaces().end());
    const qint64 now = uptime_.elapsed();
    // A question that asks for a unicast answer gets one when every record
    // went to the group on that interface within a quarter of its lifetime;
    // otherwise the group hears it, so every cache there stays fresh. Not on
    // this PC: the sockets that share port 5353 here get one copy of a
    // unicast datagram between them, perhaps not the asker's.
    if (any_qu && !p.from_this_pc && p.interface_index) {
        const bool recent = std::all_of(answers.begin(), answers.end(), [&](const dns::Record &r) {
            const auto it = last_multicast_.find({p.interface_index, record_key(r)});
            return it != last_multicast_.end() && (now - it->second) * 4 < qint64{r.ttl} * 1000;
        });
        if (recent) {
            if (unicast_allowed())
                link_->send_to(response_of(answers, additional), p.source, p.source_port);
            return;
        }
    }
    const bool probe = !m.authorities.empty(); // someone probes for a name we hold: defended at once
    for (const int interface : interfaces) {
        if (!probe && !any_qu) {
            // Multicast answers wait 20-120 ms so that answers to several
            // queriers (and several questions) go out as one packet.
            defer(interface, answers, additional);
            continue;
        }
        const std::vector<dns::Record> due =
            multicastable(answers, interface, probe ? PROBE_DEFENCE_SPACING_MS : MULTICAST_SPACING_MS);
        if (!due.empty()) {
            link_->send(response_of(due, additional), interface);
            note_multicast(due, interface);
            note_multicast(additional, interface);
        }
        std::vector<dns::Record> rest;
        for (const dns::Record &r : answers) {
            if (!contains(due, r))
                rest.push_back(r);
        }
        if (!rest.empty())
            defer(interface, rest, additional);
    }
}

void MdnsResponder::defer(int interface, const std::vector<dns::Record> &answers,
                          const std::vector<dns::Record> &additionals)
{
    const qint64 now = uptime_.elapsed();
    Pending &pending = pending_[interface];
    for (const dns::Record &r : answers) {
        const auto it = std::find_if(pending.answers.begin(), pending.answers.end(),
                                     [&r](const dns::Record &x) { return x.same_data(r); });
        if (it == pending.answers.end()) {
            pending.answers.push_back(r);
            pending.asked_ms.push_back(now);
        } else {
            pending.asked_ms[static_cast<std::size_t>(it - pending.answers.begin())] = now;
        }
    }
    for (const dns::Record &r : additionals)
        add_unique(pending.additionals, r);
    if (answer_timer_->isActive())
        return;
    // One wake-up: after the gathering moment, or when the first answer
    // held back by the one-second rule may go, whichever is later.
    qint64 first_due = -1;
    for (const auto &[index, p] : pending_) {
        for (const dns::Record &r : p.answers) {
            const auto last = last_multicast_.find({index, record_key(r)});
            const qint64 due = last == last_multicast_.end() ? now : std::max(now, last->second + MULTICAST_SPACING_MS);
            first_due = first_due < 0 ? due : std::min(first_due, due);
        }
    }
    answer_timer_->start(static_cast<int>(std::max<qint64>(random_between(20, 120), first_due - now)));
}

std::vector<dns::Record> MdnsResponder::multicastable(const std::vector<dns::Record> &answers, int interface,
                                                      qint64 spacing_ms) const
{
    const qint64 now = uptime_.elapsed();
    std::vector<dns::Record> out;
    for (const dns::Record &r : answers) {
        const auto it = last_multicast_.find({interface, record_key(r)});
        if (it == last_multicast_.end() || now - it->second >= spacing_ms)
            out.push_back(r);
    }
    return out;
}

void MdnsResponder::note_multicast(const std::vector<dns::Record> &list, int interface)
{
    const qint64 now = uptime_.elapsed();
    for (const dns::Record &r : list)
        last_multicast_[{interface, record_key(r)}] = now;
}

bool MdnsResponder::unicast_allowed()
{
    const qint64 second = uptime_.elapsed() / 1000;
    if (second != unicast_second_) {
        unicast_second_ = second;
        unicast_in_second_ = 0;
    }
    return ++unicast_in_second_ <= UNICAST_PER_SECOND;
}

void MdnsResponder::send_pending_answers()
{
    if (!link_)
        return;
    const qint64 now = uptime_.elapsed();
    qint64 next = -1; // when the first answer held back may go
    for (auto it = pending_.begin(); it != pending_.end();) {
        const int interface = it->first;
        const Pending &p = it->second;
        std::vector<dns::Record> due;
        Pending held;
        for (std::size_t i = 0; i < p.answers.size(); ++i) {
            const auto last = last_multicast_.find({interface, record_key(p.answers[i])});
            if (last != last_multicast_.end() && last->second > p.asked_ms[i])
                continue; // it went out after it was asked for: answered
            if (last != last_multicast_.end() && now - last->second < MULTICAST_SPACING_MS) {
                // Out less than a second ago, before this question: a querier
                // that came later has not heard it, so it goes when it may.
                held.answers.push_back(p.answers[i]);
                held.asked_ms.push_back(p.asked_ms[i]);
                const qint64 may = last->second + MULTICAST_SPACING_MS;
                next = next < 0 ? may : std::min(next, may);
                continue;
            }
            due.push_back(p.answers[i]);
        }
        if (!due.empty()) {
            link_->send(response_of(due, p.additionals), interface);
            note_multicast(due, interface);
            note_multicast(p.additionals, interface);
        }
        if (held.answers.empty()) {
            it = pending_.erase(it);
        } else {
            held.additionals = p.additionals;
            it->second = std::move(held);
            ++it;
        }
    }
    if (next >= 0)
        answer_timer_->start(static_cast<int>(std::max<qint64>(next - now, 1)));
}

} // namespace tessarune
