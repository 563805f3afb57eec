#pragma once
// What the user sees of the program: the tray icon, its menu with the
// quick-copy entries, and the balloons. It decides nothing: every click comes
// out as a signal for the controller, which tells it what to show.

#include "tray/quickcopy_menu.h"

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>
#include <vector>

class QAction;
class QMenu;
class QTimer;

namespace tessarune {
namespace platform {
class StatusNotifierItem;
}

class TrayView : public QObject
{
    Q_OBJECT

public:
    explicit TrayView(const QIcon &icon, QObject *parent = nullptr);
    ~TrayView() override;

    // The icon given, or the style's computer icon when none was.
    const QIcon &icon() const { return icon_; }
    // The tray's menu, as the icon opens it.
    QMenu &menu() const { return *menu_; }
    // The quick-copy block's top-level actions, its separator last.
    const std::vector<QAction *> &quickcopy_actions() const { return quickcopy_actions_; }
    bool is_visible() const { return visible_; }
    QString tool_tip() const;

    void show();
    void hide();

    // Shows "有効" checked or not without reporting it as a click.
    void show_enabled(bool enabled);
    bool enabled_shown() const;
    // Replaces the quick-copy block with items.
    void show_quickcopy(const std::vector<QuickCopyItem> &items);
    // A balloon titled with the program's name; waits for the icon to dock
    // where the tray host needs that.
    void show_balloon(const QString &text, int msecs);
    // What a click on the icon does: a plain click opens the menu.
    void activate(QSystemTrayIcon::ActivationReason reason);

signals:
    void enabled_toggled(bool enabled);
    void copy_requested(const QString &text);
    void settings_requested();
    void restart_requested();
    void open_folder_requested();
    void quit_requested();
    // Every balloon, as it is asked for (whether or not a tray can show it).
    void balloon_requested(const QString &title, const QString &text, int msecs);

private:
    // Qt's own icon, made only while no StatusNotifier host is there: Qt
    // would otherwise make its own item of it, for the life of the process.
    QSystemTrayIcon &qt_icon();
    // A StatusNotifier host shows the program's item, or no longer does.
    void follow_status_notifier(bool shown);
    bool icon_docked() const;
    void show_notification(const QString &text, int msecs);
    void show_pending_balloons();

    QIcon icon_;
    std::unique_ptr<QMenu> menu_; // a top-level widget: owned here, not by a parent
    // Where balloons go: the notification service while a StatusNotifier
    // host shows the item (or was there at the start), else Qt's icon.
    bool status_notifier_ = false;
    bool visible_ = false;
    // Before menu_ goes: it exports that menu.
    std::unique_ptr<platform::StatusNotifierItem> item_;
    QSystemTrayIcon *qt_icon_ = nullptr; // child of this
    QAction *enabled_action_ = nullptr;
    QAction *separator_above_settings_ = nullptr;
    std::vector<QAction *> quickcopy_actions_;

    struct Balloon
    {
        QString text;
        int msecs;
    };
    std::vector<Balloon> pending_balloons_;
    QTimer *dock_wait_ = nullptr; // child of this
    int dock_polls_ = 0;
};

} // namespace tessarune
