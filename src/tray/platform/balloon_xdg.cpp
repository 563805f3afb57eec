// An XEmbed tray: Qt draws the balloon itself beside the icon's geometry,
// which is empty until the tray host has embedded the icon.

#include "tray/platform/balloon.h"

namespace tessarune::platform {

bool balloon_waits_for_dock()
{
    return true;
}

} // namespace tessarune::platform
