// Texts of the Linux and other XDG desktops.

#include "tray/platform/texts.h"

namespace tessarune::platform {

QString run_at_login_label()
{
    return QStringLiteral("ログイン時に自動起動");
}

QString no_desktop_message()
{
    return QStringLiteral("Tessarune needs a graphical desktop session with a system tray "
                          "(neither DISPLAY nor WAYLAND_DISPLAY is set) / "
                          "Tessarune はシステムトレイのあるデスクトップセッションで起動してください");
}

} // namespace tessarune::platform
