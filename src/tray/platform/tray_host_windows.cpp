// The Windows shell's notification area is the only tray there.

#include "tray/platform/tray_host.h"

namespace tessarune::platform {

bool tray_is_status_notifier()
{
    return false;
}

} // namespace tessarune::platform
