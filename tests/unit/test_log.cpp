// The log file: exact line format, appending, failures on the following lines,
// and whole lines when many threads log at once.

#include "config/log.h"
#include "config/paths.h"
#include "test_support.h"

#include <QRegularExpression>
#include <QtTest>

#include <thread>
#include <vector>

using namespace tessarune;

class TestLog : public QObject
{
    Q_OBJECT

private slots:
    void recordFormat_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("expected");
        QTest::newRow("info") << "INFO" << "App started" << "" << "2026-12-20 20:31:08,123 INFO App started";
        QTest::newRow("error with description")
            << "ERROR" << "OSC start failed" << "port 9001 is taken"
            << "2026-12-20 20:31:08,123 ERROR OSC start failed\r\nport 9001 is taken";
        QTest::newRow("line feed in the message")
            << "INFO" << "Copied by OSC: p -> a\nb" << ""
            << "2026-12-20 20:31:08,123 INFO Copied by OSC: p -> a\r\nb";
        QTest::newRow("multi-line description, any line end")
            << "ERROR" << "Parameter change handling error" << "first\nsecond\r\nthird\n"
            << "2026-12-20 20:31:08,123 ERROR Parameter change handling error\r\nfirst\r\nsecond\r\nthird";
    }
    void recordFormat()
    {
        QFETCH(QString, level);
        QFETCH(QString, message);
        QFETCH(QString, description);
        QFETCH(QString, expected);
        const QDateTime when(QDate(2026, 12, 20), QTime(20, 31, 8, 123));
        QCOMPARE(format_log_record(when, level.toLatin1().constData(), message, description), expected);
    }

    void appendsWholeLinesFromManyThreads()
    {
        const test::TempHome home;
        QVERIFY(test::write_file(LOG_FILE, "earlier line\r\n"));
        setup_logging();
        constexpr int threads = 8;
        constexpr int per_thread = 200;
        {
            std::vector<std::jthread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([t] {
                    for (int i = 0; i < per_thread; ++i)
                        log_info(QStringLiteral("Copied by OSC: t%1 -> %2 \u30c6\U0001F4CB").arg(t).arg(i));
                });
        }
        log_error(QStringLiteral("copy_from_tray failed"), QStringLiteral("reason"));
        shutdown_logging();

        const QByteArray bytes = test::read_file(LOG_FILE);
        QVERIFY(bytes.startsWith("earlier line\r\n"));
        QVERIFY(bytes.endsWith("\r\n"));
        QVERIFY(!bytes.contains("\n\n") && bytes.count('\n') == bytes.count("\r\n"));
        const QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1 + 1 + threads * per_thread + 2);
        const QRegularExpression re(QStringLiteral(
            "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} (INFO|ERROR) .+$"));
        QVERIFY(re.match(lines.at(1)).hasMatch());
        QVERIFY(lines.at(1).endsWith(QStringLiteral(" INFO App started")));
        for (qsizetype i = 2; i < lines.size() - 1; ++i)
            QVERIFY2(re.match(lines.at(i)).hasMatch(), qPrintable(lines.at(i)));
        QVERIFY(lines.at(lines.size() - 2).endsWith(QStringLiteral(" ERROR copy_from_tray failed")));
        QCOMPARE(lines.last(), QStringLiteral("reason"));
    }

    void unwritableLogIsNoCrash()
    {
        const test::TempHome home;
        QVERIFY(QDir().mkpath(LOG_FILE)); // a folder where the file should be
        setup_logging();
        log_info(QStringLiteral("goes nowhere"));
        log_error(QStringLiteral("also nowhere"), QStringLiteral("x"));
        shutdown_logging();
        QVERIFY(QFileInfo(LOG_FILE).isDir());
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "test_log.moc"
