#include "tray/brand_icon.h"

#include <QApplication>
#include <QFileInfo>
#include <QStyle>

namespace tessarune {

QString executable_dir()
{
    return QCoreApplication::applicationDirPath();
}

QStringList icon_candidates(const QString &file_name, const QString &exe_dir)
{
    // The resources' copy always exists, so nothing after it could ever be
    // reached: the lookup ends there.
    return {exe_dir + QLatin1Char('/') + file_name, exe_dir + QStringLiteral("/assets/") + file_name,
            QStringLiteral(":/") + file_name};
}

QStringList ico_candidates()
{
    return icon_candidates(QStringLiteral("brand.ico"), executable_dir());
}

QStringList png_candidates()
{
    return icon_candidates(QStringLiteral("brand.png"), executable_dir());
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
            // A file icon is not null even when the file cannot be decoded (a
            // damaged .ico, or no image plugin for it): only a drawn pixmap
            // tells, and without this check the tray would show an empty icon.
            QIcon icon(*path);
            if (!icon.pixmap(QSize(16, 16)).isNull())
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
