// The Windows shell queues a balloon for the notification area icon and shows
// it where the icon is, even while the taskbar is still starting; the icon's
// rectangle is not needed and may be unknown (Shell_NotifyIconGetRect fails
// for an icon hidden in the overflow area).

#include "tray/platform/balloon.h"

namespace tessarune::platform {

bool balloon_waits_for_dock()
{
    return false;
}

} // namespace tessarune::platform
