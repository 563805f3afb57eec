// Texts of the Windows build.

#include "tray/platform/texts.h"

namespace tessarune::platform {

QString run_at_login_label()
{
    return QStringLiteral("Windowsログオン時に自動起動");
}

QString no_desktop_message()
{
    // Every interactive Windows session has a desktop; kept for the shared start-up code.
    return QStringLiteral("Tessarune needs a desktop session with a notification area / "
                          "Tessarune は通知領域のあるデスクトップで起動してください");
}

} // namespace tessarune::platform
