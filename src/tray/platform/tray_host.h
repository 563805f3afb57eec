#pragma once
// Which kind of tray host the icon goes to. A StatusNotifier host (KDE
// Plasma, GNOME with AppIndicator, Xfce, LXQt, waybar) draws the icon and its
// menu itself from what Qt exports over D-Bus; the icon has no geometry there,
// and Qt sends balloons to the desktop's notification service.

class QIcon;
class QString;

namespace tessarune::platform {

// Asked once, just before the tray icon is made: Qt decides the same way at
// that moment (a StatusNotifier watcher with a host registered on the session
// bus) and keeps its choice for the life of the process. Never on Windows.
bool tray_is_status_notifier();

// Hands a balloon to the desktop's notification service
// (org.freedesktop.Notifications) on the shared session-bus connection,
// without waiting for its answer: summary and body as given, the installed
// icon's name and icon's own pixels, shown for msecs. False when the bus
// would not take it. Only where tray_is_status_notifier() is true.
bool notify_desktop(const QString &summary, const QString &body, const QIcon &icon, int msecs);

} // namespace tessarune::platform
