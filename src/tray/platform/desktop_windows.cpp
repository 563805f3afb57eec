/*
 * Answers with a constant, so the result needs no system call.
 */
#include "tray/platform/desktop.h"

namespace tessarune::platform {

DesktopFamily desktop_family()
{
    return DesktopFamily::Windows;
}

} // namespace tessarune::platform
