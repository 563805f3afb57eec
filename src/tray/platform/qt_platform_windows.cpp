// Windows has one Qt platform, and an interactive session always has a
// desktop with a notification area.

#include "tray/platform/qt_platform.h"

namespace tessarune::platform {

QtPlatformChoice choose_qt_platform()
{
    return {true, {}, {}};
}

} // namespace tessarune::platform
