#pragma once
// Which kind of tray host the icon goes to. A StatusNotifier host (KDE
// Plasma, GNOME with AppIndicator, Xfce, LXQt, waybar) draws the icon and its
// menu itself from what the program exports over D-Bus; the icon has no
// geometry there, and balloons go to the desktop's notification service.

#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

class QIcon;
class QMenu;
class QString;

namespace tessarune::platform {

// Asked once, just before the tray icon is made: a StatusNotifier watcher
// with a host registered on the session bus. Never on Windows.
bool tray_is_status_notifier();

// Hands a balloon to the desktop's notification service
// (org.freedesktop.Notifications) on the shared session-bus connection,
// without waiting for its answer: summary and body as given, the installed
// icon's name and icon's own pixels, shown for msecs. False when the bus
// would not take it. Only while a StatusNotifier item is the tray icon.
bool notify_desktop(const QString &summary, const QString &body, const QIcon &icon, int msecs);

// The program's own StatusNotifier item with menu, exported on the shared
// session-bus connection. Qt decides once per process whether its tray icon
// is such an item, at the moment the icon is made; this one follows the
// watcher instead: it registers whenever a watcher is there (a panel that
// starts after the program, or restarts) and says when a host shows it. On
// Windows it never shows: the shell's notification area is Qt's.
class StatusNotifierItem : public QObject
{
    Q_OBJECT

public:
    // The icon by its installed name where the icon theme has it, with its
    // pixels besides; title is also the tool tip; menu is exported as it
    // changes and must outlive the item.
    StatusNotifierItem(const QIcon &icon, const QString &title, QMenu &menu, QObject *parent = nullptr);
    ~StatusNotifierItem() override;

    // Whether the item should be on the tray: registered with every watcher
    // that comes while true, gone from the bus while false.
    void set_wanted(bool wanted);
    // Registered with a watcher that has a host: the item is on a tray.
    bool is_shown() const;

signals:
    void shown_changed(bool shown);
    // A click on the item as the tray reports it.
    void activated(QSystemTrayIcon::ActivationReason reason);

private:
    class Bus;
    std::unique_ptr<Bus> bus_;
};

} // namespace tessarune::platform
