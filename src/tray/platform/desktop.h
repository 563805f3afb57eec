#pragma once
// Which family of desktops the program runs on, for the few texts that name
// the desktop's own notions (a Windows logon, a login elsewhere).

namespace tessarune::platform {

enum class DesktopFamily { Windows, Xdg };

DesktopFamily desktop_family();

} // namespace tessarune::platform
