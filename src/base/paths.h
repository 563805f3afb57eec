#pragma once
// Where the program keeps its files. Computed once at start-up by init_paths();
// tests call it again after pointing APPDATA/HOME/XDG_CONFIG_HOME at a temporary folder.

#include <QString>

namespace tessarune {

inline constexpr const char *APP_NAME = "Tessarune";

// Decides the three paths below from the environment, once at start-up.
void init_paths();

// $APPDATA/Tessarune when APPDATA is set; otherwise the desktop's own place
// (see platform/paths.h): on Linux $XDG_CONFIG_HOME/Tessarune, or the
// ~/Tessarune of an earlier version while that one holds the settings.
// Empty until init_paths() has run.
const QString &config_dir();
const QString &config_file(); // config_dir()/config.json
const QString &log_file();    // config_dir()/app.log

// The log line that says which folder is in use and why.
QString config_dir_log_line();

// Creates config_dir() and its missing parents. An existing folder is no error.
bool ensure_dirs(QString *error = nullptr);

} // namespace tessarune
