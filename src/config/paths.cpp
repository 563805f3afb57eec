#include "config/paths.h"

#include <QDir>
#include <QFileInfo>

namespace tessarune {

QString CONFIG_DIR;
QString CONFIG_FILE;
QString LOG_FILE;

void init_paths()
{
    QString base = qEnvironmentVariable("APPDATA");
    if (base.isEmpty())
        base = QDir::homePath();
    CONFIG_DIR = QDir::cleanPath(base + QLatin1Char('/') + QLatin1String(APP_NAME));
    CONFIG_FILE = CONFIG_DIR + QLatin1String("/config.json");
    LOG_FILE = CONFIG_DIR + QLatin1String("/app.log");
}

bool ensure_dirs(QString *error)
{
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
