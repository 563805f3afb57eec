#pragma once
// Process-wide shell settings made once at start-up. Kept free of Qt so that
// the Windows implementation can be cross-compiled and tested on its own.

#include <string>
#include <vector>

namespace tessarune::platform {

// Sets the explicit application user model id (UTF-8) that groups the
// process's notifications and taskbar presence. True when the shell accepted
// it; false when it refused or the function is missing. No-op elsewhere.
bool set_app_user_model_id(const std::string &aumid);

// The settings above, made once at start-up before any window exists. Returns
// one English line per call the shell refused, for the log; a refusal is no
// reason to stop. Empty when all were accepted or the desktop has none.
// The DPI awareness is not among them: on Windows the program's manifest
// declares it, so that Qt's per-monitor handling is the one in force.
std::vector<std::string> apply_shell_settings(const std::string &aumid);

} // namespace tessarune::platform
