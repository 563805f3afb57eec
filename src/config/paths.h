#pragma once
// Where the program keeps its files. Computed once at start-up by init_paths();
// tests call it again after pointing APPDATA/HOME/XDG_CONFIG_HOME at a temporary folder.

#include <QString>

namespace tessarune {

inline constexpr const char *APP_NAME = "Tessarune";

// $APPDATA/Tessarune when APPDATA is set; otherwise the desktop's own place
// (see platform_paths.h): on Linux $XDG_CONFIG_HOME/Tessarune, or the
// ~/Tessarune of an earlier version while that one holds the settings.
extern QString CONFIG_DIR;
extern QString CONFIG_FILE; // CONFIG_DIR/config.json
extern QString LOG_FILE;    // CONFIG_DIR/app.log

void init_paths();

// The log line that says which folder is in use and why.
QString config_dir_log_line();

// Creates CONFIG_DIR and its missing parents. An existing folder is no error.
bool ensure_dirs(QString *error = nullptr);

} // namespace tessarune
