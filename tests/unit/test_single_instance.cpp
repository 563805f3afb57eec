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

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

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

// Sets an environment variable for a test and puts it back afterwards.
class EnvSet
{
public:
    EnvSet(const char *name, const QByteArray &value) : name_(name), had_(qEnvironmentVariableIsSet(name))
    {
        before_ = qgetenv(name);
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvSet()
    {
        if (had_)
            qputenv(name_, before_);
        else
            qunsetenv(name_);
    }
    EnvSet(const EnvSet &) = delete;
    EnvSet &operator=(const EnvSet &) = delete;

private:
    const char *name_;
    bool had_;
    QByteArray before_;
};

QByteArray own_note()
{
    return QByteArray::number(QCoreApplication::applicationPid()) + "\nTessarune\n"
           + QSysInfo::machineHostName().toUtf8() + '\n';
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
        QVERIFY2(log_text().contains(QStringLiteral("Lock left behind taken over: ") + lock_file()),
                 qPrintable(log_text()));
        QVERIFY(!log_text().contains(QStringLiteral(" ERROR ")));
    }

    void lock_that_cannot_be_taken_over_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("logged");
        QTest::newRow("folder") << "folder"
                                << "a folder is in its place";
        QTest::newRow("folder with a file") << "folder with a file"
                                            << "a folder is in its place";
        QTest::newRow("file that cannot be removed") << "unremovable"
                                                     << "left behind and cannot be removed: ";
        // The lock of a process that runs is never broken, even when it
        // does not answer.
        QTest::newRow("held by a silent process") << "held"
                                                  << "held by a running process that does not answer";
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
        QVERIFY2(instance.refusal_text().contains(QDir::toNativeSeparators(lock_file()))
                     || instance.refusal_text().contains(lock_file()),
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
#ifdef _WIN32
        QSKIP("Windows removes no folder while a file in it is open (the log, the lock)");
#endif
        const test::TempHome home;
        // The log open, as in the program: a folder whose files are held
        // open reports its own removal only once they close.
        setup_logging();
        SingleInstance first;
        QCOMPARE(first.claim(), Claim::Run);
        QSignalSpy told(&first, &SingleInstance::another_start);
        // Removed a file at a time while the program looks on, as rm -r does.
        for (const QString &name : QDir(config_dir()).entryList(QDir::Files | QDir::Hidden)) {
            QVERIFY(QFile::remove(config_dir() + u'/' + name));
            QTest::qWait(50);
        }
        QVERIFY(QDir().rmdir(config_dir()));
        QTest::qWait(1500);
        QVERIFY(!QFileInfo::exists(config_dir()));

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

        // Removed and made again in one go: another folder of the same name.
        QVERIFY(QDir(config_dir()).removeRecursively());
        QVERIFY(QDir().mkpath(config_dir()));
        QTRY_COMPARE(test::read_file(lock_file()), own_note());

        // Its parent gone as well, then the whole path made at once.
        QVERIFY(QDir(QFileInfo(config_dir()).path()).removeRecursively());
        QTest::qWait(100);
        QVERIFY(QDir().mkpath(config_dir()));
        QTRY_COMPARE(test::read_file(lock_file()), own_note());
        QCOMPARE(claim_beside().claim, Claim::HandedOver);
        QTRY_COMPARE(told.count(), 3);
    }

    // Where the channel may be: only folders this user alone can make names
    // in; a folder someone else made first, or one open to others, is
    // passed over and the next place used.
    void channel_places_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("passed_over");
        QTest::addColumn<QString>("used");
        QTest::newRow("runtime folder of its own") << "runtime 0700"
                                                   << ""
                                                   << "runtime";
        QTest::newRow("runtime folder open to others") << "runtime 0755"
                                                       << "open to other users (mode 0755)"
                                                       << "temp";
        QTest::newRow("runtime folder missing") << "runtime missing"
                                                << "(XDG_RUNTIME_DIR): missing"
                                                << "temp";
        QTest::newRow("runtime folder of another user") << "runtime stranger"
                                                        << "belongs to user 65534"
                                                        << "temp";
        QTest::newRow("no runtime folder") << ""
                                           << ""
                                           << "temp";
        QTest::newRow("temporary folder made by another user first") << "temp stranger"
                                                                     << "(temporary folder): belongs to user 65534"
                                                                     << "cache";
        QTest::newRow("temporary folder a link") << "temp link"
                                                 << "(temporary folder): not a folder"
                                                 << "cache";
        QTest::newRow("temporary folder of its own, left open") << "temp 0777"
                                                                << ""
                                                                << "temp";
    }

    void channel_places()
    {
#ifdef _WIN32
        QSKIP("the pipe name of Windows carries the user's SID; tested under tests/windows");
#else
        QFETCH(QString, setup);
        QFETCH(QString, passed_over);
        QFETCH(QString, used);
        const test::TempHome home;
        const QString root = home.path();
        const QByteArray uid = QByteArray::number(::geteuid());
        const QString runtime = root + QStringLiteral("/runtime");
        const QString temp = root + QStringLiteral("/tmp");
        const QString own_temp = temp + QStringLiteral("/tessarune-") + QString::fromLatin1(uid);
        const QString cache = root + QStringLiteral("/cache");
        QVERIFY(QDir().mkpath(temp));
        const EnvSet tmpdir("TMPDIR", temp.toUtf8());
        const EnvSet cache_home("XDG_CACHE_HOME", cache.toUtf8());
        const EnvSet runtime_dir("XDG_RUNTIME_DIR",
                                 setup.startsWith(QStringLiteral("runtime")) ? runtime.toUtf8() : QByteArray());
        const bool stranger = setup.endsWith(QStringLiteral("stranger"));
        if (stranger && ::geteuid() != 0)
            QSKIP("a folder of another user needs root to make");
        const QByteArray own = (setup.startsWith(QStringLiteral("runtime")) ? runtime : own_temp).toUtf8();
        if (!setup.isEmpty() && !setup.endsWith(QStringLiteral("missing")) && !setup.endsWith(QStringLiteral("link")))
            QCOMPARE(::mkdir(own.constData(), 0700), 0);
        if (setup.endsWith(QStringLiteral("0755")) || setup.endsWith(QStringLiteral("0777")))
            QCOMPARE(::chmod(own.constData(), setup.endsWith(QStringLiteral("0755")) ? 0755 : 0777), 0);
        if (stranger)
            QCOMPARE(::chown(own.constData(), 65534, 65534), 0);
        if (setup.endsWith(QStringLiteral("link"))) {
            QVERIFY(QDir().mkpath(root + QStringLiteral("/elsewhere")));
            QVERIFY(QFile::link(root + QStringLiteral("/elsewhere"), own_temp));
        }

        const std::string key = instance_key(config_dir()).toStdString();
        const platform::ChannelNames places = platform::channel_names(key, true);
        QString passed;
        for (const std::string &why : places.passed_over)
            passed += QString::fromStdString(why) + QLatin1Char('\n');
        if (passed_over.isEmpty())
            QVERIFY2(!passed.contains(root), qPrintable(passed));
        else
            QVERIFY2(passed.contains(passed_over), qPrintable(passed));
        QVERIFY(!places.names.empty());
        const QString first = QString::fromStdString(places.names.front());
        const QString folder = used == QStringLiteral("runtime") ? runtime
                               : used == QStringLiteral("temp") ? own_temp
                                                                : cache + QStringLiteral("/Tessarune");
        // The user's own /run/user/UID comes before folders of its own where it exists.
        if (used == QStringLiteral("runtime") || !first.startsWith(QStringLiteral("/run/user/")))
            QCOMPARE(first, folder + QStringLiteral("/tessarune-") + QString::fromStdString(key));
        struct stat st
        {};
        QCOMPARE(::lstat(QFileInfo(first).path().toUtf8().constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_uid, ::geteuid());
        QCOMPARE(st.st_mode & 077, 0u);
        // A later start tries the same place first, and never one passed over.
        const platform::ChannelNames later = platform::channel_names(key, false);
        QVERIFY(!later.names.empty());
        QCOMPARE(later.names.front(), places.names.front());
        for (const std::string &name : later.names)
            QVERIFY2(passed_over.isEmpty() || !QString::fromStdString(name).startsWith(QString::fromUtf8(own) + u'/'),
                     name.c_str());
#endif
    }

    // Where the folder lets another user through after all, the running
    // program still takes no call from them: no hand-over, no answer.
    void call_from_another_user_is_ignored()
    {
#ifdef _WIN32
        QSKIP("another user's process cannot be made under Wine; the pipe's peer check is tested under tests/windows");
#else
        if (::geteuid() != 0)
            QSKIP("calling as another user needs root");
        const test::TempHome home;
        setup_logging();
        SingleInstance first;
        QCOMPARE(first.claim(), Claim::Run);
        QSignalSpy told(&first, &SingleInstance::another_start);
        const std::string name = platform::channel_names(instance_key(config_dir()).toStdString(), false).names.front();
        const QByteArray folder = QFileInfo(QString::fromStdString(name)).path().toUtf8();
        QCOMPARE(::chmod(folder.constData(), 0711), 0);
        QCOMPARE(::chmod(name.c_str(), 0777), 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
        // The child only makes system calls: 0 connected and heard nothing,
        // 1 heard an answer, 2 could not connect.
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
                ::_exit(2);
            pollfd wait{fd, POLLIN, 0};
            char byte = 0;
            ::_exit(::poll(&wait, 1, 3000) > 0 && ::read(fd, &byte, 1) > 0 ? 1 : 0);
        }
        QVERIFY(child > 0);
        int status = 0;
        QElapsedTimer clock;
        clock.start();
        while (::waitpid(child, &status, WNOHANG) == 0 && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ::chmod(folder.constData(), 0700);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCoreApplication::processEvents();
        QCOMPARE(told.count(), 0);
        QVERIFY2(log_text().contains(
                     QStringLiteral(" WARNING Call from another user on the single-instance channel ignored")),
                 qPrintable(log_text()));
        // Its own user's calls are still heard.
        QCOMPARE(claim_beside().claim, Claim::HandedOver);
        QTRY_COMPARE(told.count(), 1);
#endif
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
