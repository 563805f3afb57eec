/*
 * Settles the settings folder and the two file paths inside it, and keeps them in one
 * function-local static that the getters read. init_paths() fills that record; ensure_dirs() calls
 * it when the folder is still empty, then creates the folder on disk. The getters return
 * references into the record, so a later init_paths() changes what a held reference shows and must
 * not run while another thread reads.
 */
#include "base/paths.h"

#include "base/platform/paths.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

namespace tessarune {

namespace {

struct Paths
{
    QString dir;
    QString reason; // why this folder, for the log line
    QString config_file;
    QString log_file;
};

// Written only by init_paths(), at start-up (and by tests between cases).
Paths &paths()
{
    static Paths state;
    return state;
}

} // namespace

void init_paths()
{
    Paths fresh;
    const QString appdata = qEnvironmentVariable("APPDATA");
    // Set but empty counts as unset; otherwise the folder would become "/Tessarune" at the root.
    if (!appdata.isEmpty()) {
        fresh.dir = QDir::cleanPath(appdata + QLatin1Char('/') + QLatin1String(APP_NAME));
        fresh.reason = QStringLiteral("from APPDATA");
    } else {
        const platform::ConfigDirChoice choice = platform::default_config_dir(QLatin1String(APP_NAME));
        fresh.dir = choice.dir;
        fresh.reason = choice.reason;
    }
    fresh.config_file = fresh.dir + QLatin1String("/config.json");
    fresh.log_file = fresh.dir + QLatin1String("/app.log");
    paths() = std::move(fresh);
}

const QString &config_dir()
{
    return paths().dir;
}

const QString &config_file()
{
    return paths().config_file;
}

const QString &log_file()
{
    return paths().log_file;
}

QString config_dir_log_line()
{
    QString line = QStringLiteral("Config folder: ") + QDir::toNativeSeparators(config_dir());
    if (!paths().reason.isEmpty())
        line += QStringLiteral(" (") + paths().reason + QLatin1Char(')');
    return line;
}

bool ensure_dirs(QString *error)
{
    if (config_dir().isEmpty())
        init_paths();
    if (QDir().mkpath(config_dir()))
        return true;
    if (error) {
        // Looks at the last folder only: a file in place of a parent gets the shorter message.
        const QFileInfo info(config_dir());
        *error = info.exists() && !info.isDir()
                     ? QStringLiteral("cannot create folder %1: a file of that name is in the way").arg(config_dir())
                     : QStringLiteral("cannot create folder %1").arg(config_dir());
    }
    return false;
}

} // namespace tessarune
