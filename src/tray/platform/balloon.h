#pragma once
// Whether a balloon has to wait until the tray host has embedded the icon.
// An XEmbed tray places a balloon by the icon's geometry, which stays empty
// until the icon docks; the Windows shell places and queues balloons itself.

namespace tessarune::platform {

bool balloon_waits_for_dock();

} // namespace tessarune::platform
