// The OSC bridge over real UDP sockets on 127.0.0.1: triggers, the values that
// count as true, the announcement and the reset, start failures and restarts.

#include "base/log.h"
#include "base/paths.h"
#include "config/shared_config.h"
#include "osc/osc_codec.h"
#include "osc/osc_dispatcher.h"
#include "osc/osc_sender.h"
#include "osc/osc_server.h"
#include "osc/osc_worker.h"
#include "test_support.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <mutex>
#include <set>

using namespace tessarune;
using osc::Value;

// Qt Test carries the cells of a data table as QVariants, from addColumn to QFETCH, so the OSC
// types used as columns below are declared to the metatype system. The macro has to stand outside
// any namespace, hence the fully qualified names.
Q_DECLARE_METATYPE(osc::Value)
Q_DECLARE_METATYPE(std::vector<osc::Value>)
Q_DECLARE_METATYPE(std::vector<osc::Message>)

using test::free_udp_port;
using test::J;

// Each test drives a real worker from outside: trigger() sends a datagram to its listening port,
// the worker copies the link's text and answers to peer_, and next_sent() reads that answer.
// Listener and GUI thread run apart, so a test waits for a datagram, a signal or a log line before
// it checks anything. To show that something did not happen, most tests send a "sentinel" link
// afterwards and look at what came before its reset.
class TestOscWorker : public QObject
{
    Q_OBJECT

public:
    // The worker reads its settings through this, by way of the callback given in init(), so a
    // set_config() in the middle of a test reaches a running worker.
    std::shared_ptr<const Settings> current() const { return config_.settings(); }
    void set_config(Config cfg) { config_.replace(std::move(cfg)); }

    // A record whose VR client is our peer socket and whose listener is free.
    Config make_config(const std::string &links_json, bool send_chatbox = false)
    {
        // Needs peer_ to exist already, since the record is aimed at that socket; init() therefore
        // makes the peer before its first call.
        Config cfg = Config::object();
        cfg["enabled"] = true;
        cfg["send_chatbox"] = send_chatbox;
        cfg["links"] = Config::parse(J(links_json));
        peer_->aim(cfg);
        return cfg;
    }

    // Returns as soon as the datagram is out and waits for no effect. The worker must be
    // listening, because the target port is asked from it at each call.
    void trigger(const std::string &address, const std::vector<Value> &args)
    {
        const auto bytes = osc::encode_message(address, args);
        send_raw(QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    }
    // Takes the bytes as they are, so bundles and broken packets can be sent as well as encoded
    // messages. Every call uses a new socket, so the sender's port differs from one datagram to
    // the next; only the loopback address stays the same.
    void send_raw(const QByteArray &bytes)
    {
        QUdpSocket out;
        out.writeDatagram(bytes, QHostAddress::LocalHost, worker_->listening_port());
    }

    // Next message that reached the peer (the VR client's side), or nullopt.
    std::optional<osc::Message> next_sent(int timeout_ms = 5000) { return test::receive_message(*peer_, timeout_ms); }

    // What the worker sends to set a parameter back: the parameter's own address with a single
    // false Bool. Messages are compared whole, so a reset with another type or a second argument
    // would not be equal.
    static osc::Message reset_of(const std::string &name) { return {std::string(PARAM_PREFIX) + name, {false}}; }

    // Reads the file anew at each call. A line the worker has yet to write is missing from the
    // result, so callers first wait for something that comes after it, or poll with QTRY.
    QByteArray log_bytes() const { return test::read_file(log_file()); }
    static QString clipboard() { return QGuiApplication::clipboard()->text(); }

    // Sends one message, then a sentinel, and returns what the peer got before
    // the sentinel's reset: nothing at all when the message sent nothing. The
    // listener handles datagrams in the order they came.
    std::vector<osc::Message> trigger_and_collect(const std::string &address, const std::vector<Value> &args)
    {
        // The current record must hold a link named "sentinel", or its reset never comes. With
        // send_chatbox on, the sentinel is announced before it is reset, and that announcement is
        // part of the returned list.
        trigger(address, args);
        trigger("/avatar/parameters/sentinel", {true});
        std::vector<osc::Message> got;
        // Ends at the sentinel's reset, or when nothing arrives for the 5 seconds next_sent()
        // waits by default. In the second case the list collected so far is returned without a
        // failure of its own.
        while (auto m = next_sent()) {
            if (*m == reset_of("sentinel"))
                return got;
            got.push_back(*m);
        }
        return got;
    }

    // Sends the sentinel as an int (a Bool would be learned) and waits for its
    // reset: what the listener handed over before it has reached the GUI thread.
    bool sync_with_listener()
    {
        // An int 1 counts as true, so the link fires and is reset, yet it is neither learned nor
        // reported as a seen Bool. Two side effects to keep in mind: messages that reach the peer
        // before this reset are thrown away, and the clipboard holds "S" afterwards.
        trigger("/avatar/parameters/sentinel", {int32_t{1}});
        while (auto m = next_sent()) {
            if (*m == reset_of("sentinel"))
                return true;
        }
        return false;
    }
    // The first argument of each recorded signal, in the order of emission: the parameter name for
    // param_learned and param_seen.
    static QStringList names_in(const QSignalSpy &spy)
    {
        QStringList out;
        for (const QList<QVariant> &args : spy)
            out << args.at(0).toString();
        return out;
    }

private slots:
    // Qt Test runs this before every test function and again for every data row, so no row sees
    // the worker, the peer or the clipboard text of the one before.
    void init()
    {
        peer_ = std::make_unique<test::OscPeer>();
        QVERIFY(peer_->bound());
        // The starting record holds the link most tests fire and the sentinel the two sync helpers
        // rely on. A test that replaces the record and still uses those helpers has to add the
        // sentinel again.
        set_config(make_config("[{'param':'url02','text':'https://x.test/2'},{'param':'sentinel','text':'S'}]"));
        copy_refusal_.clear();
        // The worker gets two callbacks: one that returns the current settings and one that does
        // the copying. It is only constructed here; each test calls start() itself, so it can
        // change the record or ask for learning first.
        worker_ = std::make_unique<OscWorker>([this] { return current(); },
                                              [this](const QString &text, QString *error) {
                                                  // Looked up at each copy, so a test can make the
                                                  // clipboard refuse and later accept within one run
                                                  // of the worker. The error text must be set before
                                                  // returning false, because it ends up in the log.
                                                  if (!copy_refusal_.isEmpty()) {
                                                      *error = copy_refusal_;
                                                      return false;
                                                  }
                                                  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
                                                  return true;
                                              });
        // A known content that no link has, so a test can tell "nothing was copied" from
        // "something was copied".
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    }
    void cleanup()
    {
        // The worker goes first: it still holds callbacks into this object and may still send to
        // the peer.
        worker_.reset();
        peer_.reset();
    }

    void values_that_count_as_true_data()
    {
        // The first argument alone decides, by its type: numbers fire when they are not zero,
        // strings and blobs when they are not empty, nil and a missing argument do not fire.
        QTest::addColumn<std::vector<Value>>("args");
        QTest::addColumn<bool>("fires");
        QTest::newRow("no argument") << std::vector<Value>{} << false;
        QTest::newRow("F") << std::vector<Value>{false} << false;
        QTest::newRow("T") << std::vector<Value>{true} << true;
        QTest::newRow("int 0") << std::vector<Value>{int32_t{0}} << false;
        QTest::newRow("int 1") << std::vector<Value>{int32_t{1}} << true;
        // Any non-zero number counts, not just positive ones.
        QTest::newRow("int -1") << std::vector<Value>{int32_t{-1}} << true;
        QTest::newRow("float 0.0") << std::vector<Value>{0.0f} << false;
        // Negative zero has a bit set but compares equal to 0.0, so the decision has to be made by
        // value and not by bytes.
        QTest::newRow("float -0.0") << std::vector<Value>{-0.0f} << false;
        QTest::newRow("float 0.5") << std::vector<Value>{0.5f} << true;
        QTest::newRow("empty string") << std::vector<Value>{std::string()} << false;
        QTest::newRow("string") << std::vector<Value>{std::string("x")} << true;
        QTest::newRow("empty blob") << std::vector<Value>{osc::Blob{}} << false;
        // One byte, itself zero: the length of a blob counts, not its content.
        QTest::newRow("blob") << std::vector<Value>{osc::Blob{0}} << true;
        QTest::newRow("nil") << std::vector<Value>{osc::Nil{}} << false;
        QTest::newRow("int64 0") << std::vector<Value>{int64_t{0}} << false;
        QTest::newRow("double 2") << std::vector<Value>{2.0} << true;
        QTest::newRow("only the first argument counts") << std::vector<Value>{false, true} << false;
        QTest::newRow("further arguments ignored") << std::vector<Value>{true, false} << true;
    }
    void values_that_count_as_true()
    {
        QFETCH(std::vector<Value>, args);
        QFETCH(bool, fires);
        QVERIFY(worker_->start());
        // The record has send_chatbox off, so a trigger that fires yields exactly one message, the
        // reset, and one that does not fire yields none.
        const auto sent = trigger_and_collect("/avatar/parameters/url02", args);
        if (fires) {
            QCOMPARE(sent.size(), std::size_t{1});
            QCOMPARE(sent.front(), reset_of("url02"));
            QVERIFY(log_bytes().contains(" INFO Copied by OSC: url02 -> https://x.test/2\r\n"));
        } else {
            QVERIFY(sent.empty());
            QVERIFY(!log_bytes().contains("Copied by OSC: url02"));
        }
    }

    void trigger_over_udp_copies_logs_announces_then_resets()
    {
        // The text is wrapped in ASCII spaces and an ideographic space (U+3000). All of it must be
        // gone from the clipboard, the log and the announcement alike.
        set_config(make_config("[{'param':'url02','text':'  https://x.test/2\\u3000'}]", /*send_chatbox=*/true));
        QVERIFY(worker_->start());
        trigger("/avatar/parameters/url02", {true});

        // When the first datagram arrives, the clipboard and the log already hold the copy.
        const auto announcement = next_sent();
        QVERIFY(announcement);
        QCOMPARE(clipboard(), QStringLiteral("https://x.test/2"));
        QVERIFY(log_bytes().contains(" INFO Copied by OSC: url02 -> https://x.test/2\r\n"));
        // The escaped bytes are the UTF-8 form of U+1F4CB, the same sign that opens the prefix in
        // the announcement test below. The string is followed by a true and a false Bool, and the
        // comparison covers all three arguments.
        const osc::Message expected{"/chatbox/input",
                                    {std::string("\xF0\x9F\x93\x8B コピーしました: https://x.test/2"), true, false}};
        QCOMPARE(*announcement, expected);
        // The reset is the second datagram: the announcement has to leave before it.
        QCOMPARE(next_sent(), std::optional(reset_of("url02")));
        QVERIFY(!log_bytes().contains(" ERROR "));
    }

    // A copy the clipboard refused is an error, not a copy: neither logged nor
    // announced as one; the parameter is still set back, so it can fire again.
    void refused_copy_is_reported_not_announced_and_still_reset()
    {
        // Announcements are switched on here on purpose; with them off, the missing announcement
        // would prove nothing.
        set_config(make_config("[{'param':'url02','text':'https://x.test/2'}]", /*send_chatbox=*/true));
        copy_refusal_ = QStringLiteral("process 42 keeps the clipboard open");
        QVERIFY(worker_->start());
        trigger("/avatar/parameters/url02", {true});
        // The first datagram to arrive is already the reset. Since a successful copy is announced
        // before its reset, this shows that no announcement was sent.
        QCOMPARE(next_sent(), std::optional(reset_of("url02")));
        QCOMPARE(clipboard(), QStringLiteral("before"));
        // The reason given by the copy callback follows on a line of its own, below the line that
        // says what failed.
        QVERIFY(log_bytes().contains(" ERROR Copy failed\r\nprocess 42 keeps the clipboard open\r\n"));
        QVERIFY(!log_bytes().contains("Copied by OSC"));
        // Fired again once the clipboard takes it: copied, announced, reset.
        copy_refusal_.clear();
        trigger("/avatar/parameters/url02", {true});
        const auto announcement = next_sent();
        QVERIFY(announcement && announcement->address == "/chatbox/input");
        QCOMPARE(next_sent(), std::optional(reset_of("url02")));
        QCOMPARE(clipboard(), QStringLiteral("https://x.test/2"));
    }

    // The limit of 144 counts code points of the whole message. The prefix takes 11, which leaves
    // 133 for the link's text, and the cut may not fall inside a surrogate pair or inside one
    // visible character.
    void announcement_is_cut_at144_code_points_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sent");
        const QString prefix = QStringLiteral("\U0001F4CB コピーしました: ");
        // Guards the arithmetic of the rows below: were the prefix to change, the 133 used in them
        // would be wrong. QString::size() counts UTF-16 units, hence 12 and not 11.
        QCOMPARE(prefix.size(), 12); // 11 code points, the first one two UTF-16 units
        const QString a200(200, QLatin1Char('a'));
        QTest::newRow("200 ascii") << a200 << prefix + a200.left(133);
        QString astral;
        for (int i = 0; i < 150; ++i)
            astral += QStringLiteral("\U0001F600");
        // Each of these emoji is one code point but two UTF-16 units, so 133 of them are 266 units
        // of the QString. Counting units instead would keep only half as many.
        QTest::newRow("outside the BMP, never split") << astral << prefix + astral.left(2 * 133);
        QTest::newRow("short stays whole") << QStringLiteral("短い") << prefix + QStringLiteral("短い");
        const QString exact(133, QChar(0x3042));
        QTest::newRow("exactly 133") << exact << prefix + exact;
        // Five code points, one user-perceived character: whole or not at all.
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        // 131 letters and the 5 code points of the family make 136, three more than fit. The whole
        // sequence is dropped and two places stay unused, rather than showing a part of the
        // family.
        const QString a131(131, QLatin1Char('a'));
        QTest::newRow("emoji sequence across the cut left out whole") << a131 + family << prefix + a131;
        // 128 + 5 = 133 fills the limit exactly, so the sequence stays and the letters after it
        // are cut.
        QTest::newRow("emoji sequence before the cut kept whole")
            << a200.left(128) + family + a200 << prefix + a200.left(128) + family;
        // Two code points, a letter and a combining accent. After 132 letters only one place is
        // left, so the "e" goes together with its accent instead of standing there without it.
        const QString accented = QStringLiteral("e\u0301");
        QTest::newRow("mark stays with its letter") << a200.left(132) + accented << prefix + a200.left(132);
        // An OSC string ends at its first NUL, so one left in the text would cut off everything
        // behind it at the receiver.
        QTest::newRow("NUL left out") << QStringLiteral("a%1b").arg(QChar(u'\0')) << prefix + QStringLiteral("ab");
    }
    void announcement_is_cut_at144_code_points()
    {
        QFETCH(QString, text);
        QFETCH(QString, sent);
        // First the function alone, then the same text through the running worker, so a cut that
        // is right here but not applied on the way out is noticed too.
        QCOMPARE(chatbox_announcement(text), sent);

        Config cfg = make_config("[{'param':'sentinel','text':'S'}]", true);
        // Added as a value and not through the JSON text, so no character of the row's text needs
        // escaping.
        cfg["links"].push_back({{"param", "long"}, {"text", text.toStdString()}});
        set_config(cfg);
        QVERIFY(worker_->start());
        const auto got = trigger_and_collect("/avatar/parameters/long", {true});
        // trigger_and_collect() stops at the sentinel's reset and leaves that out, but the
        // sentinel is itself announced first, which makes the third message.
        QCOMPARE(got.size(), std::size_t{3}); // announcement, reset, sentinel's announcement
        QCOMPARE(got[0].args.at(0), Value(sent.toStdString()));
        QCOMPARE(got[1], reset_of("long"));
    }

    void lookup_rules_data()
    {
        // Each row gives the links, the parameter that is fired and the text expected to be
        // copied. The rows fix which link is found and which of its fields supplies the text.
        QTest::addColumn<std::string>("links");
        QTest::addColumn<QString>("param");
        QTest::addColumn<QString>("copied"); // empty: nothing copied, nothing sent
        QTest::newRow("later duplicate wins")
            << std::string("[{'param':'p','text':'first'},{'param':'p','text':'second'}]") << "p"
            << "second";
        // The text is a space, U+3000 and a tab. Nothing remains after trimming, so the link
        // counts as having no text: no copy, and no reset either.
        QTest::newRow("white space only text") << std::string("[{'param':'p','text':' \\u3000\\t'}]") << "p"
                                               << "";
        // An empty "text" falls back to "url", the rule that keeps a link usable when only its
        // "url" is filled.
        QTest::newRow("url fallback in memory") << std::string("[{'param':'p','text':'','url':'U'}]") << "p"
                                                << "U";
        QTest::newRow("case-sensitive param") << std::string("[{'param':'P','text':'x'}]") << "p"
                                              << "";
        QTest::newRow("slashes belong to the name")
            << std::string("[{'param':'FT/v2/EyeLeftX','text':'eye'}]") << "FT/v2/EyeLeftX"
            << "eye";
        // Unlike the text, the name is not trimmed: it has to equal what stands in the OSC
        // address, spaces included.
        QTest::newRow("param as stored, not trimmed") << std::string("[{'param':' p ','text':'x'}]") << " p "
                                                      << "x";
    }
    void lookup_rules()
    {
        QFETCH(std::string, links);
        QFETCH(QString, param);
        QFETCH(QString, copied);
        Config cfg = make_config(links);
        // The rows leave the sentinel out, so it is appended here, behind the row's links, where
        // it does not change their order.
        cfg["links"].push_back({{"param", "sentinel"}, {"text", "S"}});
        set_config(cfg);
        QVERIFY(worker_->start());
        const auto sent = trigger_and_collect("/avatar/parameters/" + param.toStdString(), {true});
        if (copied.isEmpty()) {
            QVERIFY(sent.empty());
            // Only the sentinel's own copy reached the clipboard. "before" cannot be expected
            // here, because the sentinel fires as well.
            QCOMPARE(clipboard(), QStringLiteral("S"));
        } else {
            QCOMPARE(sent.size(), std::size_t{1});
            QCOMPARE(sent.front(), reset_of(param.toStdString()));
            // The log is asked and not the clipboard: by now the sentinel has fired too and
            // replaced the copied text with "S".
            QVERIFY(log_bytes().contains(("Copied by OSC: " + param + " -> " + copied + "\r\n").toUtf8()));
        }
    }

    void duplicate_param_is_mapped_once()
    {
        // Five links give three addresses: the second "p" adds none, the empty name is left out,
        // and "url01" is mapped though it has a "url" and no "text".
        set_config(make_config("[{'param':'p','text':'a'},{'param':'q','text':'b'},{'param':'p','text':'c'},"
                               "{'param':'','text':'no name'},{'param':'url01','url':'u'}]"));
        QVERIFY(worker_->start());
        const std::vector<std::string> expected{"/avatar/parameters/p", "/avatar/parameters/q",
                                                "/avatar/parameters/url01"};
        // Compares the order as well: "p" keeps the place of its first link, even though its later
        // link is the one that supplies the text.
        QCOMPARE(worker_->dispatcher()->addresses(), expected);
    }

    // An OSC string ends at a NUL: such a param would reset another one ("a"
    // for "a<NUL>b"), so it never maps, nor does any other control character.
    void param_with_control_character_never_maps()
    {
        // The JSON escapes become real characters when parsed, so the first param holds a NUL and
        // the second ends in a BEL. The plain "a" is the parameter that a string cut at the NUL
        // would hit by mistake.
        set_config(make_config("[{'param':'a\\u0000b','text':'x'},{'param':'a\\u0007','text':'x'},"
                               "{'param':'a','text':'y'},{'param':'sentinel','text':'S'}]"));
        QVERIFY(worker_->start());
        const std::vector<std::string> expected{"/avatar/parameters/a", "/avatar/parameters/sentinel"};
        QCOMPARE(worker_->dispatcher()->addresses(), expected);
        const QByteArray log = log_bytes();
        QCOMPARE(log.count(" WARNING Link not mapped: its param holds a control character: "), qsizetype{2});
        // The log shows the param in escaped form, so the control character itself does not get
        // into the file.
        QVERIFY2(log.contains(": \"a\\u0000b\"\r\n"), log.constData());
        // '?' stands for exactly one character, so this pattern would select "a<NUL>b" if it were
        // mapped. The plain "a" is too short for it, which is why the next datagram must be the
        // sentinel's reset.
        trigger("/avatar/parameters/a?b", {true});
        trigger("/avatar/parameters/sentinel", {true});
        QCOMPARE(next_sent(), std::optional(reset_of("sentinel")));
        QCOMPARE(clipboard(), QStringLiteral("S"));
    }

    void disabled_ignores_even_true()
    {
        Config cfg = make_config("[{'param':'url02','text':'x'}]");
        cfg["enabled"] = false;
        set_config(cfg);
        QVERIFY(worker_->start());
        trigger("/avatar/parameters/url02", {true});
        // The sentinel helpers cannot be used here, since a disabled bridge ignores every link. A
        // wait of 300 ms without an answer has to do.
        QVERIFY(!next_sent(300));
        QCOMPARE(clipboard(), QStringLiteral("before"));
        // The switch is read from the record at every message: no restart needed.
        cfg["enabled"] = true;
        set_config(cfg);
        trigger("/avatar/parameters/url02", {true});
        QCOMPARE(next_sent(), std::optional(reset_of("url02")));
        QCOMPARE(clipboard(), QStringLiteral("x"));
    }

    void bundles_patterns_and_garbage()
    {
        set_config(make_config(
            "[{'param':'url01','text':'one'},{'param':'url02','text':'two'},{'param':'other','text':'o'}]"));
        QVERIFY(worker_->start());

        // The length is given because the data starts with a NUL; without it the array would be
        // empty. Two escaped bytes and the seven of "garbage" make 9.
        send_raw(QByteArray("\x00\x01garbage", 9));
        // The address has 24 bytes and four NULs of padding, 28 in all. The type tag needs four
        // bytes too, but only three follow, so the datagram ends at 31 instead of 32.
        send_raw(QByteArray("/avatar/parameters/url01\0\0\0\0,T\0", 31)); // truncated
        const auto inner =
            osc::encode_bundle(osc::TimeTag{1}, {osc::encode_message("/avatar/parameters/url02", {true})});
        // The second element is itself a bundle, so url02 fires only if the listener goes down
        // into nested bundles. Time tag 1 is OSC's "immediately".
        const auto bundle =
            osc::encode_bundle(osc::TimeTag{1}, {osc::encode_message("/avatar/parameters/url01", {true}), inner});
        send_raw(QByteArray(reinterpret_cast<const char *>(bundle.data()), static_cast<qsizetype>(bundle.size())));

        // A set, so the test asks for both resets without fixing which one comes first.
        std::set<std::string> resets;
        for (int i = 0; i < 2; ++i) {
            const auto m = next_sent();
            QVERIFY(m);
            resets.insert(m->address);
        }
        QCOMPARE(resets, (std::set<std::string>{"/avatar/parameters/url01", "/avatar/parameters/url02"}));

        // "[!1]" takes any last character but '1', which leaves url02 among the three links. The
        // reset goes to the address of the link that matched and not to the pattern.
        trigger("/avatar/parameters/url0[!1]", {true});
        QCOMPARE(next_sent(), std::optional(reset_of("url02")));
        // One of the two choices has no link. That neither stops the other from firing nor counts
        // as an error.
        trigger("/avatar/parameters/{other,nothing}", {int32_t{1}});
        QCOMPARE(next_sent(), std::optional(reset_of("other")));
        trigger("/avatar/parameters/unmapped", {true});
        // This record has no sentinel, so silence is shown by waiting. The final check then covers
        // the whole test: neither the broken datagrams nor an unmapped address is logged as an
        // error.
        QVERIFY(!next_sent(300));
        QVERIFY(!log_bytes().contains(" ERROR "));
    }

    void learning_hands_over_the_first_true_bool_data()
    {
        using M = std::vector<osc::Message>;
        QTest::addColumn<M>("stream");
        QTest::addColumn<bool>("as_bundle");
        QTest::addColumn<QString>("learned");
        // Builds one parameter message from a bare name, adding the address prefix and wrapping
        // the value as its only argument.
        const auto p = [](const std::string &name, Value v) {
            return osc::Message{std::string(PARAM_PREFIX) + name, {std::move(v)}};
        };
        // A false Bool, an int, a float and a string pass by, though some of them would fire a
        // link. url05 is the first true Bool; url06 comes too late.
        QTest::newRow("first true Bool wins")
            << M{p("url01", false),           p("Gesture", int32_t{1}), p("VelocityX", 0.5f),
                 p("Note", std::string("x")), p("url05", true),         p("url06", true)}
            << false << "url05";
        // A parameter that already has a link is learned like any other, and its link fires
        // besides.
        QTest::newRow("mapped or not") << M{p("url02", true), p("url05", true)} << false << "url02";
        QTest::newRow("nested name") << M{p("FT/v2/Blink", true)} << false << "FT/v2/Blink";
        QTest::newRow("in a bundle") << M{p("url01", false), p("url07", true), p("url08", true)} << true << "url07";
        // Seven messages, of which only the last qualifies. The others are a pattern, an empty
        // name, a name with a control character, two addresses outside the parameter prefix and a
        // message with two arguments.
        QTest::newRow("patterns, odd names and other addresses pass")
            << M{p("url0?", true),
                 p("", true),
                 p("a\x01b", true),
                 osc::Message{"/chatbox/typing", {true}},
                 osc::Message{"/avatar/parametersX", {true}},
                 osc::Message{p("two", true).address, {true, true}},
                 p("url09", true)}
            << false << "url09";
        // Learns nothing, so the empty name also means that learning must still be on at the end.
        QTest::newRow("only false and other types") << M{p("url01", false), p("url03", int32_t{1})} << false << "";
    }
    void learning_hands_over_the_first_true_bool()
    {
        QFETCH(std::vector<osc::Message>, stream);
        QFETCH(bool, as_bundle);
        QFETCH(QString, learned);
        QSignalSpy got(worker_.get(), &OscWorker::param_learned);
        QVERIFY(worker_->start());
        worker_->start_learning();
        if (as_bundle) {
            std::vector<std::vector<uint8_t>> elements;
            // The same stream packed into one datagram: the first true Bool has to win inside a
            // bundle as it does across separate messages.
            for (const osc::Message &m : stream)
                elements.push_back(osc::encode_message(m.address, m.args));
            const auto bundle = osc::encode_bundle(osc::TimeTag{1}, elements);
            send_raw(QByteArray(reinterpret_cast<const char *>(bundle.data()), qsizetype(bundle.size())));
        } else {
            for (const osc::Message &m : stream)
                trigger(m.address, m.args);
        }
        // The sentinel goes through the same listener after the stream, so once its reset is back,
        // a learned name would already have been signalled on this thread.
        QVERIFY(sync_with_listener());
        QCOMPARE(names_in(got), learned.isEmpty() ? QStringList{} : QStringList{learned});
        // Learning ends by itself with the first name it hands over and goes on as long as there
        // is none.
        QCOMPARE(worker_->is_learning(), learned.isEmpty());
        // A mapped param that fired while learning was copied as usual.
        if (learned == "url02")
            QVERIFY(log_bytes().contains(" INFO Copied by OSC: url02 -> https://x.test/2\r\n"));
    }

    void nothing_handed_over_when_not_learning()
    {
        // Both spies exist before the start, so no signal can slip past them. "seen" must stay
        // empty throughout, because observing is not switched on in this test.
        QSignalSpy learned(worker_.get(), &OscWorker::param_learned);
        QSignalSpy seen(worker_.get(), &OscWorker::param_seen);
        // Asked for before the start: the listener it makes learns.
        worker_->start_learning();
        QVERIFY(worker_->start());
        trigger("/avatar/parameters/first", {true});
        QVERIFY(sync_with_listener());
        QCOMPARE(names_in(learned), QStringList{"first"});

        // After the first one, and after learning was ended, nothing more.
        trigger("/avatar/parameters/second", {true});
        // Nothing waits for "second" before this, so the listener may read it before, during or
        // after the short spell of learning. Whichever it is, no second name may be signalled once
        // stop_learning() has returned.
        worker_->start_learning();
        worker_->stop_learning();
        trigger("/avatar/parameters/third", {true});
        QVERIFY(sync_with_listener());
        QCOMPARE(learned.size(), 1);
        QCOMPARE(seen.size(), 0);
        QVERIFY(!worker_->is_learning());
    }

    void learning_ends_after_its_timeout()
    {
        QCOMPARE(OscWorker::LEARN_TIMEOUT_MS, 30000);
        // The timeout counts from here even though the worker has not been started. Zero means
        // that no learning is running.
        worker_->start_learning();
        QCOMPARE(worker_->learning_timeout_ms(), 30000);
        worker_->stop_learning();
        QCOMPARE(worker_->learning_timeout_ms(), 0);

        QSignalSpy learned(worker_.get(), &OscWorker::param_learned);
        QSignalSpy timed_out(worker_.get(), &OscWorker::learning_timed_out);
        QVERIFY(worker_->start());
        // A short timeout of its own instead of the default, so the test need not last 30 seconds.
        worker_->start_learning(200);
        QVERIFY(timed_out.wait(5000));
        QVERIFY(!worker_->is_learning());
        // Sent after the timeout and followed by a sync, so "nothing learned" rests on the
        // listener having read the message and not on it being slow.
        trigger("/avatar/parameters/late", {true});
        QVERIFY(sync_with_listener());
        QCOMPARE(learned.size(), 0);
        QCOMPARE(timed_out.size(), 1);
    }

    void observing_reports_each_bool_once_and_is_bounded()
    {
        QSignalSpy seen(worker_.get(), &OscWorker::param_seen);
        QVERIFY(worker_->start());
        // Sent while observing is off. The sync makes sure it has been read before the switch,
        // otherwise it might be counted as seen afterwards.
        trigger("/avatar/parameters/before", {true});
        QVERIFY(sync_with_listener());
        worker_->set_observing(true);
        trigger("/avatar/parameters/a", {true});
        trigger("/avatar/parameters/b", {false});
        trigger("/avatar/parameters/a", {false});
        trigger("/avatar/parameters/i", {int32_t{1}});
        trigger("/avatar/parameters/f", {0.0f});
        QVERIFY(sync_with_listener());
        // "a" is reported once although it came twice, with different values. "b" shows that a
        // false Bool is reported too, unlike in learning, while the int and the float are passed
        // over.
        QCOMPARE(names_in(seen), (QStringList{"a", "b"}));

        worker_->set_observing(false);
        trigger("/avatar/parameters/c", {true});
        QVERIFY(sync_with_listener());
        QCOMPARE(seen.size(), 2);

        // Turned on again, a name counts afresh; the names are bounded.
        seen.clear();
        worker_->set_observing(true);
        // 20 more distinct names than the bound. The reports must stop at MAX_SEEN_PARAMS, so a
        // client that invents names cannot make the set of remembered ones grow without end.
        for (std::size_t i = 0; i < OscServer::MAX_SEEN_PARAMS + 20; ++i)
            trigger("/avatar/parameters/p" + std::to_string(i), {false});
        QVERIFY(sync_with_listener());
        QCOMPARE(std::size_t(seen.size()), OscServer::MAX_SEEN_PARAMS);
    }

    void avatar_change_is_logged_once_while_observing()
    {
        QSignalSpy changed(worker_.get(), &OscWorker::avatar_changed);
        QVERIFY(worker_->start());
        // With observing off, an avatar change is neither signalled nor logged.
        trigger("/avatar/change", {std::string("avtr_off")});
        QVERIFY(sync_with_listener());
        QCOMPARE(changed.size(), 0);
        QCOMPARE(log_bytes().count("Avatar changed"), 0);

        worker_->set_observing(true);
        trigger("/avatar/change", {std::string("avtr_1")});
        QVERIFY(sync_with_listener());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(log_bytes().count(" INFO Avatar changed\r\n"), 1);
        // The next change is a change again, handled a second after the one
        // before; a flood meanwhile is folded into it.
        for (int i = 0; i < 200; ++i)
            trigger("/avatar/change", {std::string("avtr_2")});
        // Shows that the listener has read the flood. The change itself may still be waiting for
        // its interval, which is why the next line polls.
        QVERIFY(sync_with_listener());
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 3000);
        // Longer than one interval, so a third change, had the flood left one pending, would have
        // shown up by now.
        QTest::qWait(OscWorker::AVATAR_CHANGE_INTERVAL_MS + 200);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(log_bytes().count(" INFO Avatar changed\r\n"), 2);
    }

    void start_failures_data()
    {
        // Each row spoils one key of a working record. "vrc_in_*" is where the worker sends and
        // "vrc_out_*" where it listens, so a bad "vrc_out_*" leaves the sender in place
        // (client_kept is true) while a bad "vrc_in_*" leaves no client.
        QTest::addColumn<QString>("key");
        QTest::addColumn<std::string>("value"); // JSON; empty: the key is removed
        QTest::addColumn<bool>("client_kept");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no vrc_in_ip") << "vrc_in_ip" << std::string() << false << "missing key \"vrc_in_ip\"";
        QTest::newRow("no vrc_in_port") << "vrc_in_port" << std::string() << false << "missing key";
        QTest::newRow("no vrc_out_ip") << "vrc_out_ip" << std::string() << true << "missing key \"vrc_out_ip\"";
        QTest::newRow("no vrc_out_port") << "vrc_out_port" << std::string() << true << "missing key";
        QTest::newRow("port is a word") << "vrc_out_port" << std::string("\"abc\"") << true << "is not an integer";
        // JSON true is refused and not read as port 1.
        QTest::newRow("port is a bool") << "vrc_in_port" << std::string("true") << false << "is not an integer";
        QTest::newRow("port out of range") << "vrc_out_port" << std::string("70000") << true << "out of range";
        QTest::newRow("unresolvable listen address")
            << "vrc_out_ip" << std::string("\"no such host\"") << true << "cannot resolve";
        QTest::newRow("unresolvable send address")
            << "vrc_in_ip" << std::string("\"no such host\"") << false << "cannot resolve";
        QTest::newRow("ip not a string") << "vrc_in_ip" << std::string("127") << false << "is not a string";
        QTest::newRow("VR client at any address")
            << "vrc_in_ip" << std::string("\"0.0.0.0\"") << false << "\"vrc_in_ip\" 0.0.0.0 means any address";
        QTest::newRow("VR client at any IPv6 address")
            << "vrc_in_ip" << std::string("\"::\"") << false << "\"vrc_in_ip\" :: means any address";
        QTest::newRow("VR client at the broadcast address")
            << "vrc_in_ip" << std::string("\"255.255.255.255\"") << false
            << "\"vrc_in_ip\" 255.255.255.255 is the broadcast address";
        QTest::newRow("VR client port 0") << "vrc_in_port" << std::string("0") << false << "\"vrc_in_port\" is 0";
        QTest::newRow("listening port 0") << "vrc_out_port" << std::string("0") << true << "\"vrc_out_port\" is 0";
        // This is 2^64 - 1, which would turn into -1 if squeezed into a signed 64-bit number. The
        // message has to show the number as it stands in the record.
        QTest::newRow("huge port reported as written") << "vrc_out_port" << std::string("18446744073709551615") << true
                                                       << "out of range (1 to 65535): 18446744073709551615";
        QTest::newRow("negative port reported as written")
            << "vrc_in_port" << std::string("-1") << false << "out of range (1 to 65535): -1";
    }
    void start_failures()
    {
        QFETCH(QString, key);
        QFETCH(std::string, value);
        QFETCH(bool, client_kept);
        QFETCH(QString, reason);
        Config cfg = make_config("[{'param':'url02','text':'x'}]");
        if (value.empty())
            cfg.erase(key.toStdString());
        else
            cfg[key.toStdString()] = Config::parse(value);
        set_config(cfg);
        // A host name is looked up without blocking: the start fails when it answers.
        if (worker_->start()) {
            // A true from start() means here that a lookup is pending, not that the bridge runs.
            // Its answer comes in through the event loop, which first runs in wait(), so a spy
            // made after start() is early enough.
            QSignalSpy finished(worker_.get(), &OscWorker::start_finished);
            QVERIFY(worker_->is_starting());
            QVERIFY(finished.wait(OscWorker::LOOKUP_TIMEOUT_MS + 2000));
            QCOMPARE(finished.front().front().toBool(), false);
        }
        QVERIFY(!worker_->is_starting());
        // The sender is kept or dropped depending on which half of the record was bad; the
        // listener must be gone in every row.
        QCOMPARE(worker_->client() != nullptr, client_kept);
        QVERIFY(!worker_->is_listening());
        const QByteArray log = log_bytes();
        QVERIFY2(log.contains(" ERROR OSC start failed\r\n"), log.constData());
        QVERIFY2(log.contains(reason.toUtf8()), log.constData());
        QVERIFY(!log.contains("OSC listen"));
    }

    void port_forms_data()
    {
        QTest::addColumn<std::string>("port");
        QTest::addColumn<QString>("logged");
        // "%1" stands for the real port, filled in by the test. With port 5000 the first row gives
        // 5000.75, which must be used as 5000, and the second gives the string "5000".
        QTest::newRow("fraction cut") << std::string("%1.75") << "%1";
        QTest::newRow("string integer") << std::string("\"%1\"") << "%1";
    }
    void port_forms()
    {
        QFETCH(std::string, port);
        QFETCH(QString, logged);
        Config cfg = make_config("[{'param':'url02','text':'x'}]");
        const quint16 p = free_udp_port();
        // Substituted before parsing, so the port really has the JSON type of the row: a number
        // with a fraction, or a string.
        cfg["vrc_out_port"] = Config::parse(QString::fromStdString(port).arg(p).toStdString());
        cfg["vrc_in_port"] = Config::parse(QString::fromStdString(port).arg(peer_->localPort()).toStdString());
        set_config(cfg);
        QVERIFY(worker_->start());
        QCOMPARE(worker_->listening_port(), p);
        const QString in_written = QString::fromStdString(port).arg(peer_->localPort()).remove(QLatin1Char('"'));
        QVERIFY(log_bytes().contains(QStringLiteral(" INFO OSC listen 127.0.0.1:%1 / send 127.0.0.1:%2\r\n")
                                         .arg(logged.arg(p), in_written)
                                         .toUtf8()));
        trigger("/avatar/parameters/url02", {true});
        QCOMPARE(next_sent(), std::optional(reset_of("url02")));
    }

    // A host name is looked up without blocking: start() returns at once and
    // the listener starts when the answer comes; a restart meanwhile replaces
    // the lookup, and only the last start logs.
    void host_name_starts_once_looked_up()
    {
        Config cfg = make_config("[{'param':'url02','text':'x'}]");
        cfg["vrc_in_ip"] = "localhost";
        cfg["vrc_out_ip"] = "localhost";
        set_config(cfg);
        // Made before both starts, so the count below would include a result from the first start,
        // the one that was replaced.
        QSignalSpy finished(worker_.get(), &OscWorker::start_finished);
        QVERIFY(worker_->start());
        QVERIFY(worker_->is_starting());
        QVERIFY(!worker_->is_listening());
        // Started again while the first lookup is still pending. The replaced start must give
        // neither a start_finished nor a line in the log.
        QVERIFY(worker_->start());
        QVERIFY(finished.wait(OscWorker::LOOKUP_TIMEOUT_MS + 2000));
        QTRY_VERIFY(!worker_->is_starting());
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.front().front().toBool(), true);
        QVERIFY(worker_->is_listening());
        const QByteArray log = log_bytes();
        QCOMPARE(log.count(" INFO OSC listen localhost:"), qsizetype{1});
        QVERIFY(!log.contains(" ERROR "));
        trigger("/avatar/parameters/url02", {true});
        QCOMPARE(next_sent(), std::optional(reset_of("url02")));
    }

    // How "oscquery" chooses the listening port, with the configured port free
    // or held by another program. Rows that advertise need a private network
    // (tests/oscquery/run runs this suite in one) and skip elsewhere.
    void observing_reads_the_vr_clients_tree_data()
    {
        QTest::addColumn<QString>("mode");
        // "never": a search of the worker's own for as long as observing is
        // on; "always": the advertised listener's search, which stays.
        QTest::newRow("never") << "never";
        QTest::newRow("always") << "always";
    }
    void observing_reads_the_vr_clients_tree()
    {
        QFETCH(QString, mode);
        if (!test::only_loopback_network())
            QSKIP("uses multicast: needs a private network namespace (tests/oscquery/run)");
        test::VrClientTree vr({"a", "b"});
        QString error;
        QVERIFY2(vr.start(&error), qPrintable(error));
        Config cfg = make_config("[{'param':'url02','text':'x'}]");
        cfg["oscquery"] = mode.toStdString();
        set_config(cfg);
        QVERIFY(worker_->start());
        // The number of mDNS sockets before observing. In "always" it already includes those of
        // the advertised listener; the later checks compare with this number and not with zero.
        const std::optional<int> at_rest = test::mdns_sockets_of_this_process();
        if (!at_rest)
            QSKIP("no /proc/self/net/udp here");
        QSignalSpy read(worker_.get(), &OscWorker::avatar_params_read);
        using Params = std::optional<QStringList>;
        // Distinguishes three cases: no signal yet and a read without a result both give an empty
        // optional, while a tree that was read gives a list, which may itself be empty.
        const auto last = [&] { return read.isEmpty() ? Params() : read.last().at(0).value<Params>(); };

        QSignalSpy seen(worker_.get(), &OscWorker::param_seen);
        worker_->set_observing(true);
        // The first sighting of p1, false on purpose: any Bool counts. The same name is sent again
        // after the avatar change.
        trigger("/avatar/parameters/p1", {false});
        QTRY_VERIFY_WITH_TIMEOUT(!read.isEmpty(), 10000);
        QCOMPARE(last(), Params(QStringList{"a", "b"}));
        // In "never" the worker has no search running, so observing must open a socket of its own.
        // In "always" the running search is used.
        if (mode == QLatin1String("never"))
            QVERIFY(*test::mdns_sockets_of_this_process() > *at_rest);
        // Another avatar: its tree is read at /avatar/change.
        vr.set_params({"c"});
        trigger("/avatar/change", {std::string("avtr_2")});
        QTRY_COMPARE_WITH_TIMEOUT(last(), Params(QStringList{"c"}), 5000);
        QCOMPARE(log_bytes().count(" INFO Avatar changed\r\n"), 1);
        // The new avatar's names on the stream are handed over afresh.
        trigger("/avatar/parameters/p1", {false});
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 3000);
        // A stream of them: one more line now and then, the last one handled too.
        for (int i = 0; i < 50; ++i) {
            // 50 messages 10 ms apart last at least half a second, so they arrive as a stream and
            // not as one burst.
            trigger("/avatar/change", {std::string("avtr_flood")});
            QTest::qWait(10);
        }
        // The tree changes after the last message of the stream. "e" can therefore only be read if
        // that last change is handled late, once the interval is over, and not dropped.
        vr.set_params({"e"});
        QTRY_COMPARE_WITH_TIMEOUT(last(), Params(QStringList{"e"}), 5000);
        // One line for "avtr_2" and at most two for the stream of 50.
        QVERIFY(log_bytes().count(" INFO Avatar changed\r\n") <= 3);

        // Observing off: the worker's own search is gone with its socket, and
        // nothing more is read.
        QTest::qWait(OscWorker::AVATAR_CHANGE_INTERVAL_MS + 200);
        const qsizetype changes = log_bytes().count(" INFO Avatar changed\r\n");
        worker_->set_observing(false);
        // Exactly the number at rest: in "never" the search's socket is closed again, in "always"
        // the listener's own stays open.
        QCOMPARE(*test::mdns_sockets_of_this_process(), *at_rest);
        const qsizetype reads = read.size();
        vr.set_params({"d"});
        trigger("/avatar/change", {std::string("avtr_3")});
        QTest::qWait(1000);
        QCOMPARE(read.size(), reads);
        QCOMPARE(log_bytes().count(" INFO Avatar changed\r\n"), changes);
    }

    void oscquery_modes_data()
    {
        // "held" means that another socket sits on the configured port. The remaining columns say
        // what must follow: whether the worker listens, whether it does so on that port, whether
        // it advertises itself, and whether the mode was warned about.
        QTest::addColumn<QString>("mode"); // "" leaves the key out
        QTest::addColumn<bool>("held");
        QTest::addColumn<bool>("listens");
        QTest::addColumn<bool>("on_configured_port");
        QTest::addColumn<bool>("advertised");
        QTest::addColumn<bool>("warned");
        QTest::newRow("absent, free") << "" << false << true << true << false << false;
        QTest::newRow("absent, held") << "" << true << true << false << true << false;
        QTest::newRow("auto, free") << "auto" << false << true << true << false << false;
        QTest::newRow("auto, held") << "auto" << true << true << false << true << false;
        // "always" takes another port even when the configured one is free.
        QTest::newRow("always, free") << "always" << false << true << false << true << false;
        QTest::newRow("always, held") << "always" << true << true << false << true << false;
        QTest::newRow("never, free") << "never" << false << true << true << false << false;
        // "never" has no way out when the port is held, so this is the one row where the start
        // fails.
        QTest::newRow("never, held") << "never" << true << false << false << false << false;
        // An unknown mode acts like "auto" and adds a warning.
        QTest::newRow("unknown, held") << "sometimes" << true << true << false << true << true;
    }
    void oscquery_modes()
    {
        QFETCH(QString, mode);
        QFETCH(bool, held);
        QFETCH(bool, listens);
        QFETCH(bool, on_configured_port);
        QFETCH(bool, advertised);
        QFETCH(bool, warned);
        if (advertised && !test::only_loopback_network())
            QSKIP("advertises through multicast: needs a private network namespace (tests/oscquery/run)");
        Config cfg = make_config("[{'param':'url02','text':'x'}]");
        if (!mode.isEmpty())
            cfg["oscquery"] = mode.toStdString();
        const quint16 configured = cfg["vrc_out_port"].get<quint16>();
        // Declared outside the if, because it has to hold the port until it is closed on purpose
        // near the end.
        QUdpSocket squatter;
        if (held)
            QVERIFY(squatter.bind(QHostAddress::LocalHost, configured));
        set_config(cfg);
        // The addresses are literal, so nothing has to be looked up and the result of start() is
        // final.
        QCOMPARE(worker_->start(), listens);
        QCOMPARE(worker_->is_listening(), listens);
        const QByteArray log = log_bytes();
        QCOMPARE(log.contains(" WARNING \"oscquery\" not understood; \"auto\" is used: "), warned);
        QCOMPARE(!worker_->oscquery_instance().isEmpty(), advertised);
        if (!listens) {
            QVERIFY(log.contains(" ERROR OSC start failed\r\ncannot listen on 127.0.0.1:"));
            return;
        }
        QCOMPARE(worker_->listening_port() == configured, on_configured_port);
        // The configured port is reported as taken only when it was tried and refused.
        const bool fell_back = held && mode != QLatin1String("always");
        // Zero stands for "not taken". "always" reports zero even when the port is held, since it
        // does not try it.
        QCOMPARE(worker_->oscquery_taken_port(), fell_back ? configured : quint16{0});
        const QString name = worker_->oscquery_instance();
        if (fell_back)
            QVERIFY2(log.contains(QStringLiteral(" INFO OSC listen 127.0.0.1:%1 (port %2 is taken; advertised through "
                                                 "OSCQuery as %3) / send 127.0.0.1:%4\r\n")
                                      .arg(worker_->listening_port())
                                      .arg(configured)
                                      .arg(name)
                                      .arg(peer_->localPort())
                                      .toUtf8()),
                     log.constData());
        else if (advertised)
            QVERIFY(log.contains(QStringLiteral(" INFO OSC listen 127.0.0.1:%1 (advertised through OSCQuery as %2) / ")
                                     .arg(worker_->listening_port())
                                     .arg(name)
                                     .toUtf8()));
        else
            QVERIFY(!log.contains("OSCQuery"));
        trigger("/avatar/parameters/url02", {true});
        QCOMPARE(next_sent(), std::optional(reset_of("url02")));

        if (advertised) {
            // A restart keeps the port and the name peers know, unless the
            // configured port has come free meanwhile in "auto".
            const quint16 port = worker_->listening_port();
            // The squatter still holds the port here, so "auto" has to fall back again and must
            // come out at the same port and name as before.
            QVERIFY(worker_->start());
            QCOMPARE(worker_->listening_port(), port);
            QCOMPARE(worker_->oscquery_instance(), name);
            // With the port free, "auto" goes back to it and stops advertising, while "always"
            // stays advertised on a port of its own.
            squatter.close();
            QVERIFY(worker_->start());
            QCOMPARE(worker_->listening_port() == configured, mode != QLatin1String("always"));
            QCOMPARE(worker_->oscquery_instance().isEmpty(), mode != QLatin1String("always"));
        }
        worker_->stop();
        QVERIFY(worker_->oscquery_instance().isEmpty());
    }

    void port_taken_then_freed_then_restart()
    {
        Config cfg = make_config("[{'param':'url02','text':'x'}]");
        // "auto" would listen elsewhere and advertise; that runs in a private
        // network (test_mdns). Here the port stays the only choice.
        cfg["oscquery"] = "never";
        // Held by pointer, so reset() below can free the port in the middle of the test.
        auto squatter = std::make_unique<QUdpSocket>();
        // Even a squatter that allows sharing must not be joined silently.
        QVERIFY(squatter->bind(QHostAddress::LocalHost, 0,
                               QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
        cfg["vrc_out_port"] = squatter->localPort();
        set_config(cfg);
        QVERIFY(!worker_->start());
        QVERIFY(log_bytes().contains(" ERROR OSC start failed\r\ncannot listen on 127.0.0.1:"));
        // Only the listener failed. The sender is made independently of it and stays usable after
        // a failed start.
        QVERIFY(worker_->client());
        // The sender still works for the tray's own announcement.
        QString error;
        QVERIFY(worker_->client()->send_chatbox(QStringLiteral("t"), &error));
        QVERIFY(next_sent());

        // The same worker is started again without a stop() in between: a failed start must not
        // block the next one.
        squatter.reset();
        QVERIFY(worker_->start());
        trigger("/avatar/parameters/url02", {true});
        QCOMPARE(next_sent(), std::optional(reset_of("url02")));
    }

    void stop_is_idempotent_and_silent()
    {
        // Stopping a worker that was never started must do nothing, and so must the second call in
        // each pair.
        worker_->stop();
        worker_->stop();
        QVERIFY(worker_->start());
        // Remembered before stopping, because the test binds this very port afterwards.
        const quint16 port = worker_->listening_port();
        worker_->stop();
        worker_->stop();
        QVERIFY(!worker_->client() && !worker_->is_listening() && !worker_->dispatcher());
        // The port is really released.
        QUdpSocket again;
        // An exclusive bind, which fails as long as the worker's socket is still open.
        QVERIFY(again.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress));
        const QByteArray log = log_bytes();
        // Counts every line in the file, so a line written by any of the four stop() calls would
        // be noticed.
        QCOMPARE(log.count("\r\n"), 2); // "App started" and one "OSC listen"
    }

    void sender_policy_data()
    {
        QTest::addColumn<QString>("vr_client");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("accepted");
        // With a VR client on this machine, every loopback form is accepted: any 127.x.x.x, ::1
        // and the v4-mapped spelling. With a client on the network, only that one address is,
        // plain or v4-mapped, and loopback is refused.
        QTest::newRow("loopback client, loopback sender") << "127.0.0.1"
                                                          << "127.0.0.1" << true;
        QTest::newRow("loopback client, other loopback") << "127.0.0.1"
                                                         << "127.5.6.7" << true;
        QTest::newRow("loopback client, v6 loopback") << "127.0.0.1"
                                                      << "::1" << true;
        QTest::newRow("loopback client, v4-mapped loopback") << "127.0.0.1"
                                                             << "::ffff:127.0.0.1" << true;
        QTest::newRow("loopback client, LAN stranger") << "127.0.0.1"
                                                       << "192.168.1.20" << false;
        QTest::newRow("LAN client, itself") << "192.168.1.10"
                                            << "192.168.1.10" << true;
        QTest::newRow("LAN client, itself v4-mapped") << "192.168.1.10"
                                                      << "::ffff:192.168.1.10" << true;
        QTest::newRow("LAN client, stranger") << "192.168.1.10"
                                              << "192.168.1.11" << false;
        QTest::newRow("LAN client, loopback") << "192.168.1.10"
                                              << "127.0.0.1" << false;
    }
    void sender_policy()
    {
        QFETCH(QString, vr_client);
        QFETCH(QString, from);
        QFETCH(bool, accepted);
        // Tested on the policy object itself, as datagrams from these addresses could not be sent
        // from a test machine.
        const SenderPolicy policy = SenderPolicy::for_vr_client({QHostAddress(vr_client)});
        QCOMPARE(policy.accepts(QHostAddress(from)), accepted);
    }

    // A burst far larger than the queue: nothing blocks, no thread is added,
    // what cannot wait is counted, and the bridge answers afterwards.
    void burst_is_bounded_and_counted()
    {
        std::string links = "[";
        for (int i = 0; i < 2000; ++i)
            links += (i ? "," : "") + J("{'param':'p" + std::to_string(i) + "','text':'t" + std::to_string(i) + "'}");
        set_config(make_config(links + "]"));
        QVERIFY(worker_->start());
        // Counts the threads of this process through Linux's /proc. Where that directory does not
        // exist, the list is empty and the count is 0 each time.
        const auto threads = [] {
            return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
        };
        // Taken after start(), so the worker's own threads are already included and any increase
        // comes from the burst.
        const qsizetype before = threads();
        qsizetype peak = before;

        // Not serving the GUI thread meanwhile, so the queue fills up.
        constexpr int count = 3000;
        QUdpSocket out;
        // Sends p0 to p1999 and then p0 to p999 again. The loop does not run the event loop, so
        // this thread takes nothing from the queue while it fills.
        for (int i = 0; i < count; ++i) {
            const auto bytes = osc::encode_message("/avatar/parameters/p" + std::to_string(i % 2000), {true});
            out.writeDatagram(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()),
                              QHostAddress::LocalHost, worker_->listening_port());
            if (i % 50 == 0)
                peak = std::max(peak, threads());
        }
        // 2,000 distinct params cannot all wait in the queue: the listener
        // drops some without waiting for anyone.
        QTRY_VERIFY_WITH_TIMEOUT(worker_->dropped_triggers() > 0, 10000);
        // At least one full queue of triggers must still be served: dropping concerns what did not
        // fit, not what was already waiting.
        QTRY_VERIFY_WITH_TIMEOUT(log_bytes().count("Copied by OSC: ") >= qsizetype{OscServer::QUEUE_CAPACITY}, 10000);
        peak = std::max(peak, threads());
        QVERIFY2(peak <= before, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(peak)));
        QTRY_VERIFY_WITH_TIMEOUT(log_bytes().contains(" WARNING OSC triggers dropped: "), 5000);
        // Dropping under load is a warning by design and must not show up as an error.
        QVERIFY(!log_bytes().contains(" ERROR "));
        // Still answering afterwards.
        while (next_sent(50)) {
        }
        // The drain before this may stop at a short pause, so late resets of other params can
        // still come in. The loop below skips them until p3 answers, for up to 50 waits of 100 ms.
        trigger("/avatar/parameters/p3", {true});
        bool answered = false;
        for (int i = 0; i < 50 && !answered; ++i) {
            const auto m = next_sent(100);
            answered = m && *m == reset_of("p3");
        }
        QVERIFY(answered);
    }

    // One datagram never causes more than a bounded amount of work: repeats
    // of a param already waiting are not queued again, and triggers past the
    // bound of one datagram are dropped and counted, with one WARNING line.
    void one_datagram_is_bounded_data()
    {
        // "copies" is how many texts must reach the clipboard and "dropped" the exact value of the
        // drop counter.
        QTest::addColumn<std::string>("address");
        QTest::addColumn<int>("copies");
        QTest::addColumn<int>("dropped");
        // 100 messages: 64 are taken, the 36 after them dropped.
        QTest::newRow("repeats of one param") << std::string("/avatar/parameters/p1") << 1 << 36;
        // The first message selects all 100 links: 64 are taken and the rest
        // of it counts as one; each of the 99 after it counts as one.
        QTest::newRow("fan-out pattern") << std::string("/avatar/parameters/*") << 64 << 100;
        // Three parts of '*' fit any "/avatar/parameters/<name>", so the bound must not depend on
        // how much of the address is spelled out.
        QTest::newRow("fan-out of any depth") << std::string("/*/*/*") << 64 << 100;
    }
    void one_datagram_is_bounded()
    {
        QFETCH(std::string, address);
        QFETCH(int, copies);
        QFETCH(int, dropped);
        std::string links = "[";
        for (int i = 0; i < 100; ++i)
            links += (i ? "," : "") + J("{'param':'p" + std::to_string(i) + "','text':'t" + std::to_string(i) + "'}");
        set_config(make_config(links + "]"));
        QVERIFY(worker_->start());
        // 100 copies of one encoded message. Packed into a single bundle they arrive as one
        // datagram, which is the unit the bound applies to.
        std::vector<std::vector<uint8_t>> elements(100, osc::encode_message(address, {true}));
        const auto bundle = osc::encode_bundle(osc::TimeTag{1}, elements);
        send_raw(QByteArray(reinterpret_cast<const char *>(bundle.data()), static_cast<qsizetype>(bundle.size())));
        // The drops are counted as the listener reads the datagram. This (the
        // GUI) thread waits for the last of them without running its event
        // loop, so it takes nothing from the queue before the listener has
        // read the whole datagram: a repeat of a param is then always still
        // waiting, however slowly the listener runs (under Wine, say).
        const auto drops = [this] { return static_cast<int>(worker_->dropped_triggers()); };
        // Ends early at the expected count. If the count goes past it or falls short, the loop
        // runs out after 5 seconds and the comparison below reports the actual number.
        QDeadlineTimer deadline(5000);
        while (drops() != dropped && !deadline.hasExpired())
            QThread::msleep(1);
        QCOMPARE(drops(), dropped);
        // From here on the event loop runs, and the queued triggers are copied for the first time.
        QTRY_COMPARE_WITH_TIMEOUT(log_bytes().count("Copied by OSC: "), qsizetype{copies}, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(log_bytes().contains(" WARNING OSC triggers dropped: "), 5000);
        QCOMPARE(log_bytes().count(" WARNING OSC triggers dropped: "), qsizetype{1});
        QVERIFY(log_bytes().contains(QStringLiteral(" WARNING OSC triggers dropped: %1 ").arg(dropped).toUtf8()));
        // Checked again after the warning has appeared, so copies that came in late would be
        // counted as well.
        QCOMPARE(log_bytes().count("Copied by OSC: "), qsizetype{copies});
    }

private:
    // Lives as long as the test object, across all tests; init() gives it a fresh record each
    // time.
    SharedConfig config_;
    std::unique_ptr<test::OscPeer> peer_;
    // Its callbacks use this object, so cleanup() destroys it after each test and does not leave
    // it to the destructor.
    std::unique_ptr<OscWorker> worker_;
    QString copy_refusal_; // when set, the clipboard refuses every copy with it
};

// Unlike the pattern test, this one needs an application object: the clipboard belongs to
// QGuiApplication, and signals between threads, timers and lookups are delivered by its event
// loop.
QTEST_MAIN(TestOscWorker)
#include "test_osc_worker.moc"
