#pragma once

#include <QString>

namespace tessarune {

// Creates (enable) or removes the start-at-login entry for the running
// executable; comment_ja is its description in Japanese where the desktop
// shows one (the tray words it). A failure is logged as "Failed to set run at
// login" and has no other effect; the result is for callers that care.
bool set_run_at_login(bool enable, const QString &comment_ja);

} // namespace tessarune
