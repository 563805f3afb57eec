#pragma once
// The XDG base directory that XDG desktops keep settings in, for every file
// of the program that lives there (its folder, the autostart entry).

#include <QString>

namespace tessarune::platform {

// $XDG_CONFIG_HOME, cleaned; ~/.config when it is unset, empty or relative
// (a relative value is invalid by the base-directory rules and ignored).
QString xdg_config_home();

} // namespace tessarune::platform
