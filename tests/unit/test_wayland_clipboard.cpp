// The Wayland clipboard writer against a real libwayland-server compositor
// on a socketpair (tests/unit/fake_compositor): both data-control protocols,
// what the selection offers, pastes served through real pipes (one far
// larger than a pipe holds, read slowly, while the GUI thread goes on; one
// whose reader closes early, which must not end the process by SIGPIPE),
// another program's copy, a compositor without data-control and one that
// goes away.

#include "fake_compositor.h"
#include "tray/platform/clipboard_wayland.h"
#include "tray/platform/data_control_wayland.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <wayland-client-core.h>

#include <memory>

#include <poll.h>
#include <unistd.h>

using namespace tessarune;
using test::FakeCompositor;
using Found = WaylandClipboardOwner::Found;

Q_DECLARE_METATYPE(const wayland::DataControlProtocol *)

namespace {

struct Paste
{
    QByteArray data;
    bool ended = false; // the writer closed its end
};

// Reads a paste while the GUI thread serves it: at most chunk bytes per
// turn of the event loop, until the end or the limit.
Paste read_paste(int fd, int limit_msecs, qsizetype chunk = 1 << 20)
{
    Paste paste;
    QElapsedTimer timer;
    timer.start();
    QByteArray buffer(chunk, Qt::Uninitialized);
    while (timer.elapsed() < limit_msecs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const ssize_t n = ::read(fd, buffer.data(), static_cast<std::size_t>(buffer.size()));
        if (n == 0) {
            paste.ended = true;
            break;
        }
        if (n > 0)
            paste.data.append(buffer.constData(), n);
        else if (errno != EAGAIN && errno != EINTR)
            break;
        else {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 2);
        }
    }
    ::close(fd);
    return paste;
}

struct Setup
{
    std::unique_ptr<FakeCompositor> compositor;
    std::unique_ptr<QObject> parent = std::make_unique<QObject>();
    WaylandClipboardOwner *owner = nullptr;
    Found found = Found::Broken;
    QString error;
};

Setup connect_to(const wayland::DataControlProtocol *protocol)
{
    Setup setup;
    setup.compositor = std::make_unique<FakeCompositor>(protocol);
    wl_display *display = setup.compositor->connect();
    if (display)
        setup.owner = WaylandClipboardOwner::create(setup.parent.get(), display, &setup.found, &setup.error);
    return setup;
}

} // namespace

class TestWaylandClipboard : public QObject
{
    Q_OBJECT

private slots:
    void sets_and_serves_the_selection_data();
    void sets_and_serves_the_selection();
    void large_paste_read_slowly_keeps_the_gui_thread_going();
    void reader_closing_early_ends_only_that_paste();
    void another_programs_copy_ends_the_ownership();
    void compositor_without_data_control();
    void compositor_gone_fails_the_copy();
};

void TestWaylandClipboard::sets_and_serves_the_selection_data()
{
    QTest::addColumn<const wayland::DataControlProtocol *>("protocol");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("latin1_offered");
    QTest::addColumn<QByteArray>("expected");
    const QString japanese = QStringLiteral("日本語 https://example.com/パス");
    const QString latin = QStringLiteral("Café résumé");
    const auto *ext = &wayland::ext_data_control();
    const auto *wlr = &wayland::wlr_data_control();
    QTest::newRow("ext utf-8") << ext << japanese << "text/plain;charset=utf-8" << false << japanese.toUtf8();
    QTest::newRow("wlr utf-8") << wlr << japanese << "text/plain;charset=utf-8" << false << japanese.toUtf8();
    QTest::newRow("wlr text/plain") << wlr << japanese << "text/plain" << false << japanese.toUtf8();
    QTest::newRow("wlr UTF8_STRING") << wlr << japanese << "UTF8_STRING" << false << japanese.toUtf8();
    QTest::newRow("latin-1 STRING") << wlr << latin << "STRING" << true << latin.toLatin1();
    QTest::newRow("STRING refused beyond latin-1") << ext << japanese << "STRING" << false << QByteArray();
    QTest::newRow("unknown type refused") << ext << latin << "image/png" << true << QByteArray();
}

void TestWaylandClipboard::sets_and_serves_the_selection()
{
    QFETCH(const wayland::DataControlProtocol *, protocol);
    QFETCH(QString, text);
    QFETCH(QString, type);
    QFETCH(bool, latin1_offered);
    QFETCH(QByteArray, expected);

    Setup setup = connect_to(protocol);
    QVERIFY2(setup.owner, qPrintable(setup.error));
    QCOMPARE(setup.found, Found::DataControl);
    QCOMPARE(QString::fromLatin1(setup.owner->protocol_name()), QString::fromLatin1(protocol->global));
    QString error;
    QVERIFY2(setup.owner->set_text(text, &error), qPrintable(error));
    QVERIFY(setup.owner->owns());
    QCOMPARE(setup.compositor->selections_set(), 1);
    const std::vector<std::string> types = setup.compositor->offered_types();
    for (const char *utf8 : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT"})
        QVERIFY2(std::find(types.begin(), types.end(), utf8) != types.end(), utf8);
    QCOMPARE(std::find(types.begin(), types.end(), "STRING") != types.end(), latin1_offered);

    const int fd = setup.compositor->request_paste(type.toStdString());
    QVERIFY(fd >= 0);
    const Paste paste = read_paste(fd, 5000);
    QVERIFY2(paste.ended, "the writer never closed the pipe");
    QCOMPARE(paste.data, expected);
}

void TestWaylandClipboard::large_paste_read_slowly_keeps_the_gui_thread_going()
{
    Setup setup = connect_to(&wayland::wlr_data_control());
    QVERIFY2(setup.owner, qPrintable(setup.error));
    // 3 MB of numbered lines, many times what a pipe holds.
    QString text;
    for (int i = 0; i < 100000; ++i)
        text += QStringLiteral("line %1 日本語\n").arg(i, 7, 10, QLatin1Char('0'));
    QVERIFY(setup.owner->set_text(text, nullptr));

    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(5);
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start();
    const int fd = setup.compositor->request_paste("text/plain;charset=utf-8");
    QVERIFY(fd >= 0);
    // Nobody reads for a while: the pipe fills at once, and a writer that
    // waited in write() would stop this thread (and this test) for good.
    QTest::qWait(300);
    QVERIFY2(ticks >= 20, qPrintable(QStringLiteral("%1 timer ticks in 300 ms with a full pipe").arg(ticks)));
    const Paste paste = read_paste(fd, 20000, 16 * 1024);
    QVERIFY2(paste.ended, "the writer never closed the pipe");
    QCOMPARE(paste.data.size(), text.toUtf8().size());
    QVERIFY(paste.data == text.toUtf8());
}

void TestWaylandClipboard::reader_closing_early_ends_only_that_paste()
{
    Setup setup = connect_to(&wayland::ext_data_control());
    QVERIFY2(setup.owner, qPrintable(setup.error));
    const QByteArray big(4 << 20, 'x');
    QVERIFY(setup.owner->set_text(QString::fromLatin1(big), nullptr));
    // Two readers gone: one at once, one after a first piece. A write to a
    // pipe without reader raises SIGPIPE, whose default ends the process.
    for (int round = 0; round < 2; ++round) {
        const int fd = setup.compositor->request_paste("UTF8_STRING");
        QVERIFY(fd >= 0);
        if (round == 1) {
            char piece[100];
            QTRY_VERIFY(::read(fd, piece, sizeof piece) > 0);
        }
        ::close(fd);
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Still here, and the next paste is whole.
    const int fd = setup.compositor->request_paste("UTF8_STRING");
    QVERIFY(fd >= 0);
    const Paste paste = read_paste(fd, 10000);
    QVERIFY(paste.ended);
    QVERIFY(paste.data == big);
}

void TestWaylandClipboard::another_programs_copy_ends_the_ownership()
{
    Setup setup = connect_to(&wayland::wlr_data_control());
    QVERIFY2(setup.owner, qPrintable(setup.error));
    QVERIFY(setup.owner->set_text(QStringLiteral("first"), nullptr));
    QVERIFY(setup.owner->set_text(QStringLiteral("second"), nullptr));
    QCOMPARE(setup.compositor->selections_set(), 2);
    const Paste second = read_paste(setup.compositor->request_paste("text/plain"), 5000);
    QCOMPARE(second.data, QByteArray("second"));

    setup.compositor->cancel_selection();
    QTRY_VERIFY(!setup.owner->owns());
    // The next copy takes it back.
    QVERIFY(setup.owner->set_text(QStringLiteral("third"), nullptr));
    QVERIFY(setup.owner->owns());
    QCOMPARE(read_paste(setup.compositor->request_paste("text/plain"), 5000).data, QByteArray("third"));
}

void TestWaylandClipboard::compositor_without_data_control()
{
    Setup setup = connect_to(nullptr);
    QVERIFY(!setup.owner);
    QCOMPARE(setup.found, Found::NoDataControl);
    QVERIFY(setup.error.contains(QLatin1String("no data-control")));
}

void TestWaylandClipboard::compositor_gone_fails_the_copy()
{
    Setup setup = connect_to(&wayland::ext_data_control());
    QVERIFY2(setup.owner, qPrintable(setup.error));
    QVERIFY(setup.owner->set_text(QStringLiteral("before"), nullptr));
    setup.compositor->drop_clients();
    QString error;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!setup.owner->set_text(QStringLiteral("after"), &error));
    QVERIFY2(timer.elapsed() < 2000, "the failed copy waited");
    QVERIFY2(!error.isEmpty(), "no reason given");
    QVERIFY(!setup.owner->owns());
}

QTEST_GUILESS_MAIN(TestWaylandClipboard)
#include "test_wayland_clipboard.moc"
