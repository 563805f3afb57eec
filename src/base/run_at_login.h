#pragma once

namespace tessarune {

// Creates (enable) or removes the start-at-login entry for the running
// executable. A failure is logged as "Failed to set run at login" and has no
// other effect; the result is for callers that care.
bool set_run_at_login(bool enable);

} // namespace tessarune
