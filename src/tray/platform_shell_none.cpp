// Process-wide shell settings where the desktop has no such notion: nothing
// to do, and the callers ignore the answer.

#include "platform_shell.h"

namespace tessarune::platform {

bool set_app_user_model_id(const std::string &)
{
    return false;
}

bool set_system_dpi_aware()
{
    return false;
}

} // namespace tessarune::platform
