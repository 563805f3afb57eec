#pragma once
// Where the program keeps its files. Computed once at start-up by init_paths();
// tests call it again after pointing APPDATA/HOME at a temporary folder.

#include <QString>

namespace tessarune {

inline constexpr const char *APP_NAME = "Tessarune";

extern QString CONFIG_DIR;  // $APPDATA/Tessarune, or ~/Tessarune when APPDATA is not set
extern QString CONFIG_FILE; // CONFIG_DIR/config.json
extern QString LOG_FILE;    // CONFIG_DIR/app.log

void init_paths();

// Creates CONFIG_DIR and its missing parents. An existing folder is no error.
bool ensure_dirs(QString *error = nullptr);

} // namespace tessarune
