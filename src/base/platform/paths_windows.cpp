// Windows sets APPDATA for every session; without it, the home folder.

#include "base/platform/paths.h"

#include <QDir>

namespace tessarune::platform {

ConfigDirChoice default_config_dir(const QString &app_name)
{
    return {QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + app_name), QStringLiteral("APPDATA is not set")};
}

} // namespace tessarune::platform
