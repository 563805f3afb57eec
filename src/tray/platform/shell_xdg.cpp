// Process-wide shell settings where the desktop has no such notion: nothing
// to do, and nothing to report.

#include "tray/platform/shell.h"

namespace tessarune::platform {

bool set_app_user_model_id(const std::string &)
{
    return false;
}

std::vector<std::string> apply_shell_settings(const std::string &)
{
    return {};
}

} // namespace tessarune::platform
