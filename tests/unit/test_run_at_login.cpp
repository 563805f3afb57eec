// The XDG start-at-login entry: created, overwritten, removed, removed again,
// its bytes, quoted and escaped as desktop entries require, and failures
// reported in the log.

#include "base/log.h"
#include "base/paths.h"
#include "base/platform/run_at_login.h"
#include "base/platform/run_at_login_xdg.h"
#include "base/run_at_login.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QtTest>

using namespace tessarune;

// Exercises the start-at-login entry on two levels: the platform functions that locate, build,
// write and remove it, and set_run_at_login, which supplies the running program's own path and
// logs failures. A new temporary home is made before each test and dropped after it, so entries
// land under that home's config folder and one test's file can't affect the next. The expected
// texts are spelled out in full, so a change to a key, its order or its escaping has to be made
// here too.
class TestRunAtLogin : public QObject
{
    Q_OBJECT

private slots:
    void init() { home_ = std::make_unique<test::TempHome>(); }
    void cleanup() { home_.reset(); }

    void follows_xdg_config_home()
    {
        QCOMPARE(platform::xdg_autostart_file(),
                 home_->xdg_config_home() + QStringLiteral("/autostart/io.github.tessarune.Tessarune.desktop"));
        qputenv("XDG_CONFIG_HOME", "relative/ignored");
        QCOMPARE(platform::xdg_autostart_file(),
                 QDir::homePath() + QStringLiteral("/.config/autostart/io.github.tessarune.Tessarune.desktop"));
        qunsetenv("XDG_CONFIG_HOME");
        QCOMPARE(platform::xdg_autostart_file(),
                 QDir::homePath() + QStringLiteral("/.config/autostart/io.github.tessarune.Tessarune.desktop"));
    }

    void create_overwrite_remove()
    {
        QDir(home_->xdg_config_home()).removeRecursively(); // the folder is made on demand
        const QString file = platform::xdg_autostart_file();
        // One string is passed to all four calls and checked at the end, so a successful call has
        // to leave it empty.
        std::string error;

        QVERIFY(platform::apply_run_at_login(true, "/opt/old/tessarune", &error, "古い"));
        // A different path and description, so the checks below can tell a replaced entry from one
        // that was appended to or merged.
        QVERIFY(platform::apply_run_at_login(true, "/opt/Tessarune/tessarune", &error, "説明"));
        const QByteArray entry = test::read_file(file);
        QVERIFY(entry.startsWith("[Desktop Entry]\n"));
        // The leading newline ties the key to the start of a line; the quotes are there even
        // though this path has no spaces.
        QVERIFY(entry.contains("\nExec=\"/opt/Tessarune/tessarune\"\n"));
        QVERIFY(entry.contains("\nComment[ja]=説明\n"));
        QVERIFY(!entry.contains("/opt/old"));
        QVERIFY(!entry.contains("古い"));
        QVERIFY(entry.contains("\nType=Application\n"));
        QVERIFY(entry.contains("\nX-KDE-autostart-after=panel\n"));
        QVERIFY(entry.contains("\nX-LXQt-Need-Tray=true\n"));
        QVERIFY(entry.contains("\nX-GNOME-Autostart-Delay="));
        // Atomic write: no temporary file is left behind.
        QCOMPARE(QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files).size(), 1);

        // Removal needs no executable path, so an empty one is accepted.
        QVERIFY(platform::apply_run_at_login(false, "", &error));
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(platform::apply_run_at_login(false, "", &error)); // a missing entry is no error
        QVERIFY(error.empty());
    }

    // Byte for byte, as packagers and desktop-file-validate see it; the
    // description in Japanese comes from the caller, and without one the
    // entry has none.
    void whole_entry_data()
    {
        QTest::addColumn<QString>("comment_ja");
        QTest::addColumn<QByteArray>("comment_line");
        QTest::newRow("with a comment") << QStringLiteral("リンクをコピー")
                                        << QStringLiteral("Comment[ja]=リンクをコピー\n").toUtf8();
        // Each control character becomes a backslash and a letter, and the backslash itself is
        // doubled. A raw newline would end the Comment line and turn the rest into a line of its
        // own.
        QTest::newRow("line breaks and backslashes escaped")
            << QStringLiteral("a\nb\\c\rd\te") << QByteArray("Comment[ja]=a\\nb\\\\c\\rd\\te\n");
        QTest::newRow("without a comment") << QString() << QByteArray();
    }
    void whole_entry()
    {
        QFETCH(QString, comment_ja);
        QFETCH(QByteArray, comment_line);
        const QByteArray expected = "[Desktop Entry]\n"
                                    "Type=Application\n"
                                    "Name=Tessarune\n"
                                    "Comment=Copies your links when an avatar parameter fires\n"
                                    + comment_line
                                    + "Icon=io.github.tessarune.Tessarune\n"
                                      "Terminal=false\n"
                                      "Categories=Utility;\n"
                                      "X-GNOME-Autostart-enabled=true\n"
                                      "X-GNOME-Autostart-Delay=5\n"
                                      "X-KDE-autostart-after=panel\n"
                                      "X-LXQt-Need-Tray=true\n"
                                      "Exec=\"/usr/bin/tessarune\"\n";
        QCOMPARE(platform::autostart_entry(QStringLiteral("/usr/bin/tessarune"), comment_ja), expected);
        std::string error;
        // The same bytes are expected from the builder and from the file, so writing may add or
        // convert nothing.
        QVERIFY(platform::apply_run_at_login(true, "/usr/bin/tessarune", &error, comment_ja.toStdString()));
        QCOMPARE(test::read_file(platform::xdg_autostart_file()), expected);
    }

    void exec_quoting_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/bin/tessarune"
                               << "\"/usr/bin/tessarune\"";
        QTest::newRow("space and japanese") << "/home/u/ツール/my app"
                                            << "\"/home/u/ツール/my app\"";
        // Two escapes are layered here: Exec quoting puts a backslash before the character, and
        // the escaping of string values doubles that backslash. So $ ends up with two backslashes
        // before it.
        QTest::newRow("reserved characters") << "/a\"b`c$d"
                                             << "\"/a\\\\\"b\\\\`c\\\\$d\"";
        // Both layers double a backslash, so one in the path becomes four in the entry.
        QTest::newRow("backslash") << "/a\\b"
                                   << "\"/a\\\\\\\\b\"";
        // In Exec a percent sign starts a field code, so a literal one is written twice.
        QTest::newRow("percent") << "/100%/x"
                                 << "\"/100%%/x\"";
    }
    void exec_quoting()
    {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(platform::desktop_exec_quote(path), exec);
    }

    void set_run_at_login_uses_running_executable()
    {
        QVERIFY(set_run_at_login(true, QStringLiteral("説明")));
        const QByteArray entry = test::read_file(platform::xdg_autostart_file());
        // The path is compared without escaping, so this holds only while the test program's own
        // path has no quote, backtick, dollar, backslash or percent sign.
        QVERIFY(entry.contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));
        QVERIFY(entry.contains("\nComment[ja]=説明\n"));
        QVERIFY(set_run_at_login(false, QStringLiteral("説明")));
        QVERIFY(!QFileInfo::exists(platform::xdg_autostart_file()));
    }

    void failure_is_logged()
    {
        // Logging runs just for the calls under test, and the log is read only after
        // shutdown_logging().
        setup_logging();
        // A file where the autostart folder should be.
        QVERIFY(test::write_file(home_->xdg_config_home() + QStringLiteral("/autostart"), "in the way"));
        QVERIFY(!set_run_at_login(true, QStringLiteral("説明")));
        // Disabling with nothing there stays silent.
        QVERIFY(set_run_at_login(false, QStringLiteral("説明")));
        shutdown_logging();
        const QByteArray log = test::read_file(log_file());
        // Two calls but one error: the failed enabling is logged, the disabling is not.
        QCOMPARE(log.count(" ERROR "), 1);
        QVERIFY2(log.contains(" ERROR Failed to set run at login\r\ncannot create folder "), log.constData());
    }

private:
    // Set by init() before each test, so the tests use it without a null check.
    std::unique_ptr<test::TempHome> home_;
};

// No GUI is needed, but a QCoreApplication is: applicationFilePath() depends on it.
QTEST_GUILESS_MAIN(TestRunAtLogin)
#include "test_run_at_login.moc"
