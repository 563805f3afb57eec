// config.json changed from outside is noticed also after its folder was
// removed and made again, however that happened; the folder's neighbours
// changing is not a change of the file.

#include "base/log.h"
#include "base/paths.h"
#include "config/config_watcher.h"
#include "test_support.h"

#include <QSignalSpy>
#include <QtTest>

using namespace tessarune;

class TestConfigWatcher : public QObject
{
    Q_OBJECT

private slots:
    void folder_removed_and_made_again_data()
    {
        QTest::addColumn<QString>("removal");
        // The program looks while the folder is missing (else it is made
        // again before the program sees it go: another folder under the
        // same name).
        QTest::addColumn<bool>("looks_between");
        QTest::addColumn<bool>("file_later");
        // rm -r: the program looks on between the files; the folder's own
        // removal is reported only once the open log closes.
        QTest::newRow("a file at a time, made again, file later") << "files" << true << true;
        QTest::newRow("at once, made again, file later") << "folder" << true << true;
        QTest::newRow("in one go, file later") << "folder" << false << true;
        QTest::newRow("in one go with the file") << "folder" << false << false;
        QTest::newRow("with its parent, made again, file later") << "parent" << true << true;
        QTest::newRow("with its parent, in one go with the file") << "parent" << false << false;
    }

    void folder_removed_and_made_again()
    {
        QFETCH(QString, removal);
        QFETCH(bool, looks_between);
        QFETCH(bool, file_later);
#ifdef _WIN32
        QSKIP("Windows removes no folder while a file in it is open (the log, the lock)");
#endif
        const test::TempHome home;
        QVERIFY(test::write_file(config_file(), "{\"first\": 1}\n"));
        setup_logging(); // app.log open in the folder, as in the program
        ConfigWatcher watcher;
        QSignalSpy changed(&watcher, &ConfigWatcher::changed_outside);

        if (removal == QStringLiteral("files")) {
            for (const QString &name : QDir(config_dir()).entryList(QDir::Files | QDir::Hidden)) {
                QVERIFY(QFile::remove(config_dir() + u'/' + name));
                QTest::qWait(50);
            }
            QVERIFY(QDir().rmdir(config_dir()));
        } else if (removal == QStringLiteral("parent")) {
            QVERIFY(QDir(QFileInfo(config_dir()).path()).removeRecursively());
        } else {
            QVERIFY(QDir(config_dir()).removeRecursively());
        }
        if (looks_between) {
            QTest::qWait(500);
            // A deleted file is nothing to load.
            QCOMPARE(changed.count(), 0);
        }
        QVERIFY(QDir().mkpath(config_dir()));
        if (file_later)
            QTest::qWait(700);
        QVERIFY(test::write_file(config_file(), "{\"back\": 2}\n"));
        QTRY_COMPARE(changed.count(), 1);

        // Watched as before: an edit in place, and a file renamed over it.
        QTest::qWait(400);
        QVERIFY(test::write_file(config_file(), "{\"back\": 3}\n"));
        QTRY_COMPARE(changed.count(), 2);
        QVERIFY(test::write_file(config_dir() + QStringLiteral("/.swap"), "{\"back\": 4}\n"));
        QVERIFY(QFile::remove(config_file()) && QFile::rename(config_dir() + QStringLiteral("/.swap"), config_file()));
        QTRY_COMPARE(changed.count(), 3);
    }

    void files_beside_the_folder_are_no_change()
    {
        const test::TempHome home;
        QVERIFY(test::write_file(config_file(), "{\"first\": 1}\n"));
        ConfigWatcher watcher;
        QSignalSpy changed(&watcher, &ConfigWatcher::changed_outside);
        // Another program saving its settings beside the folder, the safe
        // way (a new file renamed over the old), every 25 ms.
        const QString parent = QFileInfo(config_dir()).path();
        const auto other_program_saves = [&parent](int times) {
            for (int i = 0; i < times; ++i) {
                QFile::remove(parent + QStringLiteral("/other.ini"));
                if (!test::write_file(parent + QStringLiteral("/other.ini.new"), QByteArray::number(i))
                    || !QFile::rename(parent + QStringLiteral("/other.ini.new"), parent + QStringLiteral("/other.ini")))
                    return false;
                QTest::qWait(25);
            }
            return true;
        };
        QVERIFY(other_program_saves(20));
        QCOMPARE(changed.count(), 0);
        // Nor does a stream of them keep an edit waiting.
        QVERIFY(test::write_file(config_file(), "{\"edited\": 1}\n"));
        QVERIFY(other_program_saves(40));
        QCOMPARE(changed.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestConfigWatcher)
#include "test_config_watcher.moc"
