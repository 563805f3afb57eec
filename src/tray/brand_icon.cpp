#include "tray/brand_icon.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStyle>

namespace tessarune {
namespace {

QString &startup_dir_storage()
{
    static QString dir;
    return dir;
}

} // namespace

QString executable_dir()
{
    return QCoreApplication::applicationDirPath();
}

QString resource_root()
{
    return QStringLiteral(":");
}

void remember_startup_dir()
{
    startup_dir_storage() = QDir::currentPath();
}

QString startup_dir()
{
    return startup_dir_storage().isEmpty() ? QDir::currentPath() : startup_dir_storage();
}

QStringList icon_candidates(const QString &file_name, const QString &exe_dir, const QString &here, const QString &cwd)
{
    QStringList paths;
    for (const QString &base : {exe_dir, here, cwd}) {
        paths << base + QLatin1Char('/') + file_name;
        paths << base + QStringLiteral("/assets/") + file_name;
    }
    return paths;
}

QStringList ico_candidates()
{
    return icon_candidates(QStringLiteral("brand.ico"), executable_dir(), resource_root(), startup_dir());
}

QStringList png_candidates()
{
    return icon_candidates(QStringLiteral("brand.png"), executable_dir(), resource_root(), startup_dir());
}

std::optional<QString> first_existing(const QStringList &candidates)
{
    for (const QString &path : candidates) {
        if (QFileInfo(path).isFile())
            return path;
    }
    return std::nullopt;
}

std::optional<QString> find_brand_ico()
{
    return first_existing(ico_candidates());
}

std::optional<QString> find_brand_png()
{
    return first_existing(png_candidates());
}

QIcon qicon_from_candidates(const QStringList &ico_candidates, const QStringList &png_candidates)
{
    for (const QStringList *list : {&ico_candidates, &png_candidates}) {
        if (const auto path = first_existing(*list)) {
            const QIcon icon(*path);
            if (!icon.isNull())
                return icon;
        }
    }
    return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
}

QIcon qicon_from_brand()
{
    return qicon_from_candidates(ico_candidates(), png_candidates());
}

} // namespace tessarune
