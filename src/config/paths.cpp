/*
 * Works out the configuration folder and the two file paths under it, keeps them in globals, and
 * creates the folder on demand.
 */
#include "config/paths.h"

#include "config/platform_paths.h"

#include <QDir>
#include <QFileInfo>

namespace tessarune {

QString CONFIG_DIR;
QString CONFIG_FILE;
QString LOG_FILE;

namespace {

// Set together with CONFIG_DIR; while it is empty the log line leaves out the parentheses.
QString config_dir_reason;

} // namespace

void init_paths()
{
    const QString appdata = qEnvironmentVariable("APPDATA");
    // An empty APPDATA counts as unset; joined as it is, it would give a folder directly under the
    // root.
    if (!appdata.isEmpty()) {
        CONFIG_DIR = QDir::cleanPath(appdata + QLatin1Char('/') + QLatin1String(APP_NAME));
        config_dir_reason = QStringLiteral("from APPDATA");
    } else {
        const platform::ConfigDirChoice choice = platform::default_config_dir(QLatin1String(APP_NAME));
        CONFIG_DIR = choice.dir;
        config_dir_reason = choice.reason;
    }
    CONFIG_FILE = CONFIG_DIR + QLatin1String("/config.json");
    LOG_FILE = CONFIG_DIR + QLatin1String("/app.log");
}

QString config_dir_log_line()
{
    QString line = QStringLiteral("Config folder: ") + QDir::toNativeSeparators(CONFIG_DIR);
    if (!config_dir_reason.isEmpty())
        line += QStringLiteral(" (") + config_dir_reason + QLatin1Char(')');
    return line;
}

bool ensure_dirs(QString *error)
{
    // Serves a caller that comes before init_paths; a folder already chosen is kept, even if the
    // environment has changed since.
    if (CONFIG_DIR.isEmpty())
        init_paths();
    if (QDir().mkpath(CONFIG_DIR))
        return true;
    if (error) {
        const QFileInfo info(CONFIG_DIR);
        *error = info.exists() && !info.isDir()
                     ? QStringLiteral("cannot create folder %1: a file of that name is in the way").arg(CONFIG_DIR)
                     : QStringLiteral("cannot create folder %1").arg(CONFIG_DIR);
    }
    return false;
}

} // namespace tessarune
