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
    bool is_visible() const { return icon_in_tray_.isVisible(); }
    QString tool_tip() const { return icon_in_tray_.toolTip(); }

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
    MenuHost context_menu_host() const { return status_notifier_ ? MenuHost::DBusMenu : MenuHost::Qt; }
    void label_menu_for(MenuHost host);
    bool icon_docked() const;
    void show_notification(const QString &text, int msecs);
    void show_pending_balloons();

    QIcon icon_;
    // Before the icon: asked as Qt asks it when the icon is made.
    bool status_notifier_ = false;
    // Whom the menu's labels are written for right now: the host that draws
    // the context menu, or Qt while it shows the menu on a click.
    MenuHost labels_for_ = MenuHost::Qt;
    QSystemTrayIcon icon_in_tray_;
    std::unique_ptr<QMenu> menu_; // a top-level widget: owned here, not by a parent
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
