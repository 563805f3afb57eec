#pragma once
// Which Qt platform the program starts on, decided before QApplication
// exists: Qt aborts the whole process when no platform comes up, and on a
// Wayland session its own choice would follow whichever plugins happen to be
// installed.

#include <string>

namespace tessarune::platform {

struct QtPlatformChoice
{
    // False when no display that would be tried answers (the program then
    // says so and ends instead of letting Qt abort).
    bool found = false;
    // What the program hands Qt as "-platform"; empty leaves it to Qt (the
    // user's QT_QPA_PLATFORM, or the one platform there is).
    std::string platform;
    // One English line for the log: the platform and why.
    std::string log_line;
};

// On Linux: QT_QPA_PLATFORM when the user set it; else X11 ("xcb") wherever
// an X display answers, XWayland included: the clipboard is written through
// the program's own connections either way, and on X a tray program keeps
// its menus and balloons placed at the icon; else, on a Wayland session
// without an X display, the native Wayland platform when its plugin is
// installed.
QtPlatformChoice choose_qt_platform();

} // namespace tessarune::platform
