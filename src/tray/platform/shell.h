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

// Declares the process system-DPI aware. True when the shell accepted it;
// false when it refused or the function is missing. No-op elsewhere.
bool set_system_dpi_aware();

// False when the process has no desktop session to show a tray icon in (on
// X11/Wayland desktops: no display that Qt would try answers, and no other
// Qt platform chosen); Qt would otherwise abort the process.
bool has_graphical_session();

// Both calls above, made once at start-up before any window exists. Returns
// one English line per call the shell refused, for the log; a refusal is no
// reason to stop. Empty when both were accepted or the desktop has neither.
std::vector<std::string> apply_shell_settings(const std::string &aumid);

} // namespace tessarune::platform
