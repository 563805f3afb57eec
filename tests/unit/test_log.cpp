// The log file: exact line format, appending, failures on the following lines,
// and whole lines when many threads, or two processes, log at once.

#include "base/log.h"
#include "base/paths.h"
#include "test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <thread>
#include <vector>

using namespace tessarune;

namespace {

// The other process of the two-process cases: this test program started
// again with these arguments, logging like a second start of the program.
constexpr const char *CHILD_SWITCH = "--log-as-second-process";

// Runs in the child that main branches to. It makes no TempHome, and the parent looks for these
// records in its own log file. The child adds records + 1 lines, as setup_logging writes "App
// started" first.
int log_as_second_process(int records)
{
    init_paths();
    setup_logging();
    for (int i = 0; i < records; ++i)
        log_info(QStringLiteral("Second process record %1 \u30c6").arg(i));
    // Closes the log before the process ends, so the parent can count the records once the child
    // has finished.
    shutdown_logging();
    return 0;
}

// Matches the first line of a record; the lines of a description carry no timestamp and do not
// match. The static local compiles the pattern once for the many lines checked against it.
const QRegularExpression &record_line()
{
    static const QRegularExpression re(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} (INFO|WARNING|ERROR) .+$"));
    return re;
}

} // namespace

// The tests that write a log each make a TempHome first, then call setup_logging, log, and call
// shutdown_logging before they read the final contents. Keep that order: the home decides where
// the file lies, and shutdown finishes the writing.
class TestLog : public QObject
{
    Q_OBJECT

private slots:
    void record_format_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("expected");
        // An empty description adds no second line, and the record comes without its final line
        // end; that shows up in the files, not here.
        QTest::newRow("info") << "INFO"
                              << "App started"
                              << ""
                              << "2026-12-20 20:31:08,123 INFO App started";
        QTest::newRow("error with description")
            << "ERROR"
            << "OSC start failed"
            << "port 9001 is taken"
            << "2026-12-20 20:31:08,123 ERROR OSC start failed\r\nport 9001 is taken";
        QTest::newRow("line feed in the message") << "INFO"
                                                  << "Copied by OSC: p -> a\nb"
                                                  << ""
                                                  << "2026-12-20 20:31:08,123 INFO Copied by OSC: p -> a\r\nb";
        // All line ends become CR LF, and the one at the very end is dropped, so the record does
        // not close with an empty line.
        QTest::newRow("multi-line description, any line end")
            << "ERROR"
            << "Parameter change handling error"
            << "first\nsecond\r\nthird\n"
            << "2026-12-20 20:31:08,123 ERROR Parameter change handling error\r\nfirst\r\nsecond\r\nthird";
        // A copied text may hold anything; the log stays text that grep reads.
        QTest::newRow("control characters escaped, tab kept")
            << "INFO"
            << QStringLiteral("Copied by OSC: p -> a") + QChar(0) + QStringLiteral("b\x1b[31m\tc\rd\x7f") + QChar(0x85)
            << ""
            << "2026-12-20 20:31:08,123 INFO Copied by OSC: p -> a\\x00b\\x1b[31m\tc\\x0dd\\x7f\\x85";
        // The line feed after the NUL still breaks the line: escaping control characters must
        // leave line ends alone.
        QTest::newRow("control characters in the description")
            << "WARNING"
            << "Config set aside as x" << QStringLiteral("bad") + QChar(0) + QStringLiteral("\nnext")
            << "2026-12-20 20:31:08,123 WARNING Config set aside as x\r\nbad\\x00\r\nnext";
    }
    void record_format()
    {
        QFETCH(QString, level);
        QFETCH(QString, message);
        QFETCH(QString, description);
        QFETCH(QString, expected);
        // The local time with 123 milliseconds, which must appear after the comma with three
        // digits.
        const QDateTime when(QDate(2026, 12, 20), QTime(20, 31, 8, 123));
        QCOMPARE(format_log_record(when, level.toLatin1().constData(), message, description), expected);
    }

    // A record's time to the second is kept from one record to the next; it
    // must still be the time of each instant, whichever way the clock goes.
    void timestamp_of_each_instant_data()
    {
        QTest::addColumn<QList<qint64>>("instants");
        // A whole second, so base + 999 is its last millisecond and base + 1000 the first of the
        // next.
        const qint64 base = QDateTime(QDate(2026, 12, 20), QTime(20, 31, 8)).toMSecsSinceEpoch();
        QTest::newRow("within one second") << QList<qint64>{base, base + 7, base + 999};
        QTest::newRow("into the next second") << QList<qint64>{base + 999, base + 1000, base + 1001};
        // Goes back within the kept second's neighbourhood, then by one millisecond over a
        // second's edge, then by a whole day (86,400,000 ms). A cache that only looked for later
        // seconds would fail here.
        QTest::newRow("clock set back") << QList<qint64>{base + 1500, base + 200, base - 1, base - 86'400'000};
        const qint64 new_year = QDateTime(QDate(2027, 1, 1), QTime(0, 0)).toMSecsSinceEpoch();
        QTest::newRow("into a new year") << QList<qint64>{new_year - 1, new_year, new_year + 60'000};
        // Before the epoch, C++ division rounds towards zero: -1 / 1000 is 0 with remainder -1.
        // The right answer is second -1 with 999 ms, so the split into seconds must round down.
        QTest::newRow("around the epoch") << QList<qint64>{1, 0, -1, -999, -1000, -1001};
    }
    void timestamp_of_each_instant()
    {
        QFETCH(QList<qint64>, instants);
        // The order of the instants matters: each call meets the second kept by the call before
        // it.
        for (const qint64 ms : instants) {
            // Formatted afresh by Qt each time, as a reference that keeps nothing between calls.
            const QString expected =
                QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
            QCOMPARE(log_timestamp(ms), expected);
        }
    }

    void appends_whole_lines_from_many_threads()
    {
        const test::TempHome home;
        // Written before logging starts, so that opening the log in a way that empties it would be
        // noticed.
        QVERIFY(test::write_file(log_file(), "earlier line\r\n"));
        setup_logging();
        constexpr int threads = 8;
        constexpr int per_thread = 200;
        {
            // A jthread joins in its destructor, so the end of this block waits for all eight
            // threads. The error logged after it is therefore sure to come last.
            std::vector<std::jthread> pool;
            // t is captured by value because the loop goes on changing it while the threads run.
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([t] {
                    for (int i = 0; i < per_thread; ++i)
                        log_info(QStringLiteral("Copied by OSC: t%1 -> %2 \u30c6\U0001F4CB").arg(t).arg(i));
                });
        }
        log_error(QStringLiteral("copy_from_tray failed"), QStringLiteral("reason"));
        shutdown_logging();

        const QByteArray bytes = test::read_file(log_file());
        QVERIFY(bytes.startsWith("earlier line\r\n"));
        QVERIFY(bytes.endsWith("\r\n"));
        // Equal counts mean that no line feed stands without its carriage return, as a torn or
        // mixed write could leave behind.
        QVERIFY(!bytes.contains("\n\n") && bytes.count('\n') == bytes.count("\r\n"));
        const QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        // The earlier line, "App started", 8 * 200 = 1600 records, and the error with its
        // description line: 1604 in all.
        QCOMPARE(lines.size(), 1 + 1 + threads * per_thread + 2);
        const QRegularExpression re(
            QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} (INFO|WARNING|ERROR) .+$"));
        QVERIFY(re.match(lines.at(1)).hasMatch());
        QVERIFY(lines.at(1).endsWith(QStringLiteral(" INFO App started")));
        // Skips the earlier line and "App started" at the front and the description at the end,
        // which has no timestamp.
        for (qsizetype i = 2; i < lines.size() - 1; ++i)
            QVERIFY2(re.match(lines.at(i)).hasMatch(), qPrintable(lines.at(i)));
        QVERIFY(lines.at(lines.size() - 2).endsWith(QStringLiteral(" ERROR copy_from_tray failed")));
        QCOMPARE(lines.last(), QStringLiteral("reason"));
    }

    // A log written for long enough moves aside in whole files of about
    // LOG_ROTATE_BYTES, the newest in app.log, LOG_KEEP old ones kept.
    void rotates_by_size_keeping_whole_lines()
    {
        const test::TempHome home;
        setup_logging();
        const QString filler(200, QLatin1Char('x'));
        // A record here takes a little over 250 bytes, so dividing by 240 gives more than LOG_KEEP
        // + 2 files' worth. That fills the current file and all the kept ones, and pushes at least
        // one old file out.
        const int records = static_cast<int>((LOG_KEEP + 2) * LOG_ROTATE_BYTES / 240);
        for (int i = 0; i < records; ++i)
            log_info(QStringLiteral("Copied by OSC: p%1 -> %2").arg(i).arg(filler));
        log_info(QStringLiteral("the last one"));
        shutdown_logging();

        const auto part = [](int n) { return log_file() + QLatin1Char('.') + QString::number(n); };
        QVERIFY(!QFileInfo::exists(part(LOG_KEEP + 1)));
        // Group 2 is the record's number; it stays empty for "App started" and "the last one",
        // which the loop below skips.
        const QRegularExpression re(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} INFO (Copied by "
                                                   "OSC: p(\\d+) -> x{200}|the last one|App started)$"));
        int previous = -1;
        // Oldest first, the numbers of the records keep rising across the files.
        for (int n = LOG_KEEP; n >= 0; --n) {
            const QString name = n ? part(n) : log_file();
            const QByteArray bytes = test::read_file(name);
            QVERIFY2(!bytes.isEmpty(), qPrintable(name));
            // A record is never split between files, so the one that reaches the limit may run
            // past it; 512 bytes leave room for that.
            QVERIFY2(bytes.size() < LOG_ROTATE_BYTES + 512, qPrintable(name));
            // A file moves aside after it has reached the limit. The current one, n = 0, may be of
            // any size below that.
            if (n)
                QVERIFY2(bytes.size() >= LOG_ROTATE_BYTES, qPrintable(name));
            QVERIFY(bytes.endsWith("\r\n"));
            for (const QString &line : QString::fromUtf8(bytes).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
                const auto m = re.match(line);
                QVERIFY2(m.hasMatch(), qPrintable(line.left(120)));
                if (m.captured(2).isEmpty())
                    continue;
                const int number = m.captured(2).toInt();
                // The oldest records went with the dropped file, so the first number found is
                // taken as it is. From there on each must follow the last without a gap, also from
                // one file to the next.
                if (previous >= 0)
                    QCOMPARE(number, previous + 1);
                previous = number;
            }
        }
        QCOMPARE(previous, records - 1);
        QVERIFY(test::read_file(log_file()).endsWith(" INFO the last one\r\n"));
    }

    // A second start opens the log while the first holds it open: whatever
    // each wrote last, every record of both lands whole, none over another.
    // First one after the other (the first's next line after the second's),
    // then both at once.
    void two_processes_append_whole_lines_data()
    {
        QTest::addColumn<bool>("at_once");
        QTest::newRow("second start, then the first logs on") << false;
        QTest::newRow("both logging at once") << true;
    }
    void two_processes_append_whole_lines()
    {
        QFETCH(bool, at_once);
        const test::TempHome home;
        setup_logging();
        log_info(QStringLiteral("First process before"));
        const int child_records = at_once ? 2000 : 5;
        const int own_records = at_once ? 2000 : 1;

        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        // Starts this same executable; main sees the switch and logs instead of running the tests.
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(CHILD_SWITCH), QString::number(child_records)});
        QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
        // Waiting here puts all of the child's records between the parent's first line and its
        // next one.
        if (!at_once)
            QVERIFY(child.waitForFinished(30000));
        for (int i = 0; i < own_records; ++i)
            log_info(QStringLiteral("First process record %1").arg(i));
        // waitForFinished returns false for a process that has already ended, so the state is
        // asked first. Without that, the one-after-the-other row would fail here.
        QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        log_info(QStringLiteral("First process after"));
        shutdown_logging();

        const QByteArray bytes = test::read_file(log_file());
        QVERIFY(bytes.endsWith("\r\n"));
        QCOMPARE(bytes.count('\n'), bytes.count("\r\n"));
        const QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        // Each process's "App started", its records, and the first's two more.
        QCOMPARE(lines.size(), 2 + child_records + own_records + 2);
        int child_seen = 0;
        int own_seen = 0;
        for (const QString &line : lines) {
            QVERIFY2(record_line().match(line).hasMatch(), qPrintable(line.left(120)));
            // The text " INFO " is six characters long, so the message starts six after its
            // position.
            const qsizetype at = line.indexOf(QStringLiteral(" INFO ")) + 6;
            const QStringView message = QStringView(line).mid(at);
            // Each counter is also the number expected next, so a line counts only when it comes
            // in order. A lost, repeated or swapped record stops the count or leaves it short, and
            // the comparisons below fail. The two processes may interleave freely.
            if (message == QStringLiteral("Second process record %1 \u30c6").arg(child_seen))
                ++child_seen;
            else if (message == QStringLiteral("First process record %1").arg(own_seen))
                ++own_seen;
        }
        QCOMPARE(child_seen, child_records);
        QCOMPARE(own_seen, own_records);
        QVERIFY(lines.last().endsWith(QStringLiteral(" INFO First process after")));
        // Counting from the end: "First process after", the first's single record 0, then the
        // child's last of five, number 4.
        if (!at_once) // the first's next line comes after all of the second's
            QVERIFY(lines.at(lines.size() - 3).endsWith(QStringLiteral("Second process record 4 \u30c6")));
    }

    // The second start's lines take the log past its size and it moves the
    // file aside; the first, still holding the old file, moves nothing again
    // (that would push the second's fresh file down) and goes on in the new one.
    void rotation_by_a_second_process_happens_once()
    {
        const test::TempHome home;
        // Whole lines of 9 bytes, ending 200 to 208 bytes below the limit. The parent's "App
        // started" takes 42 of those and still fits; the child passes the limit within its first
        // few records.
        const QByteArray earlier = QByteArray("earlier\r\n").repeated(static_cast<int>((LOG_ROTATE_BYTES - 200) / 9));
        QVERIFY(test::write_file(log_file(), earlier));
        setup_logging();
        QVERIFY(QFileInfo(log_file()).size() < LOG_ROTATE_BYTES);

        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(CHILD_SWITCH), QStringLiteral("20")});
        QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(QFileInfo::exists(log_file() + QStringLiteral(".1")), "the second process did not rotate");
        log_info(QStringLiteral("First process after 0"));
        log_info(QStringLiteral("First process after 1"));
        shutdown_logging();

        // A second move would have pushed .1 down to .2, so this file must not exist.
        QVERIFY(!QFileInfo::exists(log_file() + QStringLiteral(".2")));
        const QByteArray old = test::read_file(log_file() + QStringLiteral(".1"));
        const QByteArray current = test::read_file(log_file());
        QVERIFY(old.startsWith(earlier));
        QVERIFY(current.endsWith(" INFO First process after 1\r\n"));
        // The filler lines are cut off first, as they are not records and would fail the match
        // below. What remains of the old file and all of the new one are checked together, since
        // the records are spread over both.
        QStringList lines =
            QString::fromUtf8(old.mid(earlier.size())).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        lines += QString::fromUtf8(current).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QStringList messages;
        for (const QString &line : lines) {
            QVERIFY2(record_line().match(line).hasMatch(), qPrintable(line.left(120)));
            messages << line.mid(line.indexOf(QStringLiteral(" INFO ")) + 6);
        }
        // Exactly once each: the move to a new file neither loses a record nor writes it twice.
        for (int i = 0; i < 20; ++i)
            QCOMPARE(messages.count(QStringLiteral("Second process record %1 \u30c6").arg(i)), 1);
        QCOMPARE(messages.count(QStringLiteral("First process after 0")), 1);
        QCOMPARE(messages.count(QStringLiteral("App started")), 2);
        // Two starts, 20 records of the child and two of the parent, so the rotation adds no line
        // of its own.
        QCOMPARE(messages.size(), 2 + 20 + 2);
    }

    void unwritable_log_is_no_crash()
    {
        const test::TempHome home;
        // A folder at the log's path makes opening it for writing fail, whatever rights the user
        // has.
        QVERIFY(QDir().mkpath(log_file())); // a folder where the file should be
        setup_logging();
        log_info(QStringLiteral("goes nowhere"));
        log_error(QStringLiteral("also nowhere"), QStringLiteral("x"));
        shutdown_logging();
        // The folder is still there, so logging did not remove or replace what stood in its way.
        QVERIFY(QFileInfo(log_file()).isDir());
    }
};

int main(int argc, char *argv[])
{
    // Must come before QTest sees the arguments, as it would reject the unknown switch. This
    // branch is also why the file has its own main instead of a QTEST macro.
    if (argc == 3 && qstrcmp(argv[1], CHILD_SWITCH) == 0)
        return log_as_second_process(QByteArray(argv[2]).toInt());
    // applicationFilePath, which the two-process tests use to start the child, needs an
    // application object.
    QCoreApplication app(argc, argv);
    TestLog test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_log.moc"
