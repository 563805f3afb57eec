// The OSC bridge under concurrent use, over real UDP sockets on 127.0.0.1:
// restarts while triggers pour in, the record swapped while triggers are
// handled, the sender shared by many threads, and the worker destroyed with
// triggers queued for a GUI thread that is not serving them. Built to run under
// ThreadSanitizer as well; nothing here asserts on time, only the test
// timeout bounds a hang.

#include "base/log.h"
#include "base/paths.h"
#include "osc/osc_codec.h"
#include "osc/osc_sender.h"
#include "osc/osc_worker.h"
#include "osc/platform/udp.h"
#include "test_support.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <stop_token>
#include <thread>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#endif

using namespace tessarune;
using namespace std::chrono_literals;

using test::free_udp_port;

namespace {

std::vector<osc::Message> decode(const QByteArray &bytes)
{
    std::vector<osc::Message> out;
    if (!osc::decode_packet(reinterpret_cast<const uint8_t *>(bytes.constData()),
                            static_cast<std::size_t>(bytes.size()), out))
        out.clear();
    return out;
}

osc::Message reset_of(const std::string &name)
{
    return {std::string(PARAM_PREFIX) + name, {false}};
}

// Sends one trigger datagram per call to whatever port the worker listens on
// at the moment; reopens its socket when that port changes. Not a QObject, so
// it is free to live on any thread.
class TriggerSender
{
public:
    explicit TriggerSender(std::string param) : bytes_(osc::encode_message(PARAM_PREFIX + param, {true})) {}

    void send_to(quint16 port)
    {
        if (port != port_) {
            if (!platform::UdpSendSocket::open("127.0.0.1", port, socket_, nullptr))
                socket_.reset();
            port_ = port;
        }
        if (socket_)
            socket_->send(bytes_.data(), bytes_.size(), nullptr);
    }

private:
    std::vector<uint8_t> bytes_;
    std::unique_ptr<platform::UdpSendSocket> socket_;
    quint16 port_ = 0;
};

// A receive buffer for the peer large enough to hold every datagram of a test
// at once (root may exceed the system's cap; others get what the cap allows).
void enlarge_receive_buffer(QUdpSocket &socket, int bytes)
{
#ifdef Q_OS_LINUX
    const auto fd = static_cast<int>(socket.socketDescriptor());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
#else
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytes);
#endif
}

int receive_buffer(QUdpSocket &socket)
{
    return socket.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
}

} // namespace

class TestOscConcurrency : public QObject
{
    Q_OBJECT

    // The record as the tray shares it: an immutable snapshot behind a mutex,
    // swapped as a whole.
    std::shared_ptr<const Settings> current() const
    {
        handler_reads_.fetch_add(QThread::currentThread() != thread() ? 1 : 0, std::memory_order_relaxed);
        const std::lock_guard lock(mutex_);
        return config_;
    }
    void set_config(std::shared_ptr<const Settings> next)
    {
        const std::lock_guard lock(mutex_);
        config_ = std::move(next);
    }

    Settings make_config(const std::string &param, const std::string &text, bool send_chatbox = false) const
    {
        Config cfg = Config::object();
        cfg["enabled"] = true;
        cfg["send_chatbox"] = send_chatbox;
        cfg["links"] = Config::array({{{"param", param}, {"text", text}}, {{"param", "final"}, {"text", "last word"}}});
        peer_->aim(cfg, listen_port_);
        return parse_settings(cfg);
    }

    // Everything the peer holds now, decoded; a datagram that does not decode
    // as exactly one message shows up as an empty message.
    std::vector<osc::Message> drain_peer()
    {
        std::vector<osc::Message> got;
        while (peer_->hasPendingDatagrams()) {
            const auto decoded = decode(peer_->receiveDatagram().data());
            got.push_back(decoded.size() == 1 ? decoded.front() : osc::Message{});
        }
        return got;
    }

    // Waits, serving the GUI thread, until every queued handler has finished,
    // then empties the peer; then proves the bridge still answers: the trigger
    // is sent again until its reset comes back (a lost datagram is no failure,
    // a bridge that never answers is, through the test timeout).
    void settle_then_expect_answer()
    {
        QCoreApplication::processEvents();
        drain_peer();
        TriggerSender final_trigger("final");
        for (;;) {
            final_trigger.send_to(worker_->listening_port());
            for (int i = 0; i < 50; ++i) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                peer_->waitForReadyRead(5);
                for (const osc::Message &m : drain_peer()) {
                    if (m == reset_of("final"))
                        return;
                }
            }
        }
    }

    // The whole log, rotated parts first (a storm of copies fills more than one file).
    QByteArray log_bytes() const
    {
        QByteArray bytes;
        for (int n = LOG_KEEP; n >= 1; --n)
            bytes += test::read_file(log_file() + QLatin1Char('.') + QString::number(n));
        return bytes + test::read_file(log_file());
    }

    // The last line logged, in app.log or, when that line filled it, in the
    // part it was rotated into.
    QByteArray last_log_line() const
    {
        QByteArray bytes = test::read_file(log_file());
        if (bytes.isEmpty())
            bytes = test::read_file(log_file() + QStringLiteral(".1"));
        if (bytes.endsWith("\r\n"))
            bytes.chop(2);
        const qsizetype end_of_previous = bytes.lastIndexOf("\r\n");
        return end_of_previous < 0 ? bytes : bytes.mid(end_of_previous + 2);
    }

    // "Copied by OSC: <param> -> <text>" lines of the log, as (param, text).
    std::vector<std::pair<QString, QString>> copies() const
    {
        std::vector<std::pair<QString, QString>> out;
        const QString log = QString::fromUtf8(log_bytes());
        static const QLatin1String marker(" INFO Copied by OSC: ");
        for (const QString &line : log.split(QStringLiteral("\r\n"))) {
            const qsizetype at = line.indexOf(marker);
            if (at < 0)
                continue;
            const QString rest = line.mid(at + marker.size());
            const qsizetype arrow = rest.indexOf(QStringLiteral(" -> "));
            out.emplace_back(rest.left(arrow), arrow < 0 ? QString() : rest.mid(arrow + 4));
        }
        return out;
    }

private slots:
    void init()
    {
        peer_ = std::make_unique<test::OscPeer>();
        QVERIFY(peer_->bound());
        enlarge_receive_buffer(*peer_, 32 * 1024 * 1024);
        listen_port_ = free_udp_port();
        handler_reads_ = 0;
        set_config(std::make_shared<const Settings>(make_config("storm", "storm text")));
        worker_ = std::make_unique<OscWorker>([this] { return current(); },
                                              [this](const QString &text, QString *) {
                                                  ++copies_made_;
                                                  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
                                                  return true;
                                              });
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    }
    void cleanup()
    {
        worker_.reset();
        peer_.reset();
    }

    // "OSCを再起動" pressed over and over while the VR client keeps firing.
    void start_stop_storm_while_triggers_arrive()
    {
        // Each start lets a burst of triggers go, sent as fast as the sender
        // can while the GUI thread goes on restarting. Not an endless flood:
        // under Wine every send is a round trip to wineserver, and a sender
        // that never paused kept it so busy that each restart and each copy
        // waited behind the sends, the longer the quieter the machine (a
        // minute and a half on a quiet one, two seconds under full load).
        constexpr std::ptrdiff_t BURST = 200;
        std::counting_semaphore<> burst(0);
        std::atomic<quint16> port{0};
        std::atomic<quint64> sent{0};
        std::jthread sender([&port, &sent, &burst](std::stop_token stop) {
            TriggerSender trigger("storm");
            while (!stop.stop_requested()) {
                if (burst.try_acquire_for(10ms)) {
                    trigger.send_to(port.load(std::memory_order_acquire));
                    sent.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });

#ifdef _WIN32
        // Under Wine every send of the flooding thread is a round trip to wineserver:
        // 200 restarts there outlast QtTest's five-minute limit on a small machine.
        constexpr int cycles = 40;
#else
        constexpr int cycles = 200;
#endif
        // Each start is checked as it happens: a storm of copies can rotate
        // the first starts' lines out of the log's kept parts.
        for (int i = 0; i < cycles; ++i) {
            // The same port every time: stop must really release it.
            QVERIFY2(worker_->start(), log_bytes().right(400).constData());
            QCOMPARE(worker_->listening_port(), listen_port_);
            QVERIFY2(last_log_line().contains(" INFO OSC listen "), last_log_line().constData());
            port.store(worker_->listening_port(), std::memory_order_release);
            burst.release(BURST);
            QCoreApplication::processEvents(); // serve some clipboard writes
            if (i % 2)
                worker_->stop();
            // every other cycle start() does the stopping itself
        }
        QVERIFY(worker_->start());
        QVERIFY2(last_log_line().contains(" INFO OSC listen "), last_log_line().constData());
        port.store(worker_->listening_port(), std::memory_order_release);
        sender.request_stop();
        sender.join();
        qInfo("%llu triggers sent during %d restarts, %llu dropped by the bounded queue",
              static_cast<unsigned long long>(sent.load()), cycles,
              static_cast<unsigned long long>(worker_->dropped_triggers()));

        settle_then_expect_answer();
        const QByteArray log = log_bytes();
        QVERIFY2(!log.contains(" ERROR "), log.right(800).constData());
        // No start logged twice: the kept parts hold at most one line per start.
        QVERIFY(log.count(" INFO OSC listen ") <= qsizetype{cycles + 1});
        QVERIFY(log.contains(" INFO Copied by OSC: final -> last word\r\n"));
    }

    // The tray replaces the record while handlers read it: each handler works
    // from one whole record. The two records differ in two places, so a
    // handler that mixed them would announce a text its record never announces.
    void record_swapped_whole_while_handlers_read()
    {
        const auto with_announcement = std::make_shared<const Settings>(make_config("p", "alpha text", true));
        const auto silent = std::make_shared<const Settings>(make_config("p", "beta text", false));
        set_config(with_announcement);
        QVERIFY(worker_->start());

        // Each swap meets a trigger: sent, then the record swapped while the
        // listener reads it, then served until a handler has copied it, under
        // the record of that swap. Not a flood from a thread of its own: with
        // a trigger always waiting, processEvents() on Windows goes on
        // handling them for as long as the flood lasts, so the thousand swaps
        // took minutes under Wine, the longer the quieter the machine.
        TriggerSender trigger("p");
        std::vector<osc::Message> received;
        for (int i = 0; i < 1000; ++i) {
            const int copied = copies_made_;
            trigger.send_to(worker_->listening_port());
            set_config(i % 2 ? with_announcement : silent);
            // Five seconds at most: a trigger that never comes slows the run,
            // and the checks below judge it.
            for (QDeadlineTimer give_up(5000); copies_made_ == copied && !give_up.hasExpired();) {
                QCoreApplication::processEvents();
                std::this_thread::sleep_for(100us);
            }
            if (i % 64 == 0) {
                const auto got = drain_peer();
                received.insert(received.end(), got.begin(), got.end());
            }
        }
        set_config(with_announcement);
        {
            const auto got = drain_peer();
            received.insert(received.end(), got.begin(), got.end());
        }
        // The final trigger queues behind every one sent before it: once it is
        // answered, all of them have reached a handler.
        settle_then_expect_answer();
        QCoreApplication::processEvents();
        const auto rest = drain_peer();
        received.insert(received.end(), rest.begin(), rest.end());

        std::map<QString, int> texts;
        for (const auto &[param, text] : copies()) {
            if (param == QLatin1String("final"))
                continue;
            QCOMPARE(param, QStringLiteral("p"));
            QVERIFY2(text == QLatin1String("alpha text") || text == QLatin1String("beta text"), qPrintable(text));
            ++texts[text];
        }
        qInfo("copies: %d alpha, %d beta", texts[QStringLiteral("alpha text")], texts[QStringLiteral("beta text")]);
        // Both records had handlers.
        QVERIFY(texts[QStringLiteral("alpha text")] > 0);
        QVERIFY(texts[QStringLiteral("beta text")] > 0);
        const auto announcement_of = [](const char *text) {
            return osc::Message{CHATBOX_ADDRESS,
                                {chatbox_announcement(QString::fromUtf8(text)).toStdString(), true, false}};
        };
        for (const osc::Message &m : received)
            QVERIFY2(m == announcement_of("alpha text") || m == reset_of("p") || m == announcement_of("last word")
                         || m == reset_of("final"),
                     osc::to_debug_string(m).c_str());
        QVERIFY(!log_bytes().contains(" ERROR "));
    }

    // The tray's quick copy and the handlers share one sender: messages sent
    // from many threads at once arrive as whole datagrams, none mixed or cut.
    void sends_from_many_threads_stay_whole()
    {
        QVERIFY(worker_->start());
        constexpr int threads = 8;
        constexpr int per_thread = 500;
        {
            std::vector<std::jthread> senders;
            std::atomic<int> failures{0};
            for (int t = 0; t < threads; ++t) {
                senders.emplace_back([this, t, &failures] {
                    for (int i = 0; i < per_thread; ++i) {
                        // Fetched afresh each time, as the tray and the handlers do.
                        const std::shared_ptr<OscSender> client = worker_->client();
                        const QString name = QStringLiteral("t%1-%2").arg(t).arg(i);
                        QString error;
                        if (!client || !(i % 2 ? client->send_reset(name, &error) : client->send_chatbox(name, &error)))
                            failures.fetch_add(1, std::memory_order_relaxed);
                    }
                });
            }
            senders.clear(); // joins
            QCOMPARE(failures.load(), 0);
        }

        // Loopback hands each datagram to the peer's buffer within sendto(),
        // so all of them are there now. Each is one of the messages sent,
        // whole, and none arrives twice.
        std::set<std::string> seen;
        const std::vector<osc::Message> got = drain_peer();
        const QString prefix = chatbox_announcement(QString());
        for (const osc::Message &m : got) {
            std::string key;
            if (m.address == CHATBOX_ADDRESS && m.args.size() == 3 && std::holds_alternative<std::string>(m.args[0])
                && m.args[1] == osc::Value(true) && m.args[2] == osc::Value(false)) {
                const QString text = QString::fromStdString(std::get<std::string>(m.args[0]));
                QVERIFY2(text.startsWith(prefix), qPrintable(text));
                key = "chatbox " + text.mid(prefix.size()).toStdString();
            } else if (m.address.starts_with(PARAM_PREFIX) && m.args == std::vector<osc::Value>{false}) {
                key = "reset " + m.address.substr(std::string_view(PARAM_PREFIX).size());
            } else {
                QFAIL(("not a message that was sent: " + osc::to_debug_string(m)).c_str());
            }
            QVERIFY2(seen.insert(key).second, key.c_str());
        }
        for (const std::string &key : seen) {
            const bool chatbox = key.starts_with("chatbox ");
            const QString name = QString::fromStdString(key.substr(key.find(' ') + 1));
            const QStringList parts = name.mid(1).split(QLatin1Char('-'));
            QCOMPARE(parts.size(), 2);
            QCOMPARE(parts[1].toInt() % 2 == 0, chatbox);
        }
        // Loopback drops nothing while the peer's buffer can hold it all.
        if (receive_buffer(*peer_) >= 8 * 1024 * 1024)
            QCOMPARE(got.size(), std::size_t{threads * per_thread});
        else
            QVERIFY(!got.empty());
    }

    // Triggers are queued and the GUI thread does not serve them: destroying
    // the worker must still return at once, and none of them may write the
    // clipboard, log a copy or send anything afterwards.
    void destroy_with_triggers_queued()
    {
        QVERIFY(worker_->start());
        TriggerSender trigger("storm");
        for (int i = 0; i < 64; ++i)
            trigger.send_to(worker_->listening_port());
        // Not serving events: wait until the listener has read a trigger (it
        // asks for the record when a mapped one arrives).
        while (handler_reads_.load(std::memory_order_relaxed) < 1)
            std::this_thread::sleep_for(1ms);
        worker_.reset();

        QCoreApplication::processEvents();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        QVERIFY(!log_bytes().contains("Copied by OSC"));
        QVERIFY(!log_bytes().contains(" ERROR "));
        QVERIFY(drain_peer().empty());
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Settings> config_; // guarded by mutex_
    mutable std::atomic<int> handler_reads_{0};
    int copies_made_ = 0; // by the copier, on the GUI thread
    quint16 listen_port_ = 0;
    std::unique_ptr<test::OscPeer> peer_;
    std::unique_ptr<OscWorker> worker_;
};

QTEST_MAIN(TestOscConcurrency)
#include "test_osc_concurrency.moc"
