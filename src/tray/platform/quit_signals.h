#pragma once
// Termination requests from the system (SIGTERM, SIGINT, SIGHUP on Unix) end
// the program the same way as the menu's quit command.

#include <functional>

class QObject;

namespace tessarune {

// on_request runs on the GUI thread, once per signal received. The watcher is
// a child of parent. Does nothing where the platform has no such signals.
void install_quit_signal_handlers(QObject *parent, std::function<void()> on_request);

} // namespace tessarune
