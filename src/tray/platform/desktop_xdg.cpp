// Linux and the other desktops that follow the XDG rules.

#include "tray/platform/desktop.h"

namespace tessarune::platform {

DesktopFamily desktop_family()
{
    return DesktopFamily::Xdg;
}

} // namespace tessarune::platform
