// One program per configuration folder: the hand-over of a later start, the
// lock a program left behind (taken over) and the lock that cannot be (a
// folder in its place, a file that cannot go, a running holder that does
// not answer), the folder removed and made again, and the channel's key
// and places.

#include "base/log.h"
#include "base/paths.h"
#include "test_support.h"
#include "tray/platform/single_instance.h"
#include "tray/single_instance.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QSignalSpy>
#include <QSysInfo>
#include <QtTest>

#include <chrono>
#include <future>
#include <utility>

using namespace tessarune;
using Claim = SingleInstance::Claim;

namespace {

struct Outcome
{
    Claim claim = Claim::Run;
    QString refusal;
};

// A later start, in a thread of its own (its claim blocks while it waits
// for an answer) while this one serves the running program's events.
Outcome claim_beside()
{
    std::future<Outcome> later = std::async(std::launch::async, [] {
        SingleInstance start;
        const Claim claim = start.claim();
        return Outcome{claim, start.refusal_text()};
    });
    QElapsedTimer clock;
    clock.start();
    while (later.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return later.get();
}

QString lock_file()
{
    return config_dir() + QStringLiteral("/tessarune.lock");
}

QString log_text()
{
    return QString::fromUtf8(test::read_file(log_file()));
}

QByteArray own_note()
{
    return QByteArray::number(QCoreApplication::applicationPid()) + "\nTessarune\n" +
           QSysInfo::machineHostName().toUtf8() + '\n';
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void later_start_hands_over_to_the_first()
    {
        const test::TempHome home;
        auto first = std::make_unique<SingleInstance>();
        QCOMPARE(first->claim(), Claim::Run);
        QCOMPARE(test::read_file(lock_file()), own_note());
        QSignalSpy told(first.get(), &SingleInstance::another_start);

        QCOMPARE(claim_beside().claim, Claim::HandedOver);
        QTRY_COMPARE(told.count(), 1);
        QCOMPARE(claim_beside().claim, Claim::HandedOver);
        QTRY_COMPARE(told.count(), 2);

        // Once the first has gone, its lock with it, the folder is free again.
        first.reset();
        QVERIFY(!QFileInfo::exists(lock_file()));
        SingleInstance third;
        QCOMPARE(third.claim(), Claim::Run);
    }

    void other_folder_is_another_instance()
    {
        const test::TempHome one;
        const QString key_one = instance_key(config_dir());
        SingleInstance first;
        QCOMPARE(first.claim(), Claim::Run);
        const test::TempHome two;
        QVERIFY(instance_key(config_dir()) != key_one);
        SingleInstance second;
        QCOMPARE(second.claim(), Claim::Run);
        // Nobody answers for a folder nobody runs on.
        const test::TempHome three;
        SingleInstance nobody;
        QVERIFY(!nobody.tell_running_instance(300));
    }

    void left_lock_is_taken_over_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray host = QSysInfo::machineHostName().toUtf8();
        // A power cut while it was written.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("garbage") << QByteArray("\x00\xff\xfe garbage\n\n\x01 no lock at all", 30);
        QTest::newRow("one line") << QByteArray("12345");
        // A restored backup, a renamed PC: the process is on no host here.
        QTest::newRow("process on another host") << QByteArray("999999\nTessarune\nanother-host\n");
        QTest::newRow("older form, another host") << QByteArray("999999\nTessarune\nanother-host\n{0f0e}\n");
        QTest::newRow("process gone, this host") << QByteArray("999999\nTessarune\n" + host + '\n');
        // A live PID alone proves nothing: nobody holds the file.
        QTest::newRow("live PID that holds nothing")
            << QByteArray::number(QCoreApplication::applicationPid()) + "\nTessarune\n" + host + '\n';
        QTest::newRow("much more than a lock") << QByteArray(1 << 20, 'x');
    }

    void left_lock_is_taken_over()
    {
        QFETCH(QByteArray, bytes);
        const test::TempHome home;
        setup_logging();
        QVERIFY(test::write_file(lock_file(), bytes));
        {
            SingleInstance instance;
            QCOMPARE(instance.claim(), Claim::Run);
            QCOMPARE(test::read_file(lock_file()), own_note());
            // It listens: a later start hands over to it.
            QSignalSpy told(&instance, &SingleInstance::another_start);
            QCOMPARE(claim_beside().claim, Claim::HandedOver);
            QTRY_COMPARE(told.count(), 1);
        }
        QVERIFY(!QFileInfo::exists(lock_file()));
        QVERIFY2(log_text().contains(QStringLiteral("Lock left behind taken over: ") + lock_file()), qPrintable(log_text()));
        QVERIFY(!log_text().contains(QStringLiteral(" ERROR ")));
    }

    void lock_that_cannot_be_taken_over_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("logged");
        QTest::newRow("folder") << "folder" << "a folder is in its place";
        QTest::newRow("folder with a file") << "folder with a file" << "a folder is in its place";
        QTest::newRow("file that cannot be removed") << "unremovable" << "left behind and cannot be removed: ";
        // The lock of a process that runs is never broken, even when it
        // does not answer.
        QTest::newRow("held by a silent process") << "held" << "held by a running process that does not answer";
    }

    void lock_that_cannot_be_taken_over()
    {
        QFETCH(QString, fault);
        QFETCH(QString, logged);
        const test::TempHome home;
        setup_logging();
        platform::HeldLock holder;
        std::optional<test::SaveBlocker> blocker;
        if (fault.startsWith(QStringLiteral("folder"))) {
            QVERIFY(QDir().mkpath(lock_file()));
            if (fault.endsWith(QStringLiteral("file")))
                QVERIFY(test::write_file(lock_file() + QStringLiteral("/inside"), "kept"));
        } else if (fault == QStringLiteral("unremovable")) {
            QVERIFY(test::write_file(lock_file(), "999999\nTessarune\nanother-host\n"));
#ifdef _WIN32
            QVERIFY(QFile::setPermissions(lock_file(), QFile::ReadOwner | QFile::ReadUser));
#else
            blocker.emplace();
            if (!blocker->ok())
                QSKIP("the folder cannot be made immutable here (needs CAP_LINUX_IMMUTABLE)");
#endif
        } else {
            std::string error;
            QCOMPARE(holder.create(QDir::toNativeSeparators(lock_file()).toStdString(), "a silent holder\n", error),
                     platform::HeldLock::Result::Locked);
        }
        const QByteArray before = QFileInfo(lock_file()).isFile() ? test::read_file(lock_file()) : QByteArray();

        SingleInstance instance;
        QCOMPARE(instance.claim(), Claim::Refused);
        QVERIFY2(instance.refusal_text().contains(QDir::toNativeSeparators(lock_file())) ||
                     instance.refusal_text().contains(lock_file()),
                 qPrintable(instance.refusal_text()));
        QVERIFY2(log_text().contains(QStringLiteral(" ERROR Cannot take over the lock")), qPrintable(log_text()));
        QVERIFY2(log_text().contains(lock_file() + QStringLiteral(": ") + logged), qPrintable(log_text()));
        // Left as it was found.
        QVERIFY(QFileInfo::exists(lock_file()));
        if (QFileInfo(lock_file()).isFile())
            QCOMPARE(test::read_file(lock_file()), before);
        else
            QVERIFY(QFileInfo(lock_file()).isDir());
        blocker.reset();
#ifdef _WIN32
        QFile::setPermissions(lock_file(), QFile::ReadOwner | QFile::WriteOwner);
#endif
    }

    void folder_removed_and_made_again()
    {
        const test::TempHome home;
        SingleInstance first;
        QCOMPARE(first.claim(), Claim::Run);
        QSignalSpy told(&first, &SingleInstance::another_start);
        QVERIFY(QDir(config_dir()).removeRecursively());

        // The channel does not live in the folder: a later start still
        // finds the first, and leaves no lock of its own behind.
        QCOMPARE(claim_beside().claim, Claim::HandedOver);
        QTRY_COMPARE(told.count(), 1);

        // The folder back, its lock is made again.
        QVERIFY(QDir().mkpath(config_dir()));
        QTRY_COMPARE(test::read_file(lock_file()), own_note());
        QCOMPARE(claim_beside().claim, Claim::HandedOver);
        QTRY_COMPARE(told.count(), 2);

        // Only the lock file deleted: made again too.
        QVERIFY(QFile::remove(lock_file()));
        QTRY_COMPARE(test::read_file(lock_file()), own_note());
    }

    void key_follows_the_folder_not_the_spelling()
    {
        const test::TempHome home;
        // The same key before the folder exists as after.
        const QString missing = instance_key(config_dir());
        QVERIFY(QDir().mkpath(config_dir()));
        QCOMPARE(instance_key(config_dir()), missing);
        QCOMPARE(instance_key(config_dir() + QStringLiteral("/../Tessarune/")), missing);
#ifdef _WIN32
        QSKIP("QFile::link makes a shell shortcut on Windows, not a link the file system follows");
#endif
        const QString link = home.path() + QStringLiteral("/link-to-folder");
        QVERIFY(QFile::link(config_dir(), link));
        QCOMPARE(instance_key(link), missing);
        // Through a link to its parent, while the folder itself is missing.
        QVERIFY(QDir(config_dir()).removeRecursively());
        const QString parent_link = home.path() + QStringLiteral("/link-to-parent");
        QVERIFY(QFile::link(QFileInfo(config_dir()).path(), parent_link));
        QCOMPARE(instance_key(parent_link + QStringLiteral("/Tessarune")), missing);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
