#pragma once
// Pieces of the XDG start-at-login entry, exposed for tests and packaging.

#include "base/app_id.h"

#include <QByteArray>
#include <QString>

namespace tessarune::platform {

inline constexpr const char *AUTOSTART_FILE_NAME = APP_DESKTOP_FILE_NAME;

// $XDG_CONFIG_HOME/autostart/<AUTOSTART_FILE_NAME>
QString xdg_autostart_file();

// path as one quoted argument of a desktop entry's Exec key.
QString desktop_exec_quote(const QString &path);

// value as a desktop entry's string value (backslash escapes for the
// backslash and the line breaks).
QString desktop_string(const QString &value);

// The whole desktop entry that starts exe_path; comment_ja, when not empty,
// is its Comment[ja].
QByteArray autostart_entry(const QString &exe_path, const QString &comment_ja);

} // namespace tessarune::platform
