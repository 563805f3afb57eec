#include "tray/tray_view.h"

#include "base/paths.h"
#include "tray/platform/balloon.h"
#include "tray/platform/tray_host.h"
#include "tray/texts.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>

#include <utility>

namespace tessarune {
namespace {

// How long a balloon waits for a tray host that is still coming up (a panel
// started after a login autostart), polled only until the icon docks.
constexpr int DOCK_POLL_MSECS = 100;
constexpr int DOCK_POLL_LIMIT = 300;

} // namespace

TrayView::TrayView(const QIcon &icon, QObject *parent)
    : QObject(parent)
    , icon_(icon.isNull() ? QApplication::style()->standardIcon(QStyle::SP_ComputerIcon) : icon)
    , status_notifier_(platform::tray_is_status_notifier())
    , labels_for_(context_menu_host())
    , icon_in_tray_(this)
    , menu_(std::make_unique<QMenu>())
{
    icon_in_tray_.setIcon(icon_);
    icon_in_tray_.setToolTip(QLatin1String(APP_NAME));

    const auto add = [this](const QString &label) {
        QAction *action = menu_->addAction(QString());
        set_menu_label(*action, label, labels_for_);
        return action;
    };
    enabled_action_ = add(texts::menu_enabled());
    enabled_action_->setCheckable(true);
    menu_->addSeparator();
    separator_above_settings_ = menu_->addSeparator();
    QAction *settings = add(texts::menu_settings());
    QAction *restart = add(texts::menu_restart_osc());
    QAction *open_folder = add(texts::menu_open_folder());
    menu_->addSeparator();
    QAction *quit = add(texts::menu_quit());
    icon_in_tray_.setContextMenu(menu_.get());

    connect(enabled_action_, &QAction::toggled, this, &TrayView::enabled_toggled);
    connect(settings, &QAction::triggered, this, &TrayView::settings_requested);
    connect(restart, &QAction::triggered, this, &TrayView::restart_requested);
    connect(open_folder, &QAction::triggered, this, &TrayView::open_folder_requested);
    connect(quit, &QAction::triggered, this, &TrayView::quit_requested);
    connect(&icon_in_tray_, &QSystemTrayIcon::activated, this, &TrayView::activate);
    // Once Qt's own drawing of the menu closes, the exported labels return.
    connect(menu_.get(), &QMenu::aboutToHide, this, [this] { label_menu_for(context_menu_host()); });
}

TrayView::~TrayView()
{
    icon_in_tray_.setContextMenu(nullptr);
}

void TrayView::show()
{
    icon_in_tray_.show();
    // A StatusNotifier item has nothing to wait for once it is shown, and
    // the notification service keeps every one.
    if (status_notifier_) {
        const std::vector<Balloon> waiting = std::move(pending_balloons_);
        pending_balloons_.clear();
        for (const Balloon &balloon : waiting)
            show_notification(balloon.text, balloon.msecs);
    }
}

void TrayView::hide()
{
    icon_in_tray_.hide();
}

void TrayView::show_enabled(bool enabled)
{
    const QSignalBlocker quiet(enabled_action_);
    enabled_action_->setChecked(enabled);
}

bool TrayView::enabled_shown() const
{
    return enabled_action_->isChecked();
}

void TrayView::show_quickcopy(const std::vector<QuickCopyItem> &items)
{
    remove_quickcopy_block(*menu_, quickcopy_actions_);
    quickcopy_actions_ = add_quickcopy_block(
        *menu_, separator_above_settings_, items, [this](const QString &text) { emit copy_requested(text); },
        labels_for_);
}

void TrayView::activate(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger) {
        // The same menu, drawn by Qt this time: its labels in Qt's form.
        label_menu_for(MenuHost::Qt);
        menu_->popup(QCursor::pos());
    }
}

void TrayView::label_menu_for(MenuHost host)
{
    if (labels_for_ == host)
        return;
    labels_for_ = host;
    relabel_menu(*menu_, host);
}

bool TrayView::icon_docked() const
{
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !icon_in_tray_.isVisible())
        return false;
    // Until the tray host has embedded the icon, its geometry is empty and a
    // balloon would be placed in the corner of the screen.
    const QRect where = icon_in_tray_.geometry();
    return where.isValid() && !where.isEmpty();
}

void TrayView::show_balloon(const QString &text, int msecs)
{
    emit balloon_requested(QLatin1String(APP_NAME), text, msecs);
    if (status_notifier_) {
        // The item never gets a geometry and Qt hands the balloon to the
        // desktop's notification service, which places it itself. Waiting
        // for a dock would ask Qt whether a tray exists every poll, and on
        // such a tray each question opens a new session-bus connection.
        if (icon_in_tray_.isVisible())
            show_notification(text, msecs);
        else
            pending_balloons_.push_back({text, msecs}); // shown by show()
        return;
    }
    if ((!platform::balloon_waits_for_dock() || icon_docked()) && pending_balloons_.empty()) {
        icon_in_tray_.showMessage(QLatin1String(APP_NAME), text, QSystemTrayIcon::Information, msecs);
        return;
    }
    pending_balloons_.push_back({text, msecs});
    if (!dock_wait_) {
        dock_wait_ = new QTimer(this);
        dock_wait_->setInterval(DOCK_POLL_MSECS);
        connect(dock_wait_, &QTimer::timeout, this, &TrayView::show_pending_balloons);
    }
    dock_polls_ = 0;
    dock_wait_->start();
}

void TrayView::show_notification(const QString &text, int msecs)
{
    // With the program's own icon, which Qt's notification there lacks.
    if (!platform::notify_desktop(QLatin1String(APP_NAME), text, icon_, msecs))
        icon_in_tray_.showMessage(QLatin1String(APP_NAME), text, QSystemTrayIcon::Information, msecs);
}

void TrayView::show_pending_balloons()
{
    if (!icon_docked()) {
        // No tray at all for a long while: the balloons would have nowhere to
        // go; drop them rather than poll forever.
        if (++dock_polls_ >= DOCK_POLL_LIMIT) {
            dock_wait_->stop();
            pending_balloons_.clear();
        }
        return;
    }
    dock_wait_->stop();
    // One balloon at a time is all a tray shows: the last one says the most.
    const Balloon last = pending_balloons_.back();
    pending_balloons_.clear();
    icon_in_tray_.showMessage(QLatin1String(APP_NAME), last.text, QSystemTrayIcon::Information, last.msecs);
}

} // namespace tessarune
