#pragma once
// The user-facing texts that differ between desktops, one file per platform.

#include <QString>

namespace tessarune::platform {

// The settings dialog's check box for "run_at_login".
QString run_at_login_label();

// The one line printed when there is no desktop session to show the tray in.
QString no_desktop_message();

} // namespace tessarune::platform
