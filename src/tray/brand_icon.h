#pragma once
// Where the program's icon is looked up: beside the executable, among the
// resources built into it, and in the folder it was started from.

#include <QIcon>
#include <QString>
#include <QStringList>

#include <optional>

namespace tessarune {

inline constexpr const char *APP_AUMID = "io.github.tessarune.Tessarune";

// Folder of the running executable.
QString executable_dir();
// Folder of the program's own resource files: the resources compiled into it.
QString resource_root();

// Remembers the working folder at start-up; call first thing in main().
void remember_startup_dir();
QString startup_dir();

// The six places, in order, for file_name ("brand.ico" or "brand.png").
QStringList icon_candidates(const QString &file_name, const QString &exe_dir, const QString &here, const QString &cwd);
QStringList ico_candidates();
QStringList png_candidates();

// The first candidate that exists.
std::optional<QString> first_existing(const QStringList &candidates);
std::optional<QString> find_brand_ico();
std::optional<QString> find_brand_png();

// The .ico when one exists, else the .png, else the style's computer icon.
QIcon qicon_from_brand();
QIcon qicon_from_candidates(const QStringList &ico_candidates, const QStringList &png_candidates);

} // namespace tessarune
