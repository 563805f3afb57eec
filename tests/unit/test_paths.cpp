// Where the settings live: APPDATA when it is set, else the desktop's
// configuration folder, or the home folder of an earlier version while that
// one still holds the settings. Each case in a private home.

#include "config/config_store.h"
#include "config/settings.h"
#include "base/log.h"
#include "base/paths.h"
#include "test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

using namespace tessarune;
using test::read_file;
using test::write_file;

// Each case sets up the environment and files first, then calls init_paths, and only then reads
// config_dir, config_file and log_file. The path helpers build the expected folders as plain
// strings from the current TempHome, so an exact comparison also catches a doubled slash. Two
// cases go on to log and load settings in the chosen folder, and check that the other one was not
// created.
class TestPaths : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TempHome> home_;

    QString home() const { return home_->path() + QStringLiteral("/home"); }
    QString legacy() const { return home() + QStringLiteral("/Tessarune"); }
    QString xdg() const { return home_->xdg_config_home() + QStringLiteral("/Tessarune"); }

    // The earlier version's folder with its settings and log.
    void make_legacy_folder()
    {
        // QVERIFY returns from this helper only, so after a failed write the calling case still
        // runs on, already marked as failed. The text "kept" is what a later case looks for to
        // prove that this very file was read.
        QVERIFY(write_file(legacy() + QStringLiteral("/config.json"),
                           "{\"enabled\": false, \"links\": [{\"param\": \"old\", \"text\": \"kept\"}]}"));
        QVERIFY(write_file(legacy() + QStringLiteral("/app.log"), "2026-01-01 00:00:00,000 INFO App started\r\n"));
    }

private slots:
    void init()
    {
        // Runs before each case and before each data row, so no row sees files left by another.
        home_ = std::make_unique<test::TempHome>();
#ifdef Q_OS_WIN
        QSKIP("the folder rules without APPDATA are those of XDG desktops");
#endif
        // Must come after TempHome is made and before init_paths; the case about APPDATA sets it
        // again itself.
        qunsetenv("APPDATA");
    }
    void cleanup()
    {
        // Assigning a new home in init would build the new TempHome before destroying the old one.
        // Resetting here ends the old one first.
        home_.reset();
    }

    void appdata_wins_over_everything()
    {
        // With settings in the earlier folder, APPDATA has to win against a folder that would
        // otherwise be chosen.
        make_legacy_folder();
        qputenv("APPDATA", home_->appdata().toUtf8());
        init_paths();
        QCOMPARE(config_dir(), home_->appdata() + QStringLiteral("/Tessarune"));
        QCOMPARE(config_file(), config_dir() + QStringLiteral("/config.json"));
        QCOMPARE(log_file(), config_dir() + QStringLiteral("/app.log"));
        QCOMPARE(config_dir_log_line(), QStringLiteral("Config folder: %1 (from APPDATA)").arg(config_dir()));
    }

    void fresh_start_uses_xdg_config_home_data()
    {
        // The first column is partly a code that the test decodes: "private..." goes below the
        // temporary home, "empty" sets an empty value, a null array unsets the variable, and the
        // rest is set literally. The second is relative to the temporary home.
        QTest::addColumn<QByteArray>("xdg_config_home");
        QTest::addColumn<QString>("expected");
        QTest::newRow("set") << QByteArray("private") << QStringLiteral("private");
        QTest::newRow("unset: ~/.config") << QByteArray() << QStringLiteral("home/.config");
        QTest::newRow("empty: ~/.config") << QByteArray("empty") << QStringLiteral("home/.config");
        QTest::newRow("trailing slashes cleaned") << QByteArray("private//") << QStringLiteral("private");
        QTest::newRow("relative: ignored") << QByteArray("relative/cfg") << QStringLiteral("home/.config");
    }
    void fresh_start_uses_xdg_config_home()
    {
        QFETCH(QByteArray, xdg_config_home);
        QFETCH(QString, expected);
        if (xdg_config_home.startsWith("private"))
            qputenv("XDG_CONFIG_HOME", home_->path().toUtf8() + '/' + xdg_config_home);
        else if (xdg_config_home == "empty")
            qputenv("XDG_CONFIG_HOME", "");
        else if (xdg_config_home.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", xdg_config_home);
        init_paths();
        // For example "home/.config" becomes <temporary home>/home/.config/Tessarune.
        const QString dir = home_->path() + QLatin1Char('/') + expected + QStringLiteral("/Tessarune");
        QCOMPARE(config_dir(), dir);
        QCOMPARE(config_dir_log_line(), QStringLiteral("Config folder: ") + dir);

        // The first start makes the folder and its parents there, and nothing in the home folder.
        setup_logging();
        const Config cfg = load_config();
        QCOMPARE(cfg, DEFAULT_CONFIG);
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/config.json")));
        // Read before shutdown_logging, so the line must reach the disk while the log is still
        // open.
        QVERIFY(read_file(dir + QStringLiteral("/app.log")).contains(" INFO App started\r\n"));
        QVERIFY(!QFileInfo::exists(legacy()));
        shutdown_logging();
    }

    void earlier_folder_keeps_being_used()
    {
        make_legacy_folder();
        // Taken before logging starts; finding it later as a strict prefix shows that the log was
        // appended to, not rewritten.
        const QByteArray log_before = read_file(legacy() + QStringLiteral("/app.log"));
        init_paths();
        QCOMPARE(config_dir(), legacy());
        QVERIFY2(config_dir_log_line().startsWith(QStringLiteral("Config folder: %1 (").arg(legacy())),
                 qPrintable(config_dir_log_line()));
        QVERIFY2(config_dir_log_line().contains(xdg()), qPrintable(config_dir_log_line()));

        // The old settings are read where they are, the log goes on in the same file.
        setup_logging();
        const Config cfg = load_config();
        const Settings settings = parse_settings(cfg);
        QCOMPARE(settings.enabled, false);
        QCOMPARE(settings.links.front().text, QStringLiteral("kept"));
        // Saving must also stay in the earlier folder, which the last check confirms by finding no
        // new one.
        QVERIFY(save_config(cfg));
        shutdown_logging();
        const QByteArray log_after = read_file(legacy() + QStringLiteral("/app.log"));
        QVERIFY(log_after.startsWith(log_before));
        QVERIFY(log_after.size() > log_before.size());
        QVERIFY(!QFileInfo::exists(xdg()));
    }

    void new_folder_wins_once_it_holds_settings()
    {
        make_legacy_folder();
        // An empty object is enough: the file's presence decides, not what it sets.
        QVERIFY(write_file(xdg() + QStringLiteral("/config.json"), "{}"));
        init_paths();
        QCOMPARE(config_dir(), xdg());
        // The exact match means no bracketed reason follows here, unlike for the earlier folder.
        QCOMPARE(config_dir_log_line(), QStringLiteral("Config folder: ") + xdg());
    }

    void earlier_folder_without_settings_is_not_used()
    {
        // Only a log, or config.json gone: nothing worth staying for.
        QVERIFY(write_file(legacy() + QStringLiteral("/app.log"), "old log\r\n"));
        init_paths();
        QCOMPARE(config_dir(), xdg());
    }
};

QTEST_MAIN(TestPaths)
#include "test_paths.moc"
