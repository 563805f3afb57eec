// The start-at-login entry of an XDG desktop: a file in the autostart folder.

#include "test_support.h"

#include "base/platform/run_at_login_xdg.h"

#include <QFileInfo>

namespace tessarune::test {

bool run_at_login_entry_exists()
{
    return QFileInfo::exists(platform::xdg_autostart_file());
}

bool plant_run_at_login_entry()
{
    return write_file(platform::xdg_autostart_file(), "[Desktop Entry]\n");
}

} // namespace tessarune::test
