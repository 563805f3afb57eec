// The file config.json: reading it (bounded, never a FIFO), setting a damaged
// one aside, saving, and loading at start-up.

#include "config/config_store.h"

#include "base/atomic_file.h"
#include "base/failure.h"
#include "base/log.h"
#include "base/paths.h"
#include "config/platform/read_bounded.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>

namespace tessarune {
namespace {

// A file that stays Busy at a load is tried this often, this far apart,
// before the defaults stand in for it: long enough for an editor or a sync
// tool to let go, short enough not to hold up a start for long.
constexpr int LOAD_BUSY_TRIES = 10;
constexpr int LOAD_BUSY_WAIT_MS = 100;

bool is_string_or_empty(const Config &obj, const char *key)
{
    const auto it = obj.find(key);
    return it == obj.end() || it->is_null() || it->is_string();
}

// The first name "config.json.broken-<stamp>[-N]" that is not taken.
QString set_aside_name()
{
    const QString stem = config_file() + QLatin1String(".broken-")
                         + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = stem;
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = stem + QLatin1Char('-') + QString::number(n);
    return name;
}

// Deeper than any file the program writes or a person edits. A parser that
// recurses per level would overflow the stack on a hostile file, and the
// two-space layout would blow a deep one up to gigabytes on every save.
constexpr int MAX_NESTING = 64;

bool nesting_within_limit(const QByteArray &json)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : json) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_NESTING)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

QString shape_problem(const Config &cfg)
{
    if (!cfg.is_object())
        return QStringLiteral("the top level is not an object");
    const auto links = cfg.find("links");
    if (links == cfg.end() || links->is_null())
        return {};
    if (!links->is_array())
        return QStringLiteral("\"links\" is not a list");
    for (const Config &link : *links) {
        if (!link.is_object())
            return QStringLiteral("an entry of \"links\" is not an object");
        if (!is_string_or_empty(link, "param") || !is_string_or_empty(link, "text"))
            return QStringLiteral("an entry of \"links\" has a \"param\" or \"text\" that is not a string");
    }
    return {};
}

// Renames the unusable config_file() aside and says so in the log; name (may
// be null) gets the new file name. False when the rename failed (also logged).
bool set_aside(const QString &reason, QString *name = nullptr)
{
    const QString aside = set_aside_name();
    // QDir::rename moves a dangling symbolic link itself, where QFile::rename
    // would first look for the file it points to.
    if (!QDir().rename(config_file(), aside)) {
        log_error(QStringLiteral("Failed to set aside damaged config"),
                  QStringLiteral("%1: %2; cannot rename it to %3").arg(config_file(), reason, aside));
        return false;
    }
    const QString file_name = QFileInfo(aside).fileName();
    log_warning(QStringLiteral("Config set aside as %1: %2").arg(file_name, reason), {});
    if (name)
        *name = file_name;
    return true;
}

QString size_problem(qint64 size)
{
    return QStringLiteral("larger than %1 MiB (%2 bytes)").arg(MAX_CONFIG_BYTES / (qint64{1024} * 1024)).arg(size);
}

// read_config_file, tried again while Busy, a short while apart.
StoredFile read_config_file_waiting(Config &out, QString &reason)
{
    StoredFile state = read_config_file(out, &reason);
    for (int i = 1; i < LOAD_BUSY_TRIES && state == StoredFile::Busy; ++i) {
        QThread::msleep(LOAD_BUSY_WAIT_MS);
        state = read_config_file(out, &reason);
    }
    return state;
}

} // namespace

StoredBytes read_config_bytes()
{
    StoredBytes out;
    const auto unusable = [&out](const QString &why) {
        out.state = StoredFile::Unusable;
        out.reason = why;
        return out;
    };
    const QFileInfo info(config_file());
    if (info.isSymLink() && !info.exists())
        return unusable(QStringLiteral("a symbolic link to %1, which does not exist").arg(info.symLinkTarget()));
    if (!info.exists())
        return out;
    // Opening a FIFO would wait for a writer forever, a device may never end:
    // only a regular file is read.
    if (!info.isFile())
        return unusable(info.isDir() ? QStringLiteral("a folder, not a file") : QStringLiteral("not a regular file"));
    // Never more than the limit in memory: a huge file (a sparse one costs no
    // disk) would take the program's memory and freeze the tray.
    platform::BoundedRead read = platform::read_bounded(config_file(), MAX_CONFIG_BYTES);
    switch (read.outcome) {
    case platform::ReadOutcome::Ok: break;
    case platform::ReadOutcome::TooLarge: return unusable(size_problem(read.size));
    case platform::ReadOutcome::NotRegular: return unusable(QStringLiteral("not a regular file"));
    case platform::ReadOutcome::Failed: return unusable(QStringLiteral("cannot be read: %1").arg(read.error));
    case platform::ReadOutcome::Busy:
        out.state = StoredFile::Busy;
        out.reason = QStringLiteral("cannot be read for now: %1").arg(read.error);
        return out;
    }
    out.state = StoredFile::Ok;
    out.bytes = std::move(read.bytes);
    return out;
}

StoredFile read_config_file(Config &out, QString *reason)
{
    StoredBytes stored = read_config_bytes();
    const auto unusable = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return StoredFile::Unusable;
    };
    if (stored.state != StoredFile::Ok) {
        if (reason)
            *reason = stored.reason;
        return stored.state;
    }
    QByteArray &bytes = stored.bytes;
    // Editors on Windows like to add a byte-order mark; it is no reason to
    // throw the user's settings away.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    if (!nesting_within_limit(bytes))
        return unusable(QStringLiteral("nested deeper than %1 levels").arg(MAX_NESTING));
    Config parsed;
    try {
        parsed = Config::parse(bytes.cbegin(), bytes.cend());
    } catch (const Config::exception &e) {
        return unusable(QStringLiteral("not valid JSON (%1)").arg(QString::fromUtf8(e.what())));
    }
    if (const QString problem = shape_problem(parsed); !problem.isEmpty())
        return unusable(problem);
    out = std::move(parsed);
    return StoredFile::Ok;
}

std::string serialize_config(const Config &cfg)
{
    // nlohmann's pretty printer already puts every member on its own line with
    // ": " and no ", "; strings never hold a raw line feed, so widening every
    // LF to CRLF is exact.
    const std::string lf = cfg.dump(2, ' ', /*ensure_ascii=*/false, Config::error_handler_t::replace);
    std::string out;
    out.reserve(lf.size() + lf.size() / 16);
    for (const char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

bool save_config(const Config &cfg, QString *error)
{
    QString why;
    if (!ensure_dirs(&why))
        return fail_with(error, why);
    std::string bytes;
    try {
        bytes = serialize_config(cfg);
    } catch (const std::exception &e) { // out of memory on an absurd record: report, do not die
        return fail_with(error, QStringLiteral("cannot serialise the settings: %1").arg(QString::fromUtf8(e.what())));
    }
    // Written, it would be refused at the next load.
    if (static_cast<qint64>(bytes.size()) > MAX_CONFIG_BYTES)
        return fail_with(error, QStringLiteral("the settings take %1 bytes, more than the %2 MiB of a config.json")
                                    .arg(bytes.size())
                                    .arg(MAX_CONFIG_BYTES / (qint64{1024} * 1024)));
    // A file edited into something unreadable while the program ran holds
    // the user's work: it goes aside before a new one takes its place. One
    // that cannot be read just now is not replaced unseen either.
    Config ignored;
    QString reason;
    switch (read_config_file(ignored, &reason)) {
    case StoredFile::Unusable:
        if (!set_aside(reason))
            return fail_with(error, QStringLiteral("cannot set aside the damaged %1").arg(config_file()));
        break;
    case StoredFile::Busy: return fail_with(error, QStringLiteral("%1 %2").arg(config_file(), reason));
    case StoredFile::Missing:
    case StoredFile::Ok: break;
    }
    return write_file_atomically(config_file(), QByteArray::fromStdString(bytes), error);
}

bool save_config_logged(const Config &cfg)
{
    QString error;
    if (save_config(cfg, &error))
        return true;
    log_error(QStringLiteral("Failed to save config"), error);
    return false;
}

Config load_config(LoadReport *report)
{
    LoadReport local;
    LoadReport &r = report ? *report : local;
    r = {};
    ensure_dirs();
    Config stored;
    QString reason;
    switch (read_config_file_waiting(stored, reason)) {
    case StoredFile::Ok: return migrate_config(std::move(stored), &r.saved);
    case StoredFile::Unusable:
        // Keep the damaged file: it may hold hours of hand edits.
        if (!set_aside(reason, &r.set_aside)) {
            // Written over, it would be lost: run on the defaults unsaved.
            r.saved = true;
            return DEFAULT_CONFIG;
        }
        break;
    case StoredFile::Busy:
        // Most likely the user's good file: neither set aside nor written over.
        log_warning(QStringLiteral("Config not read: %1; the defaults are in use until it can be read, and the file "
                                   "is kept")
                        .arg(reason),
                    {});
        r.saved = true;
        return DEFAULT_CONFIG;
    case StoredFile::Missing: break;
    }
    Config cfg = DEFAULT_CONFIG;
    save_config_logged(cfg);
    r.saved = true;
    return cfg;
}

} // namespace tessarune
