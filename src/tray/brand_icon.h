#pragma once
// The program's icon. Its resources always hold brand.ico and brand.png; a
// file of the same name beside the executable (or in an "assets" folder
// there) is looked up first, so that an installation can replace the icon.

#include "base/app_id.h"

#include <QIcon>
#include <QString>
#include <QStringList>

#include <optional>

namespace tessarune {

inline constexpr const char *APP_AUMID = APP_ID;

// Folder of the running executable.
QString executable_dir();

// The places, in order, for file_name ("brand.ico" or "brand.png"):
// exe_dir/file_name, exe_dir/assets/file_name, then the resources' own copy.
QStringList icon_candidates(const QString &file_name, const QString &exe_dir);
QStringList ico_candidates();
QStringList png_candidates();

// The first candidate that exists.
std::optional<QString> first_existing(const QStringList &candidates);
std::optional<QString> find_brand_ico();
std::optional<QString> find_brand_png();

// The first .ico that exists when it loads, else the first .png, else the
// style's computer icon (only reached when neither list holds a loadable file).
QIcon qicon_from_brand();
QIcon qicon_from_candidates(const QStringList &ico_candidates, const QStringList &png_candidates);

} // namespace tessarune
