// One program per configuration folder: the lock, the hand-over of a later
// start, and the socket name that follows the folder.

#include "base/paths.h"
#include "test_support.h"
#include "tray/single_instance.h"

#include <QSignalSpy>
#include <QtTest>

using namespace tessarune;

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void later_start_is_turned_away_and_tells_the_first()
    {
        const test::TempHome home;
        auto first = std::make_unique<SingleInstance>();
        QVERIFY(first->claim());
        QSignalSpy told(first.get(), &SingleInstance::another_start);

        SingleInstance second;
        QVERIFY(!second.claim());
        QVERIFY(second.tell_running_instance());
        QTRY_COMPARE(told.count(), 1);

        // Once the first has gone, the folder is free again.
        first.reset();
        SingleInstance third;
        QVERIFY(third.claim());
    }

    void other_folder_is_another_instance()
    {
        const test::TempHome one;
        const QString name_one = instance_server_name(config_dir());
        SingleInstance first;
        QVERIFY(first.claim());
        const test::TempHome two;
        QVERIFY(instance_server_name(config_dir()) != name_one);
        SingleInstance second;
        QVERIFY(second.claim());
        // Nobody listens for a folder nobody runs on.
        const test::TempHome three;
        SingleInstance nobody;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!nobody.tell_running_instance());
        QVERIFY(clock.elapsed() < 10000);
    }

    void name_follows_the_folder_not_the_spelling()
    {
        const test::TempHome home;
        QVERIFY(QDir().mkpath(config_dir()));
        QCOMPARE(instance_server_name(config_dir() + QStringLiteral("/../Tessarune/")),
                 instance_server_name(config_dir()));
#ifdef _WIN32
        QSKIP("QFile::link makes a shell shortcut on Windows, not a link the file system follows");
#endif
        const QString link = home.path() + QStringLiteral("/link-to-folder");
        QVERIFY(QFile::link(config_dir(), link));
        QCOMPARE(instance_server_name(link), instance_server_name(config_dir()));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
