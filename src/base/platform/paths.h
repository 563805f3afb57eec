#pragma once
// The configuration folder when APPDATA is not set, one file per platform.

#include <QString>

namespace tessarune::platform {

struct ConfigDirChoice
{
    QString dir;
    QString reason; // for the log: why this folder, empty when there is nothing to say
};

ConfigDirChoice default_config_dir(const QString &app_name);

} // namespace tessarune::platform
