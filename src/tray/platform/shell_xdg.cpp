// Process-wide shell settings where the desktop has no such notion: nothing
// to do, and nothing to report. The session check reads the
// variables through which Qt finds an X11 or Wayland display and asks the
// display they name whether it is there.

#include "tray/platform/shell.h"

#include "tray/platform/display_probe.h"

#include <algorithm>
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
    // The platforms Qt tries, in its order: those chosen by hand, else
    // Wayland where the session says so, then X11 where DISPLAY is set.
    std::vector<std::string> tried;
    if (set("QT_QPA_PLATFORM")) {
        const std::string_view chosen(std::getenv("QT_QPA_PLATFORM"));
        for (std::size_t start = 0; start <= chosen.size();) {
            const std::size_t end = std::min(chosen.find(';', start), chosen.size());
            tried.emplace_back(chosen.substr(start, end - start));
            start = end + 1;
        }
    } else {
        const char *session = std::getenv("XDG_SESSION_TYPE");
        if (set("WAYLAND_DISPLAY") || (session && std::string_view(session) == "wayland"))
            tried.emplace_back("wayland");
        if (set("DISPLAY"))
            tried.emplace_back("xcb");
    }
    // Qt gives up only when none comes up; a display named but not there
    // would otherwise end the process with an abort.
    for (const std::string &platform : tried) {
        if (platform.empty())
            continue;
        if (platform.starts_with("xcb")) {
            if (x11_display_answers())
                return true;
        } else if (platform.starts_with("wayland")) {
            if (wayland_display_answers())
                return true;
        } else {
            return true; // offscreen, vnc, eglfs...: no display server to ask
        }
    }
    return false;
}

std::vector<std::string> apply_shell_settings(const std::string &)
{
    return {};
}

} // namespace tessarune::platform
