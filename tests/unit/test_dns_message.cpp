// The DNS message codec: exact wire forms, compression both ways, and the
// hostile datagrams anyone on the link can send to port 5353.

#include "osc/oscquery/dns_message.h"

#include <QByteArray>
#include <QTest>

using namespace tessarune::dns;

// round_trip_data keeps a Message in a test data column, and QFETCH reads it back through Qt's
// meta-type system. The macro specialises a Qt template, so it stands at global scope with the
// full type name.
Q_DECLARE_METATYPE(tessarune::dns::Message)

namespace tessarune::dns {
// QCOMPARE finds this overload by argument-dependent lookup, so it must live in Message's own
// namespace. QTest frees the text with delete[], which is why it is copied with qstrdup.
char *toString(const Message &m)
{
    return qstrdup(to_debug_string(m).c_str());
}
} // namespace tessarune::dns

namespace {

// Takes the length from the array type, so zero bytes inside a literal survive; N - 1 drops just
// the terminator. B("\x00\x0c\x80\x01") has N = 5 and gives four bytes, where a plain C string
// would end at once.
template <std::size_t N>
QByteArray B(const char (&s)[N])
{
    return QByteArray(s, N - 1);
}

std::optional<Message> parse_bytes(const QByteArray &a)
{
    return parse(reinterpret_cast<const uint8_t *>(a.constData()), static_cast<std::size_t>(a.size()));
}

// A refusal by build becomes an empty array. That can't be mistaken for a message, since the
// header alone takes 12 bytes.
QByteArray built(const Message &m)
{
    const auto bytes = build(m);
    if (!bytes)
        return {};
    return QByteArray(reinterpret_cast<const char *>(bytes->data()), static_cast<qsizetype>(bytes->size()));
}

// Leaves cache_flush at Record's default, unlike the three helpers below: several responders may
// share one PTR name, so a new answer must not push out the others.
Record ptr(std::string name, std::string target, uint32_t ttl = 4500)
{
    Record r;
    r.name = std::move(name);
    r.type = type::PTR;
    r.ttl = ttl;
    r.target = std::move(target);
    return r;
}

// The host goes into target, the same field that holds a PTR's name.
Record srv(std::string name, uint16_t port, std::string host)
{
    Record r;
    r.name = std::move(name);
    r.type = type::SRV;
    r.cache_flush = true;
    r.ttl = 120;
    r.port = port;
    r.target = std::move(host);
    return r;
}

Record txt(std::string name, std::vector<std::string> strings)
{
    Record r;
    r.name = std::move(name);
    r.type = type::TXT;
    r.cache_flush = true;
    r.ttl = 4500;
    r.txt = std::move(strings);
    return r;
}

Record a(std::string name, uint32_t address)
{
    Record r;
    r.name = std::move(name);
    r.type = type::A;
    r.cache_flush = true;
    r.ttl = 120;
    r.address = address;
    return r;
}

// A header: id 0, the given flags and counts.
QByteArray header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0)
{
    QByteArray h;
    // Six 16-bit fields make 12 bytes, so the first name of a message starts at offset 12 (0x0c).
    // The pointer offsets in the tests below count on this.
    for (uint16_t v : {uint16_t{0}, flags, qd, an, ns, ar}) {
        // High byte first, as DNS sends its numbers: 0x1234 goes out as 12 34.
        h.append(static_cast<char>(v >> 8));
        h.append(static_cast<char>(v & 0xFF));
    }
    return h;
}

} // namespace

// QTest runs the private slots as tests; a slot whose name ends in _data fills the rows for the
// slot of the same name without that ending.
class TestDnsMessage : public QObject
{
    Q_OBJECT

private slots:
    void query_wire_form()
    {
        // A one-question PTR query, byte for byte.
        Message m;
        m.questions.push_back(Question{"_oscjson._tcp.local", type::PTR, CLASS_IN, true});
        // Each label follows its length byte and a zero ends the name. After it come type 12 (PTR)
        // and class 0x8001: IN with the top bit set by the question's last argument, the wish for
        // a unicast reply.
        const QByteArray expected = header(0, 1, 0) + B("\x08_oscjson\x04_tcp\x05local\x00") + B("\x00\x0c\x80\x01");
        QCOMPARE(built(m), expected);
        QCOMPARE(parse_bytes(expected), m);
    }

    void compression_on_build()
    {
        // The PTR target's service part and the SRV's host point back at
        // names written before.
        Message m;
        m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
        m.answers = {ptr("_oscjson._tcp.local", "Tessarune-0a1b2c._oscjson._tcp.local"),
                     srv("Tessarune-0a1b2c._oscjson._tcp.local", 4242, "Tessarune-0a1b2c.local")};
        const QByteArray bytes = built(m);
        // The PTR answer: name at 12, target "Tessarune-0a1b2c" + pointer to 12.
        QVERIFY(bytes.contains(B("\x10Tessarune-0a1b2c\xc0\x0c")));
        // The SRV's owner is one pointer to the PTR's target (at 12 + 21 + 10).
        QVERIFY(bytes.contains(B("\xc0\x2b\x00\x21\x80\x01")));
        // Its host: a new first label, then "local" from the first name (at 26).
        QVERIFY(bytes.contains(B("\x10\x92\x10Tessarune-0a1b2c\xc0\x1a")));
        // The byte checks above show where the pointers are written; parsing the message back
        // shows that they lead to the right names.
        const auto back = parse_bytes(bytes);
        QVERIFY(back);
        QCOMPARE(back->answers.size(), std::size_t{2});
        QVERIFY(back->answers[0].same_data(m.answers[0]));
        QVERIFY(back->answers[1].same_data(m.answers[1]));
        QCOMPARE(back->answers[1].port, uint16_t{4242});

        // A suffix that differs in letter case is written out, so the
        // spelling survives.
        Message cased;
        cased.answers = {ptr("_osc._udp.local", "X._osc._udp.LOCAL")};
        const auto again = parse_bytes(built(cased));
        QVERIFY(again);
        // Compared as exact text, since same_name would accept "local" here as well.
        QCOMPARE(again->answers[0].target, std::string("X._osc._udp.LOCAL"));
    }

    void round_trip_data()
    {
        QTest::addColumn<Message>("message");
        Message full;
        // An id other than zero, so that a codec which dropped it would fail the comparison.
        full.id = 0x1234;
        full.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
        full.questions = {Question{"x.local", type::ANY, CLASS_IN, false}};
        full.answers = {ptr("_osc._udp.local", "Tessarune-ffffff._osc._udp.local"),
                        srv("Tessarune-ffffff._osc._udp.local", 9001, "Tessarune-ffffff.local"),
                        txt("Tessarune-ffffff._osc._udp.local", {"txtvers=1", "", "a=b=c"}),
                        a("Tessarune-ffffff.local", 0x7F000001)};
        full.authorities = {a("y.local", 0x0A000001)};
        // An empty list of strings does not come back as it went in; round_trip adjusts what it
        // expects for this record.
        full.additionals = {txt("z.local", {})};
        QTest::newRow("every section, every decoded type") << full;

        Message dotted;
        // After C++ unescaping, the name holds a backslash before the dot and a doubled backslash.
        // Both are escapes in the text form, so everything up to the first bare dot is a single
        // label.
        dotted.answers = {ptr("_oscjson._tcp.local", "My\\. app \\\\ 日本._oscjson._tcp.local")};
        QTest::newRow("dots, backslashes and UTF-8 inside a label") << dotted;

        Message other;
        Record nsec;
        nsec.name = "h.local";
        nsec.type = type::NSEC;
        nsec.ttl = 120;
        // The first two bytes look like a compression pointer to offset 12, this record's own
        // name. As raw data they must come back unchanged, not expanded.
        nsec.rdata = {0xC0, 0x0C, 0x00, 0x04, 0x40, 0x00, 0x00, 0x08};
        other.answers = {nsec};
        QTest::newRow("a type kept as raw data") << other;

        Message goodbye;
        goodbye.flags = FLAG_RESPONSE;
        goodbye.answers = {ptr("_osc._udp.local", "T._osc._udp.local", 0)};
        QTest::newRow("a goodbye (TTL 0)") << goodbye;
    }
    void round_trip()
    {
        QFETCH(Message, message);
        const QByteArray bytes = built(message);
        // Checked first, so that a refusal by build shows up here and not as a parse failure
        // below.
        QVERIFY(!bytes.isEmpty());
        Message expected = message;
        // Just the additionals are adjusted, because that is where the rows put their empty TXT. A
        // row with one in another section needs the same treatment there.
        for (Record &r : expected.additionals) {
            if (r.type == type::TXT && r.txt.empty())
                r.txt = {""}; // an empty TXT is written as one empty string
        }
        // parse_bytes returns an optional; an empty one equals no Message, so a refused parse
        // fails here too.
        QCOMPARE(parse_bytes(bytes), expected);
    }

    void refused_by_build()
    {
        Message long_label;
        // One byte over the limit of 63: the top two bits of a length byte mark a pointer, which
        // leaves six for the length.
        long_label.questions = {Question{std::string(64, 'a') + ".local", type::A, CLASS_IN, false}};
        QVERIFY(!build(long_label));

        Message long_name;
        std::string name;
        for (int i = 0; i < 5; ++i)
            name += std::string(60, 'b') + ".";
        // Each label of 60 is legal by itself; the sum is not. On the wire the name takes 5 * 61 +
        // 6 + 1 = 312 bytes, and 255 are allowed.
        long_name.questions = {Question{name + "local", type::A, CLASS_IN, false}};
        QVERIFY(!build(long_name));

        Message empty_label;
        // A label of length zero is what ends a name on the wire, so an empty one in the middle
        // cannot be written.
        empty_label.questions = {Question{"a..local", type::A, CLASS_IN, false}};
        QVERIFY(!build(empty_label));

        Message long_txt;
        // A TXT string has a single length byte in front, so 255 is the most it can hold.
        long_txt.answers = {txt("t.local", {std::string(256, 'x')})};
        QVERIFY(!build(long_txt));

        // Even with "local" compressed to a pointer, the shortest record takes 5 bytes of name, 10
        // of fixed fields and 61 of text. 200 of them come to at least 15200 bytes.
        Message too_big;
        for (int i = 0; i < 200; ++i)
            too_big.answers.push_back(txt("t" + std::to_string(i) + ".local", {std::string(60, 'x')}));
        QVERIFY(!build(too_big)); // over the 9000 bytes multicast DNS allows
    }

    void hostile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Type A, class IN: the rest of a question after its name. Appended to a bad name, it
        // leaves the name as the thing to refuse.
        const QByteArray q = B("\x00\x01\x00\x01");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("short header") << B("\x00\x00\x84\x00\x00");
        QTest::newRow("question count with no question") << header(0, 1, 0);
        QTest::newRow("counts that cannot fit") << header(0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF) + B("\x00") + q;
        QTest::newRow("name runs off the end") << header(0, 1, 0) + B("\x05local");
        // All 64 bytes of the label are present, so the length byte 0x40 must be the reason for
        // refusal, not the end of the data.
        QTest::newRow("label length over 63 (extended label)")
            << header(0, 1, 0) + B("\x40") + QByteArray(64, 'a') + B("\x00") + q;
        // The literal is split after \x81 because a hex escape takes in every hex digit that
        // follows, and "a" is one. Other rows split theirs for the same reason.
        QTest::newRow("reserved label type 0x80") << header(0, 1, 0)
                                                         + B("\x81"
                                                             "a\x00")
                                                         + q;
        // The name starts at 12 and 0xc00c points to 12, so following it would never end.
        QTest::newRow("pointer to itself") << header(0, 1, 0) + B("\xc0\x0c") + q;
        QTest::newRow("pointer forward") << header(0, 1, 0) + B("\xc0\x10\x00\x00\x01\x00\x01");
        QTest::newRow("a loop back through a forward pointer") << header(0, 2, 0)
                                                                      + B("\x01"
                                                                          "a\x00")
                                                                      + q
                                                                      + B("\x01"
                                                                          "b\xc0\x17")
                                                                      + q + B("\xc0\x15") + q;
        QTest::newRow("pointer past the end") << header(0, 1, 0) + B("\xc0\xff") + q;
        QTest::newRow("half a pointer") << header(0, 1, 0) + B("\xc0");
        {
            // 128 labels of 1 byte = 256 bytes of name: one over the limit.
            QByteArray longname;
            for (int i = 0; i < 128; ++i)
                longname += B("\x01x");
            QTest::newRow("name over 255 bytes") << header(0, 1, 0) + longname + B("\x00") + q;
        }
        {
            // A chain of pointers, each to the one before, building a long name.
            QByteArray body = B("\x3f") + QByteArray(63, 'x') + B("\x00");
            QByteArray msg = header(0, 5, 0) + body + q;
            int prev = 12;
            // The names start at 12, 81, 151, 221 and 291. The last offset used as a target is
            // 221, so the low byte of the pointer is enough; a longer chain would need the high
            // bits too. Each link adds 64 bytes: 65, 129, 193, then 257, so the fourth name is the
            // first one over the limit.
            for (int i = 0; i < 4; ++i) {
                const int here = msg.size();
                msg += B("\x3f") + QByteArray(63, 'y') + QByteArray(1, '\xc0') + QByteArray(1, static_cast<char>(prev))
                       + q;
                prev = here;
            }
            QTest::newRow("pointer chain over 255 bytes") << msg;
        }
        // The owner name "h" for the record rows below; each row goes on with type, class, TTL,
        // data length and data.
        const QByteArray rr = B("\x01h\x00");
        QTest::newRow("A with 3 bytes") << header(FLAG_RESPONSE, 0, 1) + rr
                                               + B("\x00\x01\x00\x01\x00\x00\x00\x78\x00\x03\x7f\x00\x00");
        QTest::newRow("rdata length past the end") << header(FLAG_RESPONSE, 0, 1) + rr
                                                          + B("\x00\x10\x00\x01\x00\x00\x00\x78\x00\x10\x03"
                                                              "abc");
        // The string claims 5 bytes where the record has 1 left. The bytes appended after it keep
        // that read inside the datagram, so the check has to be against the record's own end.
        QTest::newRow("TXT string past its rdata") << header(FLAG_RESPONSE, 0, 1) + rr
                                                          + B("\x00\x10\x00\x01\x00\x00\x00\x78\x00\x02\x05"
                                                              "a")
                                                          + B("bcdefgh");
        // The data length says 4, but the name "a" ends after 3 bytes; the one left over makes the
        // record invalid.
        QTest::newRow("PTR target shorter than rdata") << header(FLAG_RESPONSE, 0, 1) + rr
                                                              + B("\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x04\x01"
                                                                  "a\x00\x00");
        // The six bytes of data are priority, weight and port 9000, with nothing left for the host
        // name.
        QTest::newRow("SRV without its target")
            << header(FLAG_RESPONSE, 0, 1) + rr + B("\x00\x21\x00\x01\x00\x00\x00\x78\x00\x06\x00\x00\x00\x00\x23\x28");
        QTest::newRow("record cut in its TTL") << header(FLAG_RESPONSE, 0, 1) + rr + B("\x00\x01\x00\x01\x00\x00");
    }
    void hostile()
    {
        QFETCH(QByteArray, bytes);
        // One bad part refuses the whole message; nothing is returned for the questions or records
        // read before it.
        QVERIFY(!parse_bytes(bytes));
    }

    void accepted_edge_cases()
    {
        // The longest name allowed: 255 bytes on the wire.
        QByteArray name;
        // 127 labels of two bytes are 254, and the zero that opens the next literal makes 255. One
        // more label gives the row refused above as too long.
        for (int i = 0; i < 127; ++i)
            name += B("\x01x");
        const auto m = parse_bytes(header(0, 1, 0) + name + B("\x00\x00\x01\x00\x01"));
        QVERIFY(m);
        // As text there are 127 letters and 126 dots between them, with no dot at the end: 253.
        QCOMPARE(m->questions.front().name.size(), std::size_t{127 * 2 - 1});
        // Bytes after the counted sections are ignored.
        QVERIFY(parse_bytes(header(0, 0, 0) + B("trailing")));
        // A pointer into an earlier record's data (a PTR target's tail).
        const QByteArray msg = header(FLAG_RESPONSE, 0, 2)
                               + B("\x01s\x00\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x05\x01i\x01t\x00")
                               + B("\xc0\x1b\x00\x01\x80\x01\x00\x00\x00\x78\x00\x04\x7f\x00\x00\x01");
        // The first record's data starts at 12 + 3 + 10 = 25 and holds the labels "i" and "t". The
        // second record's name points to 0x1b, 27, so it reads as "t" alone.
        const auto back = parse_bytes(msg);
        QVERIFY(back);
        QCOMPARE(back->answers[1].name, std::string("t"));
        QVERIFY(back->answers[1].cache_flush);
        QCOMPARE(back->answers[1].address, uint32_t{0x7F000001});
        // Questions carry the unicast-response bit apart from the class.
        const auto qu = parse_bytes(header(0, 1, 0) + B("\x01q\x00\x00\xff\x80\x01"));
        // The wire class is 0x8001, and klass must come out without the top bit. The same bit in a
        // record means cache_flush.
        QVERIFY(qu && qu->questions[0].unicast_response && qu->questions[0].klass == CLASS_IN);
    }

    void names_compare_without_case()
    {
        QVERIFY(same_name("Tessarune-ABCDEF._osc._udp.local", "tessarune-abcdef._OSC._UDP.LOCAL"));
        QVERIFY(!same_name("a.local", "b.local"));
        // One name being the start of the other is not enough; the lengths must agree as well.
        QVERIFY(!same_name("a.local", "a.local.x"));
    }
};

// The codec needs no event loop or application object, so the test runs without one.
QTEST_APPLESS_MAIN(TestDnsMessage)
#include "test_dns_message.moc"
