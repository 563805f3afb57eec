// The multicast DNS responder and browser against each other and against
// hand-made packets, on the loopback link of a private network namespace.
// Outside one (any other interface up) every case skips: nothing here may
// reach a real network.

#include "osc/oscquery/dns_message.h"
#include "osc/oscquery/mdns_browser.h"
#include "osc/oscquery/mdns_link.h"
#include "osc/oscquery/mdns_responder.h"
#include "osc/oscquery/oscquery_service.h"
#include "test_support.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTest>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QUdpSocket>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <memory>

using namespace tessarune;

namespace {

bool private_network()
{
    return test::only_loopback_network();
}

int loopback_index()
{
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        if ((i.flags() & QNetworkInterface::IsUp) && (i.flags() & QNetworkInterface::IsLoopBack))
            return i.index();
    }
    return 0;
}

// The tests' veth towards the stand-in LAN host, when there is one.
QNetworkInterface test_link()
{
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        if ((i.flags() & QNetworkInterface::IsUp) && i.name().startsWith(QLatin1String(test::TEST_LINK_PREFIX)))
            return i;
    }
    return {};
}

// A peer on the group: every packet that parses, with where it came from.
class Peer
{
public:
    Peer()
    {
        link_.set_handler([this](const mdns::Packet &p) { got_.push_back(p); });
    }
    bool open(QString *error) { return link_.open(error); }
    // Multicast on loopback.
    bool send(const dns::Message &m) { return link_.send(m, loopback_index()); }
    mdns::Link &link() { return link_; }
    // What arrived since the last look and within ms more, on loopback only unless every is set.
    std::vector<dns::Message> collect(int ms, bool every = false)
    {
        return packets(ms, every ? 0 : loopback_index(), [](const mdns::Packet &) { return true; });
    }
    template <typename Pred>
    std::vector<dns::Message> packets(int ms, int interface, Pred pred)
    {
        QTest::qWait(ms);
        std::vector<dns::Message> out;
        for (const mdns::Packet &p : got_) {
            if ((!interface || p.interface_index == interface) && pred(p))
                out.push_back(p.message);
        }
        got_.clear();
        return out;
    }
    std::vector<mdns::Packet> take(int ms)
    {
        QTest::qWait(ms);
        std::vector<mdns::Packet> out;
        out.swap(got_);
        return out;
    }

private:
    mdns::Link link_;
    std::vector<mdns::Packet> got_;
};

// A legacy resolver on a port of its own, sending on loopback.
bool send_legacy(QUdpSocket &socket, const dns::Message &m)
{
    const auto bytes = dns::build(m);
    socket.setMulticastInterface(QNetworkInterface::interfaceFromIndex(loopback_index()));
    return bytes
           && socket.writeDatagram(reinterpret_cast<const char *>(bytes->data()), static_cast<qint64>(bytes->size()),
                                   mdns::group(), mdns::PORT)
                  == static_cast<qint64>(bytes->size());
}

std::vector<dns::Message> collect_legacy(QUdpSocket &socket, int ms)
{
    std::vector<dns::Message> out;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QTest::qWait(20);
        while (socket.hasPendingDatagrams()) {
            const QByteArray d = socket.receiveDatagram(9000).data();
            if (auto m =
                    dns::parse(reinterpret_cast<const uint8_t *>(d.constData()), static_cast<std::size_t>(d.size())))
                out.push_back(*m);
        }
    }
    return out;
}

std::unique_ptr<MdnsResponder> responder(quint16 http_port, quint16 osc_port, const QString &label = {})
{
    auto r =
        std::make_unique<MdnsResponder>(QStringLiteral("Tessarune"), QHostAddress::LocalHost,
                                        std::vector<MdnsResponder::Service>{{"_oscjson._tcp", http_port, {"txtvers=1"}},
                                                                            {"_osc._udp", osc_port, {"txtvers=1"}}});
    if (!label.isEmpty())
        r->set_instance_label(label);
    return r;
}

// A hand-made service's PTR, SRV and A records with the given lifetime.
dns::Message hand_made_service(const std::string &instance, uint32_t ttl, quint16 port)
{
    dns::Message m;
    m.flags = dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE;
    dns::Record ptr;
    ptr.name = "_oscjson._tcp.local";
    ptr.type = dns::type::PTR;
    ptr.ttl = ttl;
    ptr.target = instance;
    dns::Record srv;
    srv.name = instance;
    srv.type = dns::type::SRV;
    srv.cache_flush = true;
    srv.ttl = ttl;
    srv.port = port;
    srv.target = "hand-made.local";
    dns::Record a;
    a.name = "hand-made.local";
    a.type = dns::type::A;
    a.cache_flush = true;
    a.ttl = ttl;
    a.address = 0x7F000001;
    m.answers = {ptr, srv, a};
    return m;
}

// A query for the service type that does not list instance among its known answers.
bool asks_for(const dns::Message &m, const std::string &instance)
{
    if (m.is_response() || m.questions.empty() || m.questions[0].type != dns::type::PTR)
        return false;
    for (const dns::Record &known : m.answers) {
        if (dns::same_name(known.target, instance))
            return false;
    }
    return true;
}

bool mentions(const dns::Message &m, const QString &label)
{
    const std::string l = label.toStdString();
    for (const auto *section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const dns::Record &r : *section) {
            if (r.name.find(l) != std::string::npos || r.target.find(l) != std::string::npos)
                return true;
        }
    }
    for (const dns::Question &q : m.questions) {
        if (q.name.find(l) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

class TestMdns : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        if (!private_network())
            QSKIP("needs a private network namespace with only loopback and the tests' veth "
                  "(scripts/test.d/25-oscquery)");
    }

    void announce_resolve_goodbye()
    {
        auto r = responder(41001, 41002);
        MdnsBrowser json_browser("_oscjson._tcp");
        MdnsBrowser osc_browser("_osc._udp");
        QSignalSpy json_found(&json_browser, &MdnsBrowser::resolved);
        QSignalSpy osc_found(&osc_browser, &MdnsBrowser::resolved);
        QSignalSpy json_gone(&json_browser, &MdnsBrowser::removed);
        QSignalSpy announced(r.get(), &MdnsResponder::announced);
        QString error;
        QVERIFY2(json_browser.start(&error), qPrintable(error));
        QVERIFY2(osc_browser.start(&error), qPrintable(error));
        QVERIFY2(r->start(&error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, 3000);
        QVERIFY(r->instance_label().contains(QRegularExpression(QStringLiteral("^Tessarune-[0-9a-f]{6}$"))));
        QTRY_COMPARE_WITH_TIMEOUT(json_found.size(), 1, 3000);
        QCOMPARE(json_found[0][0].toString(), r->instance_label());
        QCOMPARE(json_found[0][1].value<QHostAddress>(), QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(json_found[0][2].value<quint16>(), quint16{41001});
        QTRY_COMPARE_WITH_TIMEOUT(osc_found.size(), 1, 3000);
        QCOMPARE(osc_found[0][2].value<quint16>(), quint16{41002});
        r->stop();
        QTRY_COMPARE_WITH_TIMEOUT(json_gone.size(), 1, 2000);
        QCOMPARE(json_gone[0][0].toString(), json_found[0][0].toString());
    }

    void browser_started_late_asks()
    {
        // A browser that missed the announcements learns of the service by asking.
        auto r = responder(41011, 41012);
        QSignalSpy announced(r.get(), &MdnsResponder::announced);
        QString error;
        QVERIFY(r->start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, 3000);
        QTest::qWait(1500); // both announcements are over
        MdnsBrowser browser("_oscjson._tcp");
        QSignalSpy found(&browser, &MdnsBrowser::resolved);
        QVERIFY(browser.start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(found.size(), 1, 2000);
        QCOMPARE(found[0][2].value<quint16>(), quint16{41011});
    }

    void group_port_beside_a_peer_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("shared");
        QTest::newRow("a peer that shares the port")
            << int(QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint) << true;
        QTest::newRow("a peer that holds it alone") << int(QAbstractSocket::DontShareAddress) << false;
    }
    void group_port_beside_a_peer()
    {
        // Another responder already holds the port: ours binds beside one
        // that shares it, and says clearly why not beside one that does not.
        QFETCH(int, mode);
        QFETCH(bool, shared);
        QUdpSocket peer;
        QVERIFY2(peer.bind(QHostAddress::AnyIPv4, mdns::PORT, QAbstractSocket::BindMode(mode)),
                 qPrintable(peer.errorString()));
        mdns::Link ours;
        QString error;
        QVERIFY2(ours.open(&error) == shared, qPrintable(error));
        if (!shared)
            QVERIFY2(error.startsWith(QStringLiteral("cannot bind UDP port 5353: ")), qPrintable(error));
    }

    void same_name_is_renamed()
    {
        // Two responders that want one name: the later probe loses or meets
        // the other's answer, takes a fresh name, and both end up announced.
        auto first = responder(41021, 41022, QStringLiteral("Tessarune-c0ffee"));
        auto second = responder(41023, 41024, QStringLiteral("Tessarune-c0ffee"));
        QSignalSpy first_ok(first.get(), &MdnsResponder::announced);
        QSignalSpy second_ok(second.get(), &MdnsResponder::announced);
        QSignalSpy first_renamed(first.get(), &MdnsResponder::renamed);
        QSignalSpy second_renamed(second.get(), &MdnsResponder::renamed);
        MdnsBrowser browser("_oscjson._tcp");
        QSignalSpy found(&browser, &MdnsBrowser::resolved);
        QString error;
        QVERIFY(browser.start(&error));
        QVERIFY(first->start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(first_ok.size(), 1, 3000);
        QVERIFY(second->start(&error));
        QTRY_VERIFY_WITH_TIMEOUT(second_ok.size() >= 1, 8000);
        QCOMPARE(first_renamed.size(), 0);
        QVERIFY(second_renamed.size() >= 1);
        QCOMPARE(second_renamed[0][0].toString(), QStringLiteral("Tessarune-c0ffee"));
        QVERIFY(second->instance_label() != first->instance_label());
        QVERIFY(first->is_announced() && second->is_announced());
        QTRY_VERIFY_WITH_TIMEOUT(found.size() >= 2, 3000);
        std::set<quint16> ports;
        for (const auto &hit : found)
            ports.insert(hit[2].value<quint16>());
        QVERIFY(ports.count(41021) && ports.count(41023));
    }

    void legacy_and_unicast_queries()
    {
        auto r = responder(41031, 41032);
        QSignalSpy announced(r.get(), &MdnsResponder::announced);
        QString error;
        QVERIFY(r->start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, 3000);
        const std::string instance = r->instance_label().toStdString() + "._oscjson._tcp.local";

        // A resolver on its own port (not 5353) gets a direct answer that
        // echoes its id and question, with short lifetimes.
        QUdpSocket legacy;
        QVERIFY(legacy.bind(QHostAddress::AnyIPv4, 0));
        dns::Message q;
        q.id = 0x4242;
        q.questions = {dns::Question{instance, dns::type::SRV, dns::CLASS_IN, false}};
        QVERIFY(send_legacy(legacy, q));
        std::vector<dns::Message> got = collect_legacy(legacy, 800);
        QCOMPARE(got.size(), std::size_t{1});
        QCOMPARE(got[0].id, uint16_t{0x4242});
        QVERIFY(got[0].is_response());
        QCOMPARE(got[0].questions, q.questions);
        QCOMPARE(got[0].answers.size(), std::size_t{1});
        QCOMPARE(got[0].answers[0].port, uint16_t{41031});
        QVERIFY(got[0].answers[0].ttl <= 10);
        QVERIFY(!got[0].answers[0].cache_flush);
        bool has_a = false;
        for (const dns::Record &rec : got[0].additionals)
            has_a = has_a || (rec.type == dns::type::A && rec.address == 0x7F000001);
        QVERIFY(has_a);

        // A question for a name we do not hold gets nothing.
        q.questions = {dns::Question{"Other-123456._oscjson._tcp.local", dns::type::ANY, dns::CLASS_IN, false}};
        QVERIFY(send_legacy(legacy, q));
        QVERIFY(collect_legacy(legacy, 500).empty());

        // A known answer with most of its lifetime left is not repeated.
        Peer group;
        QVERIFY2(group.open(&error), qPrintable(error));
        QTest::qWait(1100); // past the one-second spacing of the announcement
        group.collect(100);
        dns::Message ask;
        ask.questions = {dns::Question{"_oscjson._tcp.local", dns::type::PTR, dns::CLASS_IN, false}};
        dns::Record known;
        known.name = "_oscjson._tcp.local";
        known.type = dns::type::PTR;
        known.ttl = 4000;
        known.target = instance;
        ask.answers = {known};
        QVERIFY(group.send(ask));
        for (const dns::Message &m : group.collect(400))
            QVERIFY2(!(m.is_response() && mentions(m, r->instance_label())), dns::to_debug_string(m).c_str());
        // Without it, the answer comes, with SRV, TXT and A alongside.
        ask.answers.clear();
        QVERIFY(group.send(ask));
        bool answered = false;
        for (const dns::Message &m : group.collect(400)) {
            if (!m.is_response() || m.answers.empty() || m.answers[0].type != dns::type::PTR)
                continue;
            answered = m.answers[0].target == instance && m.additionals.size() == 3;
        }
        QVERIFY(answered);
    }

    void hostile_packets_change_nothing()
    {
        auto r = responder(41041, 41042);
        QSignalSpy announced(r.get(), &MdnsResponder::announced);
        QSignalSpy renamed(r.get(), &MdnsResponder::renamed);
        QString error;
        QVERIFY(r->start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, 3000);
        QUdpSocket junk_sender;
        QVERIFY(junk_sender.bind(QHostAddress::AnyIPv4, 0));
        junk_sender.setMulticastInterface(QNetworkInterface::interfaceFromIndex(loopback_index()));
        Peer sender;
        QVERIFY2(sender.open(&error), qPrintable(error));
        // Garbage, a pointer loop, and a goodbye for our own records from a stranger.
        for (const QByteArray &junk :
             {QByteArray(3, 'x'), QByteArray(9000, '\xff'), QByteArray("\0\0\0\0\0\1\0\0\0\0\0\0\xc0\x0c\0\1\0\1", 18)})
            junk_sender.writeDatagram(junk, mdns::group(), mdns::PORT);
        dns::Message bye;
        bye.flags = dns::FLAG_RESPONSE;
        for (dns::Record rec : r->records(0))
            bye.answers.push_back(rec);
        QVERIFY(sender.send(bye));
        QTest::qWait(300);
        QCOMPARE(renamed.size(), 0);
        QVERIFY(r->is_announced());
        // Someone else claims our SRV name with other data: we move away.
        dns::Message claim;
        claim.flags = dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE;
        dns::Record srv;
        srv.name = r->instance_label().toStdString() + "._oscjson._tcp.local";
        srv.type = dns::type::SRV;
        srv.cache_flush = true;
        srv.ttl = 120;
        srv.port = 1;
        srv.target = "elsewhere.local";
        claim.answers = {srv};
        const QString before = r->instance_label();
        QVERIFY(sender.send(claim));
        QTRY_COMPARE_WITH_TIMEOUT(renamed.size(), 1, 2000);
        QVERIFY(r->instance_label() != before);
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 2, 3000);
    }

    void cached_instance_lifetime_data()
    {
        QTest::addColumn<uint32_t>("ttl");
        QTest::addColumn<bool>("answers_refresh");
        QTest::addColumn<bool>("goodbye");
        QTest::addColumn<int>("watch_ms");
        QTest::addColumn<int>("removed_after_ms"); // -1: still there at the end
        QTest::newRow("runs out unanswered") << 3u << false << false << 4500 << 3000;
        QTest::newRow("its responder answers the refresh") << 3u << true << false << 7000 << -1;
        QTest::newRow("goodbye") << 4500u << false << true << 2000 << 1000;
        QTest::newRow("long lifetime") << 4500u << false << false << 1500 << -1;
    }
    void cached_instance_lifetime()
    {
        // A service that vanished without a goodbye is forgotten when its
        // PTR record runs out; before that the browser asks again, leaving it
        // out of the known answers, so a live responder refreshes it.
        QFETCH(uint32_t, ttl);
        QFETCH(bool, answers_refresh);
        QFETCH(bool, goodbye);
        QFETCH(int, watch_ms);
        QFETCH(int, removed_after_ms);
        // A name of its own per row.
        const std::string instance = std::string("Hand-") + QTest::currentDataTag()[0] + "._oscjson._tcp.local";
        Peer peer;
        QString error;
        QVERIFY2(peer.open(&error), qPrintable(error));
        MdnsBrowser browser("_oscjson._tcp");
        QSignalSpy found(&browser, &MdnsBrowser::resolved);
        QSignalSpy gone(&browser, &MdnsBrowser::removed);
        QVERIFY2(browser.start(&error), qPrintable(error));
        QElapsedTimer since;
        since.start();
        QVERIFY(peer.send(hand_made_service(instance, ttl, 41061)));
        QTRY_COMPARE_WITH_TIMEOUT(found.size(), 1, 2000);
        QCOMPARE(found[0][2].value<quint16>(), quint16{41061});
        // One wake-up to the first refresh (80 % of the lifetime), none
        // before; a coarse timer may move it by 5 %.
        const qint64 first_refresh = qint64{ttl} * 800, next = browser.next_expiry_check_in_ms();
        QVERIFY2(next <= first_refresh * 105 / 100 && next >= first_refresh * 95 / 100 - since.elapsed() - 100,
                 qPrintable(QStringLiteral("%1 ms after %2 ms").arg(next).arg(since.elapsed())));
        qint64 base = 0;
        if (goodbye) {
            base = since.elapsed();
            QVERIFY(peer.send(hand_made_service(instance, 0, 41061)));
        }
        int refresh_queries = 0;
        qint64 removed_at = -1;
        while (since.elapsed() < watch_ms) {
            for (const dns::Message &m : peer.collect(50)) {
                // Only past half its life (earlier ones must list it), and
                // before it is forgotten.
                if (!asks_for(m, instance) || since.elapsed() < qint64{ttl} * 500 || !gone.isEmpty())
                    continue;
                ++refresh_queries;
                if (answers_refresh)
                    QVERIFY(peer.send(hand_made_service(instance, ttl, 41061)));
            }
            if (removed_at < 0 && !gone.isEmpty())
                removed_at = since.elapsed() - base;
        }
        if (removed_after_ms < 0) {
            QVERIFY2(gone.isEmpty(), qPrintable(QStringLiteral("removed after %1 ms").arg(removed_at)));
            QCOMPARE(found.size(), 1); // a refresh with the same data reports nothing new
        } else {
            QVERIFY2(removed_at >= 0, "never removed");
            QCOMPARE(gone[0][0].toString(), QString::fromStdString(instance.substr(0, instance.find('.'))));
            QVERIFY2(std::abs(removed_at - removed_after_ms) < 400, qPrintable(QString::number(removed_at)));
        }
        // Before running out it was asked for again.
        if (!goodbye && ttl < 10)
            QVERIFY2(refresh_queries >= 1, qPrintable(QString::number(refresh_queries)));
        // With nothing cached, no wake-up is left waiting.
        if (removed_after_ms >= 0)
            QCOMPARE(browser.next_expiry_check_in_ms(), -1);
    }

    void announced_and_answered_on_every_interface()
    {
        // Loopback and the veth both carry the announcements and the answers,
        // PTR as the answer and SRV, TXT and A beside it, with the
        // listener's own address; a question is answered where it was asked.
        const QNetworkInterface veth = test_link();
        if (!veth.isValid())
            QSKIP("no veth towards a stand-in LAN host here");
        const int lo = loopback_index();
        Peer watch;
        QString error;
        QVERIFY2(watch.open(&error), qPrintable(error));
        watch.take(0);
        auto r = responder(41071, 41072);
        QSignalSpy announced(r.get(), &MdnsResponder::announced);
        QVERIFY(r->start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, 3000);
        const std::string instance = r->instance_label().toStdString() + "._oscjson._tcp.local";
        // Whole: PTR answers only, and the records they lead to, the A record 127.0.0.1.
        auto whole = [&](const dns::Message &m) {
            bool srv = false, a = true, has_a = false;
            for (const dns::Record &rec : m.answers) {
                if (rec.type != dns::type::PTR)
                    return false;
            }
            for (const dns::Record &rec : m.additionals) {
                srv = srv || (rec.type == dns::type::SRV && rec.name == instance && rec.port == 41071);
                if (rec.type == dns::type::A) {
                    has_a = true;
                    a = a && rec.address == 0x7F000001;
                }
            }
            return !m.answers.empty() && srv && has_a && a;
        };
        std::map<int, int> announcements;
        for (const mdns::Packet &p : watch.take(1500)) {
            if (p.message.is_response() && mentions(p.message, r->instance_label())) {
                QVERIFY2(whole(p.message), dns::to_debug_string(p.message).c_str());
                ++announcements[p.interface_index];
            }
        }
        QVERIFY2(announcements[lo] >= 1 && announcements[veth.index()] >= 1,
                 qPrintable(QStringLiteral("lo %1, veth %2").arg(announcements[lo]).arg(announcements[veth.index()])));
        // The VR client's question: type ANY for the service type, from 5353.
        dns::Message ask;
        ask.questions = {dns::Question{"_oscjson._tcp.local", dns::type::ANY, dns::CLASS_IN, false}};
        for (const int interface : {lo, veth.index()}) {
            QTest::qWait(1100); // past the one-second spacing
            watch.take(0);
            QVERIFY(watch.link().send(ask, interface));
            bool answered = false;
            for (const mdns::Packet &p : watch.take(400)) {
                if (p.message.is_response() && mentions(p.message, r->instance_label())) {
                    QCOMPARE(p.interface_index, interface);
                    QVERIFY2(whole(p.message), dns::to_debug_string(p.message).c_str());
                    answered = true;
                }
            }
            QVERIFY2(answered, qPrintable(QStringLiteral("no answer on interface %1").arg(interface)));
        }
        // The goodbye too: PTR answers, the rest beside them, every TTL 0.
        watch.take(0);
        r->stop();
        bool goodbye = false;
        for (const mdns::Packet &p : watch.take(300)) {
            if (p.interface_index != lo || !mentions(p.message, r->instance_label()))
                continue;
            goodbye = p.message.additionals.size() == 5;
            for (const auto *section : {&p.message.answers, &p.message.additionals}) {
                for (const dns::Record &rec : *section)
                    goodbye = goodbye && rec.ttl == 0;
            }
        }
        QVERIFY(goodbye);
    }

    void question_soon_after_an_announcement()
    {
        // A querier that starts just after an announcement has not heard it:
        // its question is answered once the second since then is over, not dropped.
        auto r = responder(41111, 41112);
        QSignalSpy announced(r.get(), &MdnsResponder::announced);
        Peer peer;
        QString error;
        QVERIFY2(peer.open(&error), qPrintable(error));
        QVERIFY(r->start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, 3000);
        // The second announcement, a second after the first.
        int heard = 0;
        QElapsedTimer waited;
        waited.start();
        while (heard < 2 && waited.elapsed() < 2500) {
            for (const dns::Message &m : peer.collect(20))
                heard += m.is_response() && mentions(m, r->instance_label()) ? 1 : 0;
        }
        QCOMPARE(heard, 2);
        QTest::qWait(200);
        dns::Message ask;
        ask.questions = {dns::Question{"_oscjson._tcp.local", dns::type::PTR, dns::CLASS_IN, false}};
        QElapsedTimer since;
        since.start();
        QVERIFY(peer.send(ask));
        qint64 answered_after = -1;
        while (answered_after < 0 && since.elapsed() < 2000) {
            for (const dns::Message &m : peer.collect(20)) {
                if (m.is_response() && mentions(m, r->instance_label()))
                    answered_after = since.elapsed();
            }
        }
        QVERIFY2(answered_after >= 600 && answered_after <= 1200, qPrintable(QString::number(answered_after)));
    }

    void question_floods_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<int>("per_second");
        // From this PC a unicast answer could reach another socket on the
        // port: the group hears it, at most once a second. A resolver on a
        // port of its own gets at most 20 a second.
        QTest::newRow("asking for unicast answers, from this PC") << false << 1;
        QTest::newRow("a resolver on a port of its own") << true << 20;
    }
    void question_floods()
    {
        // 2,000 questions get a handful of answers: at most the rate's worth
        // for the seconds the flood took (about one here; many more under an
        // emulator on a busy machine), and the second it began and ended in.
        QFETCH(bool, legacy);
        QFETCH(int, per_second);
        auto r = responder(41081, 41082);
        QSignalSpy announced(r.get(), &MdnsResponder::announced);
        QString error;
        QVERIFY(r->start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, 3000);
        QTest::qWait(1100);
        Peer group;
        QVERIFY2(group.open(&error), qPrintable(error));
        group.take(0);
        QUdpSocket resolver;
        QVERIFY(resolver.bind(QHostAddress::AnyIPv4, 0));
        dns::Message ask;
        ask.questions = {dns::Question{"_oscjson._tcp.local", dns::type::PTR, dns::CLASS_IN, !legacy}};
        int answers = 0;
        auto count = [&](const std::vector<dns::Message> &got) {
            for (const dns::Message &m : got)
                answers += m.is_response() && mentions(m, r->instance_label()) ? 1 : 0;
        };
        QElapsedTimer flood;
        flood.start();
        for (int burst = 0; burst < 20; ++burst) {
            for (int i = 0; i < 100; ++i)
                QVERIFY(legacy ? send_legacy(resolver, ask) : group.send(ask));
            count(legacy ? collect_legacy(resolver, 50) : group.collect(50));
        }
        const qint64 seconds = flood.elapsed() / 1000 + 2;
        count(legacy ? collect_legacy(resolver, 500) : group.collect(500));
        const qint64 most = per_second * seconds;
        QVERIFY2(answers >= 1 && answers <= most,
                 qPrintable(QStringLiteral("%1 answers, at most %2 in %3 s").arg(answers).arg(most).arg(seconds)));
    }

    void goodbye_waits_a_second_data()
    {
        QTest::addColumn<int>("back_after_ms"); // -1: never
        QTest::newRow("gone") << -1;
        QTest::newRow("back within the second") << 300;
    }
    void goodbye_waits_a_second()
    {
        // A goodbye takes effect a second later; a service back before then never left.
        QFETCH(int, back_after_ms);
        const std::string instance = std::string("Flap-") + QTest::currentDataTag()[0] + "._oscjson._tcp.local";
        Peer peer;
        QString error;
        QVERIFY2(peer.open(&error), qPrintable(error));
        MdnsBrowser browser("_oscjson._tcp");
        QSignalSpy found(&browser, &MdnsBrowser::resolved);
        QSignalSpy gone(&browser, &MdnsBrowser::removed);
        QVERIFY2(browser.start(&error), qPrintable(error));
        QVERIFY(peer.send(hand_made_service(instance, 4500, 41091)));
        QTRY_COMPARE_WITH_TIMEOUT(found.size(), 1, 2000);
        QElapsedTimer since;
        since.start();
        QVERIFY(peer.send(hand_made_service(instance, 0, 41091)));
        if (back_after_ms >= 0) {
            QTest::qWait(back_after_ms);
            QVERIFY(peer.send(hand_made_service(instance, 4500, 41091)));
            QTest::qWait(2000);
            QCOMPARE(gone.size(), 0);
            QCOMPARE(found.size(), 1);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 1, 3000);
        QVERIFY2(since.elapsed() >= 900, qPrintable(QString::number(since.elapsed())));
    }

    void full_table_data()
    {
        QTest::addColumn<bool>("junk_resolves");
        QTest::newRow("unresolved junk") << false;
        QTest::newRow("junk that resolves") << true;
    }
    void full_table()
    {
        // 64 services with the longest TTL a record can carry fill the
        // table; one announced after them is still resolved, and nothing is
        // kept past 75 minutes.
        QFETCH(bool, junk_resolves);
        Peer peer;
        QString error;
        QVERIFY2(peer.open(&error), qPrintable(error));
        MdnsBrowser browser("_oscjson._tcp");
        QSignalSpy found(&browser, &MdnsBrowser::resolved);
        QVERIFY2(browser.start(&error), qPrintable(error));
        for (int i = 0; i < MdnsBrowser::MAX_INSTANCES + 8; ++i) {
            dns::Message junk =
                hand_made_service("Junk-" + std::to_string(i) + "._oscjson._tcp.local", 0xFFFFFFFFu, 41100);
            if (!junk_resolves)
                junk.answers.resize(1); // the PTR alone
            QVERIFY(peer.send(junk));
            if (i % 16 == 15)
                QTest::qWait(20);
        }
        QTest::qWait(300);
        const qint64 next = browser.next_expiry_check_in_ms();
        // The first refresh at 80 % of the capped TTL (a coarse timer may move it by 5 %).
        QVERIFY2(next > 0 && next <= qint64{MdnsBrowser::MAX_TTL} * 800 * 105 / 100, qPrintable(QString::number(next)));
        const int before = static_cast<int>(found.size());
        QVERIFY(peer.send(hand_made_service("Real-1._oscjson._tcp.local", 4500, 41101)));
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(found.begin(), found.end(),
                                             [](const QList<QVariant> &hit) { return hit[0].toString() == "Real-1"; }),
                                 2000);
        QVERIFY(found.size() > before);
    }

    void ipv6_listener_data()
    {
        QTest::addColumn<int>("bound"); // what the OSC listener holds
        QTest::addColumn<QString>("listener");
        QTest::addColumn<bool>("advertised");
        QTest::newRow("\"::\", taking IPv4 too") << int(QHostAddress::Any) << "::" << true;
        QTest::newRow("\"::\", IPv6 only") << int(QHostAddress::AnyIPv6) << "::" << false;
        QTest::newRow("\"::1\"") << int(QHostAddress::LocalHostIPv6) << "::1" << false;
    }
    void ipv6_listener()
    {
        // The VR client finds services over IPv4 only: an IPv6 listener is
        // advertised at 127.0.0.1 when it takes IPv4 too, and its tree served
        // there; otherwise nothing is advertised and the error says why.
        QFETCH(int, bound);
        QFETCH(QString, listener);
        QFETCH(bool, advertised);
        QUdpSocket osc;
        QVERIFY2(osc.bind(QHostAddress(QHostAddress::SpecialAddress(bound)), 0), qPrintable(osc.errorString()));
        Peer watch;
        QString error;
        QVERIFY2(watch.open(&error), qPrintable(error));
        OscQueryService service;
        QSignalSpy announced(&service, &OscQueryService::announced);
        QCOMPARE(service.advertise(QHostAddress(listener), osc.localPort(), {}, &error), advertised);
        if (!advertised) {
            QVERIFY2(error.contains(QStringLiteral("over IPv4 only")), qPrintable(error));
            QCOMPARE(service.http_port(), quint16{0});
            QVERIFY(watch.collect(1500, true).empty());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, 3000);
        int a_records = 0;
        for (const dns::Message &m : watch.collect(200, true)) {
            for (const dns::Record &r : m.additionals) {
                if (r.type == dns::type::A && mentions(m, service.instance_name())) {
                    QCOMPARE(r.address, uint32_t{0x7F000001});
                    ++a_records;
                }
            }
        }
        QVERIFY(a_records >= 1);
        QObject owner;
        int status = 0;
        QByteArray body;
        oscquery::http_get(&owner, QHostAddress::LocalHost, service.http_port(), "/?HOST_INFO",
                           [&](int s, QByteArray b) {
                               status = s;
                               body = b;
                           });
        QTRY_COMPARE_WITH_TIMEOUT(status, 200, 4000);
        QVERIFY2(body.contains("\"OSC_IP\":\"127.0.0.1\""), body.constData());
    }

    void vr_client_tree_read_and_refreshed()
    {
        test::VrClientTree vr({"a", "b"});
        QString error;
        QVERIFY2(vr.start(&error), qPrintable(error));

        VrClientDiscovery discovery;
        QSignalSpy found(&discovery, &VrClientDiscovery::found);
        QSignalSpy trees(&discovery, &VrClientDiscovery::tree_read);
        discovery.refresh_tree(); // nothing found yet: nothing to read
        QVERIFY2(discovery.start(&error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(found.size(), 1, 8000);
        QTRY_COMPARE_WITH_TIMEOUT(trees.size(), 1, 1000);
        QCOMPARE(test::tree_bool_params(trees[0][0].toByteArray()), (std::vector<std::string>{"a", "b"}));

        // Another avatar: two requests at once bring one read, of the tree as it is now.
        vr.set_params({"c"});
        discovery.refresh_tree();
        discovery.refresh_tree();
        QTRY_COMPARE_WITH_TIMEOUT(trees.size(), 2, 4000);
        QTest::qWait(500);
        QCOMPARE(trees.size(), 2);
        QCOMPARE(test::tree_bool_params(trees[1][0].toByteArray()), std::vector<std::string>{"c"});

        // A service that does not answer now is asked again a second later.
        QTest::qWait(VrClientDiscovery::TREE_INTERVAL_MS);
        vr.close_http();
        discovery.refresh_tree();
        QTest::qWait(VrClientDiscovery::TREE_RETRY_MS / 2);
        vr.set_params({"d"});
        QVERIFY2(vr.reopen_http(&error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(trees.size(), 3, 4000);
        QCOMPARE(test::tree_bool_params(trees[2][0].toByteArray()), std::vector<std::string>{"d"});

        // Requests in a stream (a flood of /avatar/change) begin a read at most once a second.
        QElapsedTimer flood;
        flood.start();
        while (flood.elapsed() < 2000) {
            discovery.refresh_tree();
            QTest::qWait(20);
        }
        QTest::qWait(VrClientDiscovery::TREE_INTERVAL_MS + 500);
        QVERIFY2(trees.size() >= 4 && trees.size() <= 3 + 3, qPrintable(QString::number(trees.size())));

        // Stopped: nothing more is read.
        discovery.stop();
        discovery.refresh_tree();
        const qsizetype before = trees.size();
        QTest::qWait(500);
        QCOMPARE(trees.size(), before);
    }

    void quiet_when_nobody_asks()
    {
        auto r = responder(41051, 41052);
        QSignalSpy announced(r.get(), &MdnsResponder::announced);
        Peer watch;
        QString error;
        QVERIFY2(watch.open(&error), qPrintable(error));
        QVERIFY(r->start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, 3000);
        // Three probes, then two announcements a second apart ...
        std::vector<dns::Message> startup = watch.collect(1500);
        int probes = 0, announcements = 0;
        for (const dns::Message &m : startup) {
            if (!m.is_response() && !m.authorities.empty())
                ++probes;
            else if (m.is_response() && m.answers.size() == 2 && m.additionals.size() == 5)
                ++announcements;
        }
        QCOMPARE(announcements, 2);
        // ... and then nothing at all, on any interface.
        QVERIFY(watch.collect(3000, true).empty());
    }
};

QTEST_GUILESS_MAIN(TestMdns)
#include "test_mdns.moc"
