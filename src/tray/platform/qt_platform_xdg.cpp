// The platform choice on Linux and the other XDG desktops. The displays are
// asked through the probes of display_probe.h; the Wayland plugin is looked
// for where Qt would load it from.

#include "tray/platform/qt_platform.h"

#include "tray/platform/display_probe.h"

#include <QDir>
#include <QLibraryInfo>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tessarune::platform {
namespace {

bool set(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

bool wayland_plugin_installed()
{
    QStringList dirs;
    if (set("QT_QPA_PLATFORM_PLUGIN_PATH"))
        dirs << QString::fromLocal8Bit(std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH"));
    if (set("QT_PLUGIN_PATH")) {
        const QStringList paths = QString::fromLocal8Bit(std::getenv("QT_PLUGIN_PATH")).split(QLatin1Char(':'));
        for (const QString &path : paths)
            dirs << path + QLatin1String("/platforms");
    }
    dirs << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QLatin1String("/platforms");
    return std::any_of(dirs.cbegin(), dirs.cend(), [](const QString &dir) {
        return !QDir(dir).entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty();
    });
}

// The user's own list ("wayland;xcb" tries both): Qt gives up only when none
// comes up, so one that answers is enough.
QtPlatformChoice chosen_by_user()
{
    const std::string_view chosen(std::getenv("QT_QPA_PLATFORM"));
    const std::string line = "Qt platform: " + std::string(chosen) + " (QT_QPA_PLATFORM)";
    for (std::size_t start = 0; start <= chosen.size();) {
        const std::size_t end = std::min(chosen.find(';', start), chosen.size());
        const std::string_view platform = chosen.substr(start, end - start);
        start = end + 1;
        if (platform.empty())
            continue;
        if (platform.starts_with("xcb")) {
            if (x11_display_answers())
                return {true, {}, line};
        } else if (platform.starts_with("wayland")) {
            if (wayland_display_answers())
                return {true, {}, line};
        } else {
            return {true, {}, line}; // offscreen, vnc, eglfs...: no display server to ask
        }
    }
    return {false, {}, line};
}

} // namespace

QtPlatformChoice choose_qt_platform()
{
    if (set("QT_QPA_PLATFORM"))
        return chosen_by_user();
    const char *session = std::getenv("XDG_SESSION_TYPE");
    const bool wayland_session =
        set("WAYLAND_DISPLAY") || set("WAYLAND_SOCKET") || (session && std::string_view(session) == "wayland");
    if (set("DISPLAY") && x11_display_answers()) {
        return {true, "xcb",
                wayland_session ? "Qt platform: xcb (XWayland on a Wayland session; QT_QPA_PLATFORM chooses another)"
                                : "Qt platform: xcb"};
    }
    if (wayland_session && wayland_display_answers() && wayland_plugin_installed())
        return {true, "wayland", "Qt platform: wayland (no X display on this Wayland session)"};
    return {false, {}, {}};
}

} // namespace tessarune::platform
