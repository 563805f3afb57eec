// Linux and other XDG desktops: settings belong in $XDG_CONFIG_HOME (default
// ~/.config). Earlier versions used ~/Tessarune; a folder that still holds the
// settings is used where it is rather than moved, so nothing can be lost half
// way (a move across file systems is a copy and a delete) and an earlier
// version started again finds its settings.

#include "base/platform/paths.h"
#include "base/platform/paths_xdg.h"

#include <QDir>
#include <QFileInfo>

namespace tessarune::platform {

QString xdg_config_home()
{
    const QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        return QDir::cleanPath(QDir::homePath() + QLatin1String("/.config"));
    return QDir::cleanPath(base);
}

ConfigDirChoice default_config_dir(const QString &app_name)
{
    const QString current = QDir::cleanPath(xdg_config_home() + QLatin1Char('/') + app_name);
    const QString earlier = QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + app_name);
    const QString file = QStringLiteral("/config.json");
    if (earlier != current && !QFileInfo::exists(current + file) && QFileInfo::exists(earlier + file))
        return {earlier, QStringLiteral("the folder of an earlier version, kept because it holds config.json; "
                                        "move it to %1 to use the usual place")
                             .arg(current)};
    return {current, {}};
}

} // namespace tessarune::platform
