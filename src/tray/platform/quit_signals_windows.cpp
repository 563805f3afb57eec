#include "tray/platform/quit_signals.h"

namespace tessarune {

// Windows ends a tray program through its session messages, which Qt turns
// into a normal quit already.
void install_quit_signal_handlers(QObject *, std::function<void()>)
{}

} // namespace tessarune
