#include "test_support.h"

#include "config/log.h"
#include "config/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tessarune::test {

TempHome::TempHome()
{
    QDir(dir_.path()).mkpath(QStringLiteral("appdata"));
    QDir(dir_.path()).mkpath(QStringLiteral("home/.config"));
    qputenv("APPDATA", appdata().toUtf8());
    qputenv("HOME", (dir_.path() + QStringLiteral("/home")).toUtf8());
    qputenv("XDG_CONFIG_HOME", xdg_config_home().toUtf8());
    init_paths();
}

TempHome::~TempHome()
{
    // The log keeps its file open; let go of it before the folder disappears.
    shutdown_logging();
}

QString TempHome::appdata() const
{
    return dir_.path() + QStringLiteral("/appdata");
}

QString TempHome::xdg_config_home() const
{
    return dir_.path() + QStringLiteral("/home/.config");
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace tessarune::test
