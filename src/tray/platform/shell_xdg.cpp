// Process-wide shell settings where the desktop has no such notion: nothing
// to do, and nothing to report. The session check reads the
// variables through which Qt finds an X11 or Wayland display.

#include "tray/platform/shell.h"

#include <cstdlib>
#include <string_view>

namespace tessarune::platform {

bool set_app_user_model_id(const std::string &)
{
    return false;
}

bool has_graphical_session()
{
    const auto set = [](const char *name) {
        const char *value = std::getenv(name);
        return value && *value;
    };
    // A platform chosen by hand (offscreen, vnc, eglfs...) needs neither variable.
    if (const char *chosen = std::getenv("QT_QPA_PLATFORM"); chosen && *chosen) {
        const std::string_view name(chosen);
        if (!name.starts_with("xcb") && !name.starts_with("wayland"))
            return true;
    }
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::vector<std::string> apply_shell_settings(const std::string &)
{
    return {};
}

} // namespace tessarune::platform
