// The configuration file: defaults, exact format, migration, damaged files and
// the safeguards that keep the user's settings.

#include "config/config_store.h"
#include "config/config_watcher.h"
#include "config/settings.h"
#include "base/log.h"
#include "base/paths.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include "base/platform/windows_api.h"

#include <psapi.h>
#else
#include <sys/resource.h>
#endif

using namespace tessarune;
using tessarune::test::J;
using tessarune::test::read_file;
using tessarune::test::TempHome;
using tessarune::test::write_file;

// QFETCH and addColumn store their values in a QVariant, which needs the type declared.
Q_DECLARE_METATYPE(std::string)

namespace {

Config parse(const std::string &json)
{
    // Text that is not valid JSON throws, so this is for input the test knows to be well formed.
    return Config::parse(json);
}

QStringList set_aside_files()
{
    // Folders are included because a folder can stand where the file belongs and be set aside too.
    // System adds the FIFOs and the dangling links, which QDir otherwise leaves out.
    return QDir(config_dir())
        .entryList({QStringLiteral("config.json.broken-*")}, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System,
                   QDir::Name);
}

// The most memory the process has held so far, in KiB.
qint64 peak_memory_kib()
{
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters = {};
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return -1;
    // Windows counts in bytes. The peak never falls, so a caller has to take the difference
    // between two readings.
    return static_cast<qint64>(counters.PeakWorkingSetSize / 1024);
#else
    rusage usage = {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return -1;
    // Linux already reports this figure in KiB.
    return usage.ru_maxrss;
#endif
}

// While it holds, config_file() cannot be read for a reason that passes, the
// real way: on POSIX every descriptor the process may still open is taken
// (its limit lowered, then filled), so that open() fails with EMFILE; on
// Windows the file is held open without sharing, as an editor or a sync tool
// may hold it (a sharing violation). Nothing can be opened meanwhile on POSIX:
// look at the files after release().
class FileBusy
{
public:
    FileBusy()
    {
#ifdef _WIN32
        // A share mode of 0 refuses every other open of the file until the handle is closed. The
        // file must exist, as OPEN_EXISTING does not create it.
        handle_ = CreateFileW(config_file().toStdWString().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ok_ = handle_ != INVALID_HANDLE_VALUE;
#else
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            return;
        // Only the soft limit is changed. The hard one stays as it was, so release() can raise the
        // soft limit again without special rights.
        rlimit low = saved_;
        // A limit of 1024 becomes 256, and one that is already lower, say 100, stays at 100.
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256); // few enough to fill at once
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            return;
        for (;;) {
            // Each descriptor is kept open, so the loop ends when the process has none left.
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                // Any other error means that the state the tests want was not reached, and ok()
                // then says so. The descriptors taken so far are still given back by release().
                ok_ = errno == EMFILE;
                return;
            }
            taken_.push_back(fd);
        }
#endif
    }
    ~FileBusy()
    {
        // A test that fails half way returns early, and the limit must not stay lowered for the
        // tests after it.
        release();
    }
    // A copy would close the same descriptors or handle a second time.
    FileBusy(const FileBusy &) = delete;
    FileBusy &operator=(const FileBusy &) = delete;

    bool ok() const
    {
        return ok_;
    }

    void release()
    {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        // Resetting the handle makes a second call harmless, since the destructor calls release()
        // again after a test has done so.
        handle_ = INVALID_HANDLE_VALUE;
#else
        for (const int fd : taken_)
            ::close(fd);
        // The limit is put back only if the constructor got as far as filling the descriptors. If
        // getrlimit() had failed, saved_ would be all zeros, and setting that would leave the
        // process unable to open anything.
        if (!taken_.empty() || ok_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
        taken_.clear();
#endif
        // Cleared last, because the condition for restoring the limit still reads it.
        ok_ = false;
    }

private:
    // True only from a successful constructor until release().
    bool ok_ = false;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    // The limits as they were before the constructor lowered them.
    rlimit saved_ = {};
    std::vector<int> taken_;
#endif
};

} // namespace

// The tests share nothing but home_. Qt Test calls init() before and cleanup() after every test
// function and every data row, so each row starts in a fresh home and finds no files from the row
// before.
class TestConfigStore : public QObject
{
    Q_OBJECT

private slots:
    void init() { home_ = std::make_unique<TempHome>(); }
    void cleanup() { home_.reset(); }

    void first_start_writes_golden_defaults()
    {
        // No folder yet: APPDATA points at a folder that does not exist.
        const QString appdata = home_->path() + QStringLiteral("/fresh/AppData/Roaming");
        // The variable is set before init_paths(), which has to run again for config_dir() to
        // follow the new value.
        qputenv("APPDATA", appdata.toUtf8());
        init_paths();
        QCOMPARE(config_dir(), appdata + QStringLiteral("/Tessarune"));
        // Working out the paths does not create the folder; that is left to load_config().
        QVERIFY(!QFileInfo::exists(config_dir()));

        const Config cfg = load_config();
        QVERIFY(QFileInfo(config_dir()).isDir());
        QCOMPARE(cfg, DEFAULT_CONFIG);
        QCOMPARE(parse_settings(cfg).links.size(), 8);
        // The comparison is byte for byte, so a change to a default or to the way the file is
        // written needs the fixture changed with it.
        QCOMPARE(read_file(config_file()), read_file(QStringLiteral(CONFIG_FIXTURE_DIR "/defaults.json")));
        // The defaults are already current: loading again changes nothing and sets nothing aside.
        QCOMPARE(load_config(), DEFAULT_CONFIG);
        // A file the program has just written must not look damaged to it.
        QVERIFY(set_aside_files().isEmpty());
    }

    void serialisation_is_exact_data()
    {
        QTest::addColumn<std::string>("json");
        QTest::addColumn<QByteArray>("expected");

        // Line ends are CR LF and each level is indented by two spaces. Empty containers stay on
        // one line, while filled ones put each element on its own.
        QTest::newRow("empty containers") << std::string(J("{'a':[],'b':{},'c':[1,2]}"))
                                          << QByteArray("{\r\n  \"a\": [],\r\n  \"b\": {},\r\n  \"c\": [\r\n"
                                                        "    1,\r\n    2\r\n  ]\r\n}");
        QTest::newRow("non-ascii stays utf-8") << std::string("{\"t\":\"\xE3\x83\x86\xF0\x9F\x93\x8B\"}")
                                               << QByteArray("{\r\n  \"t\": \"\xE3\x83\x86\xF0\x9F\x93\x8B\"\r\n}");
        QTest::newRow("escapes") << std::string("{\"t\":\"q\\\" b\\\\ n\\n t\\t c\\u0001\"}")
                                 << QByteArray("{\r\n  \"t\": \"q\\\" b\\\\ n\\n t\\t c\\u0001\"\r\n}");
        // A sorted map would write a, m, z; the file has to keep z, a, m.
        QTest::newRow("key order kept") << std::string(J("{'z':true,'a':false,'m':null}"))
                                        << QByteArray("{\r\n  \"z\": true,\r\n  \"a\": false,\r\n  \"m\": null\r\n}");
        QTest::newRow("empty object") << std::string("{}") << QByteArray("{}");
    }
    void serialisation_is_exact()
    {
        QFETCH(std::string, json);
        QFETCH(QByteArray, expected);
        const Config cfg = Config::parse(json);
        // The record is saved as it stands: no missing keys or links are added here, that is done
        // when loading.
        QVERIFY(save_config(cfg));
        const QByteArray bytes = read_file(config_file());
        QCOMPARE(bytes, expected);
        QVERIFY(!bytes.startsWith("\xEF\xBB\xBF"));
        QVERIFY(!bytes.endsWith('\n'));
    }

    void migration_data()
    {
        // The stored column is the whole file, while expected_links is only the list that
        // load_config() must return.
        QTest::addColumn<std::string>("stored");
        QTest::addColumn<std::string>("expected_links"); // before the re-appended defaults
        QTest::addColumn<bool>("rewritten");

        // Every case holds all eight defaults unless it is about them, so only the
        // case's own rule decides whether the file is rewritten.
        const std::string d =
            J("{'param':'url01','text':'A'},{'param':'url02','text':'B'},{'param':'url03','text':'C'},")
            + J("{'param':'playlist01','text':'D'},{'param':'playlist02','text':'E'},")
            + J("{'param':'image01','text':'F'},{'param':'image02','text':'G'},{'param':'image03','text':'H'}");
        const std::string dlinks = "[" + d + "]";
        // Both switches are present because a missing send_chatbox is by itself a reason to
        // rewrite the file.
        auto file = [](const std::string &links) {
            return J("{'enabled':true,'send_chatbox':false,'links':") + links + "}";
        };

        QTest::newRow("current file untouched") << file(dlinks) << dlinks << false;
        // From here on, the entry called mine stands in front of the eight defaults, so a case
        // also shows that the rest of the list keeps its order.
        QTest::newRow("url becomes text") << file(J("[{'param':'mine','url':'https://x.test/u'},") + d + "]")
                                          << J("[{'param':'mine','text':'https://x.test/u'},") + d + "]" << true;
        QTest::newRow("empty text falls back to url")
            << file(J("[{'param':'mine','text':'','url':'https://x.test/u'},") + d + "]")
            << J("[{'param':'mine','text':'https://x.test/u'},") + d + "]" << true;
        QTest::newRow("null text falls back to url") << file(J("[{'param':'mine','text':null,'url':'U'},") + d + "]")
                                                     << J("[{'param':'mine','text':'U'},") + d + "]" << true;
        // The record in memory loses url and extra, yet the file stays as it is: tidying an entry
        // whose text was already there is no reason to write.
        QTest::newRow("text wins over url, url dropped")
            << file(J("[{'param':'mine','text':'T','url':'U','extra':1},") + d + "]")
            << J("[{'param':'mine','text':'T'},") + d + "]" << false;
        // The name is matched without regard to case, and unlike an empty entry, dropping this one
        // does rewrite the file.
        QTest::newRow("tessarune1 in any case dropped")
            << file(J("[{'param':'TesSaRune1','text':'x'},") + d + "]") << dlinks << true;
        // Three forms of nothing: empty strings, a null text without a param, and an empty object.
        // They vanish from the record but the file is left alone.
        QTest::newRow("empty param and text dropped silently")
            << file(J("[{'param':'','text':''},{'text':null},{},") + d + "]") << dlinks << false;
        // U+3000 is the ideographic space, so blank is judged by Unicode and not by ASCII spaces
        // alone.
        QTest::newRow("empty param and blank text dropped silently")
            << file("[{\"param\":\"\",\"text\":\" \\u3000\"}," + d + "]") << dlinks << false;
        // One filled member is enough to keep an entry, so a text the user typed is not lost for
        // want of a param.
        QTest::newRow("empty param with text kept") << file(J("[{'param':'','text':'keep'},") + d + "]")
                                                    << J("[{'param':'','text':'keep'},") + d + "]" << false;
        // Cutting d after its first "}," removes the url01 entry, and the one with the white space
        // takes its place. Tab, U+3000 and U+00A0 are all trimmed, and the trimmed param counts as
        // url01, so no second one is added.
        QTest::newRow("white space trimmed, unicode spaces too")
            << file("[{\"param\":\"  url01\\t\",\"text\":\"\\u3000 A \\u00a0\"}," + d.substr(d.find("},") + 2) + "]")
            << J("[{'param':'url01','text':'A'},") + d.substr(d.find("},") + 2) + "]" << false;
        // Only image03 is missing. It is added after the user's own entry, not back in its usual
        // place after image02.
        QTest::newRow("missing default appended at the end")
            << file(J("[{'param':'url01','text':'A'},{'param':'url02','text':'B'},{'param':'url03','text':'C'},")
                    + J("{'param':'playlist01','text':'D'},{'param':'playlist02','text':'E'},")
                    + J("{'param':'image01','text':'F'},{'param':'image02','text':'G'},{'param':'mine','text':'M'}]"))
            << std::string(
                   J("[{'param':'url01','text':'A'},{'param':'url02','text':'B'},{'param':'url03','text':'C'},")
                   + J("{'param':'playlist01','text':'D'},{'param':'playlist02','text':'E'},")
                   + J("{'param':'image01','text':'F'},{'param':'image02','text':'G'},{'param':'mine','text':'M'},")
                   + J("{'param':'image03','text':'https://example.com/img/card.png'}]"))
            << true;
        // U+FEFF does not count as white space: the space before it goes, and trimming stops at
        // the mark.
        QTest::newRow("U+FEFF after leading spaces is kept")
            << file("[{\"param\":\" \\ufeffmine\",\"text\":\"\\ufeffT\"}," + d + "]")
            << "[{\"param\":\"\\ufeffmine\",\"text\":\"\\ufeffT\"}," + d + "]" << false;
        // Cutting d at its last ",{" removes image03, and IMAGE03 stands in for it. If case
        // mattered, a ninth link would be added and the file rewritten.
        QTest::newRow("default in other case blocks the default")
            << file("[" + d.substr(0, d.rfind(",{")) + J(",{'param':'IMAGE03','text':'mine'}]"))
            << "[" + d.substr(0, d.rfind(",{")) + J(",{'param':'IMAGE03','text':'mine'}]") << false;
    }
    void migration()
    {
        QFETCH(std::string, stored);
        QFETCH(std::string, expected_links);
        QFETCH(bool, rewritten);

        const QByteArray original = QByteArray::fromStdString(stored);
        QVERIFY(write_file(config_file(), original));
        const Config cfg = load_config();
        // Compared as text, which also covers the order of the members inside each link.
        QCOMPARE(cfg["links"].dump(), Config::parse(expected_links).dump());
        // The test for a rewrite is whether the bytes differ, so a save that produced other white
        // space would count as one.
        QCOMPARE(read_file(config_file()) != original, rewritten);
        // When the file is rewritten, it must hold the same record that the caller was given.
        if (rewritten)
            QCOMPARE(Config::parse(read_file(config_file()).toStdString()), cfg);
        // Loading is a fixed point: what was saved loads back unchanged.
        QVERIFY(save_config(cfg));
        QCOMPARE(load_config(), cfg);
        QVERIFY(set_aside_files().isEmpty());
    }

    void missing_or_empty_links_get_the_defaults_data()
    {
        // An absent, an empty and a null list all mean that no links were set. A list of any other
        // type is damage and is handled in a later test.
        QTest::addColumn<std::string>("stored");
        QTest::newRow("no links key") << std::string(J("{'enabled':false,'send_chatbox':true}"));
        QTest::newRow("empty links") << std::string(J("{'enabled':false,'links':[],'send_chatbox':true}"));
        QTest::newRow("null links") << std::string(J("{'enabled':false,'links':null,'send_chatbox':true}"));
    }
    void missing_or_empty_links_get_the_defaults()
    {
        QFETCH(std::string, stored);
        QVERIFY(write_file(config_file(), QByteArray::fromStdString(stored)));
        const Config cfg = load_config();
        QCOMPARE(cfg["links"], DEFAULT_CONFIG["links"]);
        // Only the links are filled in; the user's own switch is still false and not the default.
        QCOMPARE(cfg["enabled"], Config(false));
        QCOMPARE(Config::parse(read_file(config_file()).toStdString()), cfg);
    }

    void send_chatbox_added_last_and_unknown_keys_kept()
    {
        // The keys are in no usual order, and custom is unknown to the program. Both have to
        // survive a load that is bound to rewrite the file.
        const Config stored = parse(J("{'zeta':1,'enabled':true,'links':[],'custom':{'a':[1]},'vrc_in_port':9100}"));
        QVERIFY(write_file(config_file(), QByteArray::fromStdString(stored.dump())));
        const Config cfg = load_config();
        std::vector<std::string> keys;
        // The keys are collected in the order of the document, since comparing them by lookup
        // would not show a move.
        for (const auto &[key, value] : cfg.items())
            keys.push_back(key);
        // The empty links are filled where they stand, in third place. Only the key that was
        // missing goes to the end.
        const std::vector<std::string> expected{"zeta", "enabled", "links", "custom", "vrc_in_port", "send_chatbox"};
        QCOMPARE(keys, expected);
        QCOMPARE(cfg["send_chatbox"], Config(false));
        QCOMPARE(cfg["custom"], stored["custom"]);
        QCOMPARE(Config::parse(read_file(config_file()).toStdString()), cfg);
    }

    void damaged_file_is_set_aside_and_replaced_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Only a part of the logged reason, as the rest of the line may carry details such as the
        // parser's own message.
        QTest::addColumn<QString>("reason");
        QTest::newRow("not json") << QByteArray("{\"enabled\": tru") << "not valid JSON";
        // An empty file counts as damaged and is kept aside, unlike a missing one, which just gets
        // the defaults.
        QTest::newRow("empty file") << QByteArray() << "not valid JSON";
        QTest::newRow("top-level array") << QByteArray("[1,2]") << "the top level is not an object";
        QTest::newRow("top-level string") << QByteArray("\"x\"") << "the top level is not an object";
        // A null in this place is taken as no links at all, but an object may hold something the
        // user wrote, so the file is kept.
        QTest::newRow("links not an array")
            << QByteArray::fromStdString(J("{'links':{'param':'a'}}")) << "\"links\" is not a list";
        QTest::newRow("link not an object")
            << QByteArray::fromStdString(J("{'links':['https://x.test']}")) << "an entry of \"links\" is not an object";
        QTest::newRow("param a number") << QByteArray::fromStdString(J("{'links':[{'param':5,'text':'x'}]}"))
                                        << "that is not a string";
        QTest::newRow("text an object") << QByteArray::fromStdString(J("{'links':[{'param':'a','text':{}}]}"))
                                        << "that is not a string";
        // C3 starts a character of two bytes, and 28 cannot be the second one.
        QTest::newRow("invalid utf-8") << QByteArray("{\"links\":[{\"param\":\"a\",\"text\":\"\xC3\x28\"}]}")
                                       << "not valid JSON";
        QTest::newRow("trailing garbage") << QByteArray::fromStdString(J("{'enabled':true} x")) << "not valid JSON";
        // Deep nesting would overflow a recursive parser, or blow up on the next save.
        QTest::newRow("hostile nesting") << ("{\"links\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}")
                                         << "nested deeper than 64 levels";
        // The object is one level and the 64 arrays make it 65, one over the limit. The JSON
        // itself is valid, so depth is the only thing that can refuse it.
        QTest::newRow("valid but nested 65 deep")
            << ("{\"x\":" + QByteArray(64, '[') + QByteArray(64, ']') + "}") << "nested deeper than 64 levels";
    }
    void damaged_file_is_set_aside_and_replaced()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        setup_logging();
        QVERIFY(write_file(config_file(), bytes));
        LoadReport report;
        const Config cfg = load_config(&report);
        // Logging is shut down before any check, because the log file is read below.
        shutdown_logging();
        QCOMPARE(cfg, DEFAULT_CONFIG);
        QCOMPARE(read_file(config_file()), QByteArray::fromStdString(serialize_config(DEFAULT_CONFIG)));
        const QStringList aside = set_aside_files();
        // Exactly one file, so the damaged one was moved once and the defaults written afterwards
        // were not set aside in turn.
        QCOMPARE(aside.size(), 1);
        // The name ends in eight digits, a hyphen and six digits, with nothing after them when no
        // earlier file has the same name.
        QVERIFY2(QRegularExpression(QStringLiteral("^config\\.json\\.broken-\\d{8}-\\d{6}$"))
                     .match(aside.first())
                     .hasMatch(),
                 qPrintable(aside.first()));
        // The user's bytes must be there unchanged, so that a damaged file can still be mended by
        // hand.
        QCOMPARE(read_file(config_dir() + QLatin1Char('/') + aside.first()), bytes);
        // Where the settings went, and why, is in the log and in the report.
        QCOMPARE(report.set_aside, aside.first());
        const QString log = QString::fromUtf8(read_file(log_file()));
        const QString line = QStringLiteral(" WARNING Config set aside as %1: ").arg(aside.first());
        const qsizetype at = log.indexOf(line);
        QVERIFY2(at >= 0, qPrintable(log));
        // The text after the name is cut at the first CR LF, so the reason has to stand on the
        // same line as the name.
        const QString why = log.mid(at + line.size()).section(QStringLiteral("\r\n"), 0, 0);
        QVERIFY2(why.contains(reason), qPrintable(why));
    }

    // Opening a FIFO waits for a writer (start-up hung for ever, deaf to
    // SIGTERM); a dangling link would have the defaults written wherever it
    // points. Neither is opened: each is set aside as it is.
    void non_regular_file_is_set_aside_unopened_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("fifo") << "fifo"
                              << "not a regular file";
        QTest::newRow("dangling symlink") << "dangling"
                                          << "a symbolic link to";
        QTest::newRow("symlink to a fifo") << "link-to-fifo"
                                           << "not a regular file";
    }
    void non_regular_file_is_set_aside_unopened()
    {
#ifdef _WIN32
        QSKIP("Windows has no FIFOs, and its links are shortcut files the loader reads as data");
#else
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        setup_logging();
        // The FIFO is outside the place of the configuration file, so only the link is in the way
        // of the loader.
        const QString fifo = home_->path() + QStringLiteral("/a-fifo");
        const QString target = home_->path() + QStringLiteral("/nowhere/config.json");
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(config_file()).constData(), 0600), 0);
        } else if (kind == QLatin1String("dangling")) {
            // The folder of the target is created although the target is not. Otherwise writing
            // through the link would fail anyway, and the later check that no target appeared
            // would prove nothing.
            QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
            QVERIFY(QFile::link(target, config_file()));
        } else {
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            QVERIFY(QFile::link(fifo, config_file()));
        }
        // Should the program open it after all, a writer comes after 3 s so
        // that the test ends and fails instead of hanging.
        std::atomic<bool> done{false};
        std::jthread rescue([&done, kind, fifo] {
            // Thirty waits of 100 ms make the 3 s, and setting done ends them early.
            for (int i = 0; i < 30 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // For the link the FIFO itself is opened, since the link may have been moved away by
            // then.
            const QByteArray path = QFile::encodeName(kind == QLatin1String("link-to-fifo") ? fifo : config_file());
            for (int i = 0; i < 50 && !done; ++i) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody reads it,
                // so this thread cannot hang as well. Once it succeeds, the waiting reader is let
                // go, and the close gives it an end of file.
                if (const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK); fd >= 0) {
                    ::close(fd);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        QElapsedTimer clock;
        clock.start();
        LoadReport report;
        const Config cfg = load_config(&report);
        const qint64 took = clock.elapsed();
        // Set before the first check: a failing check returns, and the destructor of the jthread
        // then waits for the loop to end.
        done = true;
        shutdown_logging();
        // The limit lies below the 3 s of the rescue, so a load that got through only with its
        // help still fails.
        QVERIFY2(took < 2000, qPrintable(QStringLiteral("load_config took %1 ms").arg(took)));
        QCOMPARE(cfg, DEFAULT_CONFIG);
        // A link to a regular file would satisfy isFile() too, so the link is ruled out
        // separately.
        QVERIFY(QFileInfo(config_file()).isFile() && !QFileInfo(config_file()).isSymLink());
        // If the defaults had been written through the dangling link, the target would exist now.
        QVERIFY(!QFileInfo::exists(target));
        const QStringList aside = set_aside_files();
        QCOMPARE(aside.size(), 1);
        QCOMPARE(report.set_aside, aside.first());
        const QFileInfo kept(config_dir() + QLatin1Char('/') + aside.first());
        // The FIFO is kept as itself and a link as a link, so it was renamed and not followed or
        // copied.
        QVERIFY(kind == QLatin1String("fifo") ? !kept.isSymLink() : kept.isSymLink());
        const QByteArray log = read_file(log_file());
        QVERIFY2(log.contains(" WARNING Config set aside as " + aside.first().toUtf8() + ": " + reason.toUtf8()),
                 log.constData());
#endif
    }

    // A file that became unusable after it was loaded (a hand edit gone
    // wrong) is set aside by the next save, not overwritten.
    void save_sets_aside_an_unusable_file()
    {
        setup_logging();
        QVERIFY(save_config(DEFAULT_CONFIG));
        // The edit breaks off inside the list, as a file saved too early in an editor would.
        const QByteArray edit = "{\"enabled\": false, \"links\": [ half an edit";
        QVERIFY(write_file(config_file(), edit));
        Config changed = DEFAULT_CONFIG;
        changed["enabled"] = false;
        QVERIFY(save_config(changed));
        shutdown_logging();
        // The new record is saved all the same; the unusable file does not make the save fail.
        QCOMPARE(read_file(config_file()), QByteArray::fromStdString(serialize_config(changed)));
        const QStringList aside = set_aside_files();
        QCOMPARE(aside.size(), 1);
        QCOMPARE(read_file(config_dir() + QLatin1Char('/') + aside.first()), edit);
        QVERIFY(read_file(log_file())
                    .contains(" WARNING Config set aside as " + aside.first().toUtf8() + ": not valid JSON"));
        // A usable file is simply replaced.
        QVERIFY(save_config(DEFAULT_CONFIG));
        // Still the one file from before, so replacing a good file leaves no copy behind.
        QCOMPARE(set_aside_files().size(), 1);
    }

    // A file over the limit is refused before a byte of it is read (a 2 GiB
    // sparse file once took the program to 4 GB and froze the tray): at a
    // load it is set aside like a damaged file; at a save it goes aside before
    // the new file takes its place; the watcher reports it without reading it.
    void oversized_file_is_refused_unread_data()
    {
        // The via column picks who meets the file: load_config(), save_config() or the watcher.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("via");
        QTest::addColumn<bool>("refused");
        // Widened before the shift, because 2 shifted by 30 does not fit in an int of 32 bits.
        const qint64 two_gib = qint64(2) << 30;
        // The limit itself is allowed. This row and the next have the same valid content apart
        // from one space, so the size alone decides.
        QTest::newRow("at the limit, valid") << MAX_CONFIG_BYTES << "load" << false;
        QTest::newRow("one byte over, valid") << MAX_CONFIG_BYTES + 1 << "load" << true;
        QTest::newRow("2 GiB sparse at a load") << two_gib << "load" << true;
        QTest::newRow("2 GiB sparse at a save") << two_gib << "save" << true;
        QTest::newRow("2 GiB sparse seen by the watcher") << two_gib << "watch" << true;
    }
    void oversized_file_is_refused_unread()
    {
        QFETCH(qint64, size);
        QFETCH(QString, via);
        QFETCH(bool, refused);
        setup_logging();
        QVERIFY(save_config(DEFAULT_CONFIG));
        std::unique_ptr<ConfigWatcher> watcher;
        // The watcher starts while the small file is still in place, so that the exchange below is
        // a change to it.
        if (via == QLatin1String("watch"))
            watcher = std::make_unique<ConfigWatcher>();
        std::unique_ptr<QSignalSpy> changed;
        if (watcher)
            changed = std::make_unique<QSignalSpy>(watcher.get(), &ConfigWatcher::changed_outside);

        // An object and then white space, so that only its size can be held
        // against a file that is written whole; the large ones end in a hole.
        const QByteArray head = "{\"enabled\": false}";
        {
            // The inner block closes the file, so that all its bytes are written before anyone
            // looks at its size.
            QFile file(config_file());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QVERIFY(file.write(head) == head.size());
            // Up to one byte over the limit the rest is real spaces, which keeps the JSON valid.
            // Beyond that resize() only sets the length.
            if (size <= MAX_CONFIG_BYTES + 1)
                QVERIFY(file.write(QByteArray(size - head.size(), ' ')) == size - head.size());
            else
                QVERIFY(file.resize(size));
        }
        QCOMPARE(QFileInfo(config_file()).size(), size);

        // Taken after the file has been written, so the padding built for it is not counted
        // against the reader.
        const qint64 peak_before = peak_memory_kib();
        QVERIFY(peak_before > 0);
        Config loaded;
        if (via == QLatin1String("load")) {
            loaded = load_config();
        } else if (via == QLatin1String("save")) {
            QVERIFY(save_config(DEFAULT_CONFIG));
        } else {
            // Waiting this way runs the event loop, without which the watcher's signal could not
            // arrive.
            QTRY_COMPARE_WITH_TIMEOUT(changed->count(), 1, 5000);
            Config ignored;
            QString reason;
            // The file is called unusable and not busy, as waiting would not make it smaller. The
            // reason gives its exact size in bytes.
            QCOMPARE(read_config_file(ignored, &reason), StoredFile::Unusable);
            QCOMPARE(reason, QStringLiteral("larger than 4 MiB (%1 bytes)").arg(size));
        }
        const qint64 grew_kib = peak_memory_kib() - peak_before;
        // 64 times 1024 KiB is 64 MiB. That leaves room to parse a full 4 MiB file but not to read
        // one of 2 GiB.
        QVERIFY2(grew_kib < 64 * 1024, qPrintable(QStringLiteral("memory grew by %1 KiB").arg(grew_kib)));
        watcher.reset();
        shutdown_logging();

        const QStringList aside = set_aside_files();
        if (!refused) {
            // The defaults have this switch on, so false shows that the large but allowed file was
            // really read.
            QCOMPARE(loaded["enabled"], Config(false));
            QVERIFY(aside.isEmpty());
            return;
        }
        if (via == QLatin1String("watch")) {
            // Reported only: the next save sets it aside.
            QVERIFY(aside.isEmpty());
            return;
        }
        if (via == QLatin1String("load"))
            QCOMPARE(loaded, DEFAULT_CONFIG);
        // After a load as after a save, the file in place is the complete set of defaults, since
        // that is also the record the save was given.
        QCOMPARE(read_file(config_file()), QByteArray::fromStdString(serialize_config(DEFAULT_CONFIG)));
        QCOMPARE(aside.size(), 1);
        // Only the size is compared, as reading the file back would take the 2 GiB that this test
        // is about.
        QCOMPARE(QFileInfo(config_dir() + QLatin1Char('/') + aside.first()).size(), size);
        const QByteArray log = read_file(log_file());
        const QByteArray line = " WARNING Config set aside as " + aside.first().toUtf8() + ": larger than 4 MiB ("
                                + QByteArray::number(size) + " bytes)\r\n";
        QVERIFY2(log.contains(line), log.constData());
    }

    void oversized_record_is_not_saved()
    {
        QVERIFY(save_config(DEFAULT_CONFIG));
        const QByteArray before = read_file(config_file());
        Config huge = DEFAULT_CONFIG;
        // The text alone fills the limit, so the quotes, keys and other links around it push the
        // record over.
        huge["links"][0]["text"] = std::string(static_cast<std::size_t>(MAX_CONFIG_BYTES), 'x');
        QString error;
        // Written, the file would be refused at the next start.
        QVERIFY(!save_config(huge, &error));
        QVERIFY2(error.contains(QStringLiteral("more than the 4 MiB of a config.json")), qPrintable(error));
        // The size is judged before the old file is touched, so a refused save costs the user
        // nothing.
        QCOMPARE(read_file(config_file()), before);
    }

    // A file that cannot be read just now (the descriptors ran out; on
    // Windows another program holds it) is the user's good file: it is never
    // set aside or written over, and it is read as soon as it can be.
    void busy_file_is_kept_and_read_later_data()
    {
        QTest::addColumn<QString>("via");
        QTest::newRow("read") << "read";
        QTest::newRow("load") << "load";
        QTest::newRow("save") << "save";
        QTest::newRow("edit seen by the watcher") << "watch";
    }
    void busy_file_is_kept_and_read_later()
    {
        QFETCH(QString, via);
        setup_logging();
        Config user = DEFAULT_CONFIG;
        // The user's record differs from the defaults, so it would show if they had been written
        // over it.
        user["enabled"] = false;
        QVERIFY(save_config(user));
        std::unique_ptr<ConfigWatcher> watcher;
        std::unique_ptr<QSignalSpy> changed;
        if (via == QLatin1String("watch")) {
            watcher = std::make_unique<ConfigWatcher>();
            changed = std::make_unique<QSignalSpy>(watcher.get(), &ConfigWatcher::changed_outside);
            // An edit made just before the descriptors run out.
            user["send_chatbox"] = true;
            QVERIFY(write_file(config_file(), QByteArray::fromStdString(serialize_config(user))));
        }
        const QByteArray bytes = read_file(config_file());
        // The record for the save differs from the file in one more key, so writing it can be told
        // from leaving the file alone.
        Config changed_record = user;
        changed_record["run_at_login"] = false;

        FileBusy busy;
        QVERIFY(busy.ok());
        // The results start at the values the checks below do not accept for their own case, so a
        // call that never happened cannot pass.
        StoredFile state = StoredFile::Ok;
        QString reason;
        LoadReport report;
        Config loaded;
        bool saved = true;
        QString error;
        if (via == QLatin1String("read")) {
            Config ignored;
            state = read_config_file(ignored, &reason);
        } else if (via == QLatin1String("load")) {
            loaded = load_config(&report);
        } else if (via == QLatin1String("save")) {
            saved = save_config(changed_record, &error);
        } else {
            // The event loop runs for 1.5 s with the file still busy, which gives the watcher time
            // for its tries.
            QTest::qWait(1500);
        }
        // Counted before the release, because the signal may rightly come once the file can be
        // read again.
        const qsizetype changes_while_busy = changed ? changed->count() : 0;
        busy.release();

        // Nothing was renamed, nothing written.
        QCOMPARE(read_file(config_file()), bytes);
        QVERIFY(set_aside_files().isEmpty());
        if (via == QLatin1String("read")) {
            // Busy is kept apart from Unusable: only the latter lets the program move the file
            // away.
            QCOMPARE(state, StoredFile::Busy);
            QVERIFY2(reason.startsWith(QStringLiteral("cannot be read for now: ")), qPrintable(reason));
            Config now;
            QCOMPARE(read_config_file(now), StoredFile::Ok);
            QCOMPARE(now, user);
        } else if (via == QLatin1String("load")) {
            // The defaults stand in, unsaved; the next load has the user's record.
            QCOMPARE(loaded, DEFAULT_CONFIG);
            // Leaving a busy file alone does not count as a failed save, although the defaults
            // that were returned are not on disk.
            QVERIFY(report.saved);
            QVERIFY(report.set_aside.isEmpty());
            QCOMPARE(load_config(), user);
        } else if (via == QLatin1String("save")) {
            QVERIFY(!saved);
            QVERIFY2(error.contains(QStringLiteral("cannot be read for now: ")), qPrintable(error));
            // The same call works once the file is free, so the refusal leaves nothing behind that
            // would block a later save.
            QVERIFY(save_config(changed_record));
            QCOMPARE(read_file(config_file()), QByteArray::fromStdString(serialize_config(changed_record)));
        } else {
            QCOMPARE(changes_while_busy, 0);
            // The edit made before the descriptors ran out is not lost: it is reported once, after
            // the file can be read.
            QTRY_COMPARE_WITH_TIMEOUT(changed->count(), 1, 6000);
        }
        watcher.reset();
        shutdown_logging();
        const QByteArray log = read_file(log_file());
        if (via == QLatin1String("load"))
            QVERIFY2(log.contains(" WARNING Config not read: cannot be read for now: "), log.constData());
        if (via == QLatin1String("watch")) // once for the spell, not at every try
            QCOMPARE(log.count(" WARNING Config not read yet: cannot be read for now: "), 1);
        // A busy file is worth a warning but not an error, except where the user's change could
        // not be saved.
        QVERIFY2(!log.contains(" ERROR ") || via == QLatin1String("save"), log.constData());
    }

    void nesting_within_the_limit_loads()
    {
        // Brackets inside strings do not count.
        const QByteArray nested = "{\"x\":" + QByteArray(63, '[') + QByteArray(63, ']') + ",\"s\":\"[[[[{{{{\\\"[[\"}";
        QVERIFY(write_file(config_file(), nested));
        const Config cfg = load_config();
        QVERIFY(set_aside_files().isEmpty());
        QCOMPARE(cfg["s"], Config("[[[[{{{{\"[["));
    }

    void set_aside_never_overwrites_an_earlier_one()
    {
        // Each load puts the defaults in place and the next round breaks the file again. The
        // rounds can fall within the same second, so the time in the name is not enough to keep
        // the three apart.
        for (int i = 0; i < 3; ++i) {
            QVERIFY(write_file(config_file(), "broken " + QByteArray::number(i)));
            load_config();
        }
        const QStringList aside = set_aside_files();
        QCOMPARE(aside.size(), 3);
        QSet<QByteArray> contents;
        for (const QString &name : aside)
            contents.insert(read_file(config_dir() + QLatin1Char('/') + name));
        // Compared as a set, because the order of the names need not be the order in which the
        // files were set aside.
        QCOMPARE(contents, (QSet<QByteArray>{"broken 0", "broken 1", "broken 2"}));
    }

    void unreadable_file_is_set_aside()
    {
        // A folder standing where the file should be cannot be read as a file.
        QVERIFY(QDir().mkpath(config_file()));
        // A file in the folder shows whether the folder is moved with all it holds or emptied on
        // the way.
        QVERIFY(write_file(config_file() + QStringLiteral("/inside.txt"), "keep me"));
        QCOMPARE(load_config(), DEFAULT_CONFIG);
        const QStringList aside = set_aside_files();
        QCOMPARE(aside.size(), 1);
        QCOMPARE(read_file(config_dir() + QLatin1Char('/') + aside.first() + QStringLiteral("/inside.txt")),
                 QByteArray("keep me"));
        // The name is free again after the move, and a normal file with the defaults takes it.
        QVERIFY(QFileInfo(config_file()).isFile());
    }

    void byte_order_mark_is_accepted()
    {
        const QByteArray body =
            "{\r\n  \"enabled\": false,\r\n  \"links\": [{\"param\": \"mine\", \"text\": \"\xE3\x81\x82\"}]}";
        // The three bytes are the UTF-8 byte order mark that some editors put in front. A strict
        // reading of JSON would call them garbage, and the file would be set aside.
        QVERIFY(write_file(config_file(), "\xEF\xBB\xBF" + body));
        const Config cfg = load_config();
        QCOMPARE(cfg["enabled"], Config(false));
        // The link from the file is still first, so the record was read and not replaced by the
        // defaults.
        QCOMPARE(cfg["links"][0]["text"], Config("\xE3\x81\x82"));
        QVERIFY(set_aside_files().isEmpty());
        // Migration rewrote it (defaults and send_chatbox were missing): no mark on the way out.
        QVERIFY(!read_file(config_file()).startsWith("\xEF\xBB\xBF"));
    }

    void save_failure_is_reported_and_file_kept()
    {
        QVERIFY(save_config(DEFAULT_CONFIG));
        const QByteArray before = read_file(config_file());
        Config changed = DEFAULT_CONFIG;
        changed["enabled"] = false;

        // A file standing where the folder should be.
        const TempHome blocked;
        QVERIFY(write_file(config_dir(), "not a folder"));
        QString error;
        QVERIFY(!save_config(changed, &error));
        // The message has to name the folder, as that is what the user must look at.
        QVERIFY2(error.contains(config_dir()), qPrintable(error));
        // What stands in the way is left untouched; it is not removed or set aside to make room.
        QCOMPARE(read_file(config_dir()), QByteArray("not a folder"));
    }

    void migration_save_failure_keeps_the_user_file()
    {
        setup_logging();
        const QByteArray stored =
            QByteArray::fromStdString(J("{'enabled':false,'links':[{'param':'mine','url':'https://x.test/u'}]}"));
        QVERIFY(write_file(config_file(), stored));
        // Made after the user's file has been written, since nothing could be saved into the
        // folder afterwards.
        const test::SaveBlocker blocked;
        if (!blocked.ok())
            QSKIP("the configuration folder cannot be made to refuse a save here");

        const Config cfg = load_config();
        QCOMPARE(cfg["enabled"], Config(false));
        const Config migrated = parse(J("{'param':'mine','text':'https://x.test/u'}"));
        // The migrated form is used in memory even though it could not be stored, so the link
        // works for this run.
        QCOMPARE(cfg["links"][0], migrated);
        // The user's one link and the eight defaults added after it.
        QCOMPARE(parse_settings(cfg).links.size(), 9);
        QCOMPARE(read_file(config_file()), stored);
        // A failed save says nothing about the file that was read, which is good and must keep its
        // name.
        QVERIFY(set_aside_files().isEmpty());
        shutdown_logging();
        const QByteArray log = read_file(log_file());
        QVERIFY2(log.contains(" ERROR Failed to save config\r\n"), log.constData());
    }

    void defaults_save_failure_still_gives_defaults()
    {
        // A file standing where the folder should be.
        const TempHome blocked;
        QVERIFY(write_file(config_dir(), "not a folder"));
        // Neither reading nor writing is possible here, and the caller still gets a complete
        // record to start with.
        QCOMPARE(load_config(), DEFAULT_CONFIG);
        QVERIFY(!QFileInfo::exists(config_file()));
    }

    void link_readers_data()
    {
        // The link column is one element of the list, and the other two are what the settings must
        // show for it.
        QTest::addColumn<std::string>("link");
        QTest::addColumn<QString>("param");
        QTest::addColumn<QString>("text");
        QTest::newRow("text") << std::string(J("{'param':'p','text':'T','url':'U'}")) << "p"
                              << "T";
        QTest::newRow("empty text uses url") << std::string(J("{'param':'p','text':'','url':'U'}")) << "p"
                                             << "U";
        QTest::newRow("only url") << std::string(J("{'param':'p','url':'U'}")) << "p"
                                  << "U";
        QTest::newRow("nothing") << std::string(J("{'param':null}")) << ""
                                 << "";
        // Here spaces count as a text and url is not used. Trimming belongs to load_config(), and
        // the reader takes the record as it is.
        QTest::newRow("spaces are not empty") << std::string(J("{'text':'  ','url':'U'}")) << ""
                                              << "  ";
        // An element that is no object still gives a link, with both members empty, so the links
        // and the elements of the list stay in step.
        QTest::newRow("not an object") << std::string(J("'x'")) << ""
                                       << "";
    }
    void link_readers()
    {
        QFETCH(std::string, link);
        QFETCH(QString, param);
        QFETCH(QString, text);
        Config doc = Config::object();
        // The record is built in memory and does not pass through load_config(), which would tidy
        // the link and add the defaults.
        doc["links"] = Config::array({Config::parse(link)});
        const Settings settings = parse_settings(doc);
        QCOMPARE(settings.links.size(), 1);
        QCOMPARE(settings.links[0].param, param);
        QCOMPARE(settings.links[0].text, text);
    }

    // The settings are read from the document and written back into it: what
    // did not change must come back byte for byte.
    void settings_write_back_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("the golden defaults") << read_file(QStringLiteral(CONFIG_FIXTURE_DIR "/defaults.json"));
        // The port as a string and the one written as 9000.0 are read as numbers, but an unchanged
        // record must give them back in the form the user chose.
        QTest::newRow("unknown keys, unknown link members, own order") << QByteArray::fromStdString(
            J("{'zzz':{'nested':[1,2]},'links':[{'text':'B','param':'b','note':'mine'},{'param':'a','text':'A'}],"
              "'vrc_out_port':'9001','oscquery':'never','enabled':false,'vrc_in_ip':'localhost',"
              "'vrc_in_port':9000.0,'vrc_out_ip':'0.0.0.0'}"));
        // Every value here is one the reader has to replace or refuse. Writing the settings back
        // must not put its replacements into the user's file.
        QTest::newRow("older form, switches of other types, bad ports")
            << QByteArray::fromStdString(J("{'links':[{'param':'p','url':'U'},{'param':'q','text':'','url':'V'},'x'],"
                                           "'enabled':'yes','send_chatbox':null,'vrc_in_port':-4,'oscquery':3}"));
        QTest::newRow("no links at all") << QByteArray::fromStdString(J("{'run_at_login':false}"));
    }
    void settings_write_back()
    {
        QFETCH(QByteArray, file);
        const Config original = parse(file.toStdString());
        // The record is serialised once before anything else, so the row's own spacing does not
        // matter in the comparison.
        const std::string bytes = serialize_config(original);
        const Settings settings = parse_settings(original);

        Config same = original;
        // Nothing was changed, so not a byte may differ, not even in elements of the older form.
        write_settings(settings, same);
        QCOMPARE(serialize_config(same), bytes);

        if (!settings.links.isEmpty()) {
            // One link edited: that element alone changes, in the current form.
            Settings edited = settings;
            // In the row with unknown members this is the entry b, whose element also has a note.
            edited.links[0].text = QStringLiteral("edited");
            Config doc = original;
            write_settings(edited, doc);
            QCOMPARE(parse_settings(doc), edited);
            // The edited element is built anew with param and text only. The note of entry b goes,
            // and an url in the older form goes as well.
            const Config want = {{"param", settings.links[0].param.toStdString()}, {"text", "edited"}};
            QCOMPARE(doc["links"][0], want);
            for (std::size_t i = 1; i < doc["links"].size(); ++i)
                QCOMPARE(doc["links"][i], original["links"][i]);
            // With the links taken out of both, the rest is compared as text, which covers the
            // values and the order of the keys.
            Config rest = doc;
            Config rest_before = original;
            rest.erase("links");
            rest_before.erase("links");
            QCOMPARE(serialize_config(rest), serialize_config(rest_before));

            // A row removed: the others keep their elements, unknown members included.
            Settings removed = settings;
            // Every later link moves up by one, so elements cannot be matched by index alone. In
            // the row with two links, a is now first and must keep its own element.
            removed.links.removeFirst();
            Config shorter = original;
            write_settings(removed, shorter);
            QCOMPARE(shorter["links"].size(), original["links"].size() - 1);
            for (std::size_t i = 0; i < shorter["links"].size(); ++i)
                QCOMPARE(shorter["links"][i], original["links"][i + 1]);
        }

        // A switch flipped: that key alone changes, where it is (or at the end).
        Settings flipped = settings;
        // Flipped from the value as read and not as written, since one row has the string yes here
        // and others have no such key.
        flipped.enabled = !settings.enabled;
        Config doc = original;
        write_settings(flipped, doc);
        QCOMPARE(doc["enabled"], Config(flipped.enabled));
        Config rest = doc;
        Config rest_before = original;
        rest.erase("enabled");
        rest_before.erase("enabled");
        QCOMPARE(serialize_config(rest), serialize_config(rest_before));
        // When the first key is still the first, a changed switch was not moved to the front; a
        // switch that was absent is added as the last key.
        if (original.contains("enabled"))
            QCOMPARE(doc.begin().key(), original.begin().key());
        else
            QCOMPARE((--doc.end()).key(), std::string("enabled"));
    }

    // The endpoints as the bridge gets them: the port rules and their reasons.
    void endpoint_rules_data()
    {
        QTest::addColumn<std::string>("record");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        // The port as the file has it, kept even when it cannot be used. An empty problem means
        // that the endpoint is good.
        QTest::addColumn<QString>("as_written");
        QTest::addColumn<QString>("problem");
        QTest::newRow("integer") << J("{'vrc_in_ip':'127.0.0.1','vrc_in_port':9000}") << "127.0.0.1" << 9000 << "9000"
                                 << "";
        // A string is trimmed before it is read as a number, while the written form keeps its
        // spaces.
        QTest::newRow("string holding an integer")
            << J("{'vrc_in_ip':'h','vrc_in_port':' 9000 '}") << "h" << 9000 << " 9000 "
            << "";
        // The fraction is cut off and not rounded, which would give 9001.
        QTest::newRow("fraction cut") << J("{'vrc_in_ip':'h','vrc_in_port':9000.7}") << "h" << 9000 << "9000.7"
                                      << "";
        // Zero is an integer but no port to send to, and it has a message of its own that says
        // what to set.
        QTest::newRow("zero") << J("{'vrc_in_ip':'h','vrc_in_port':0}") << "h" << 0 << "0"
                              << "\"vrc_in_port\" is 0: set the port the VR client listens on (9000 unless changed)";
        // A refused port is 0. It is not 4464, which is what 70000 would become if it were just
        // cut to 16 bits.
        QTest::newRow("out of range") << J("{'vrc_in_ip':'h','vrc_in_port':70000}") << "h" << 0 << "70000"
                                      << "\"vrc_in_port\" is out of range (1 to 65535): 70000";
        // This is the largest unsigned number of 64 bits. Read as a signed one it would turn into
        // -1, and the message would not show what the user wrote.
        QTest::newRow("huge unsigned") << J("{'vrc_in_ip':'h','vrc_in_port':18446744073709551615}") << "h" << 0
                                       << "18446744073709551615"
                                       << "\"vrc_in_port\" is out of range (1 to 65535): 18446744073709551615";
        // In JSON true is not a number, so it is not taken as port 1.
        QTest::newRow("not a number") << J("{'vrc_in_ip':'h','vrc_in_port':true}") << "h" << 0 << "true"
                                      << "\"vrc_in_port\" is not an integer: true";
        QTest::newRow("missing port") << J("{'vrc_in_ip':'h'}") << "h" << 0 << ""
                                      << "missing key \"vrc_in_port\"";
        // Both values are bad and only the host is reported, so there is one problem at a time,
        // the host's first.
        QTest::newRow("host before port") << J("{'vrc_in_ip':5,'vrc_in_port':0}") << "" << 0 << "0"
                                          << "\"vrc_in_ip\" is not a string: 5";
        // A missing host does not stop the port from being read.
        QTest::newRow("missing host") << J("{'vrc_in_port':9000}") << "" << 9000 << "9000"
                                      << "missing key \"vrc_in_ip\"";
    }
    void endpoint_rules()
    {
        QFETCH(std::string, record);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, as_written);
        QFETCH(QString, problem);
        // The keys are named from the side of the VR client: the port it takes messages in on is
        // the one this program sends to.
        const Endpoint send = parse_settings(parse(record)).send;
        QCOMPARE(send.host, host);
        QCOMPARE(int(send.port), port);
        QCOMPARE(send.port_as_written, as_written);
        QCOMPARE(send.problem, problem);
    }

    void fallbacks_for_absent_keys()
    {
        // An empty record gives the fallbacks but no links. The eight default links are added by
        // load_config(), not by this reader.
        const Settings empty = parse_settings(Config::object());
        QCOMPARE(empty.enabled, true);
        QCOMPARE(empty.run_at_login, true);
        QCOMPARE(empty.send_chatbox, false);
        QVERIFY(empty.links.isEmpty());
        // Each switch is the opposite of its fallback, so the values can only have come from the
        // record.
        const Settings off = parse_settings(parse(J("{'enabled':false,'run_at_login':false,'send_chatbox':true}")));
        QCOMPARE(off.enabled, false);
        QCOMPARE(off.run_at_login, false);
        QCOMPARE(off.send_chatbox, true);
    }

private:
    // Made by init() and dropped by cleanup(). A test that makes a second TempHome holds it as a
    // local, so that one is gone before this one.
    std::unique_ptr<TempHome> home_;
};

// Signals and timers need only a core application here, so the test runs without a display.
QTEST_GUILESS_MAIN(TestConfigStore)
#include "test_config_store.moc"
