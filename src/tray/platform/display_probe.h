#pragma once
// Whether the display a Qt platform plugin would connect to answers, asked
// before Qt tries: Qt aborts the whole process when no platform comes up.
// Kept free of Qt, like the rest of the start-up shell calls.

namespace tessarune::platform {

// The X server DISPLAY names accepts a connection (and its authorisation)
// within a few seconds. False when DISPLAY is unset.
bool x11_display_answers();

// A Wayland compositor listens where WAYLAND_DISPLAY (default "wayland-0")
// names a socket, relative to XDG_RUNTIME_DIR unless absolute, or the
// socket was handed over in WAYLAND_SOCKET.
bool wayland_display_answers();

} // namespace tessarune::platform
