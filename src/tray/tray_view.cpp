#include "tray/tray_view.h"

#include "base/log.h"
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
    , menu_(std::make_unique<QMenu>())
    , status_notifier_(platform::tray_is_status_notifier())
{
    const auto add = [this](const QString &label) {
        QAction *action = menu_->addAction(QString());
        set_menu_label(*action, label);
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

    connect(enabled_action_, &QAction::toggled, this, &TrayView::enabled_toggled);
    connect(settings, &QAction::triggered, this, &TrayView::settings_requested);
    connect(restart, &QAction::triggered, this, &TrayView::restart_requested);
    connect(open_folder, &QAction::triggered, this, &TrayView::open_folder_requested);
    connect(quit, &QAction::triggered, this, &TrayView::quit_requested);

    item_ = std::make_unique<platform::StatusNotifierItem>(icon_, QLatin1String(APP_NAME), *menu_);
    connect(item_.get(), &platform::StatusNotifierItem::shown_changed, this, &TrayView::follow_status_notifier);
    connect(item_.get(), &platform::StatusNotifierItem::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        // The tray draws the exported menu itself; a tray that asks the
        // item to show it gets Qt's.
        if (why == QSystemTrayIcon::Context)
            menu_->popup(QCursor::pos());
        else
            activate(why);
    });
    if (!status_notifier_)
        qt_icon();
}

TrayView::~TrayView()
{
    item_.reset();
    if (qt_icon_)
        qt_icon_->setContextMenu(nullptr);
}

QString TrayView::tool_tip() const
{
    return QLatin1String(APP_NAME);
}

QSystemTrayIcon &TrayView::qt_icon()
{
    if (!qt_icon_) {
        qt_icon_ = new QSystemTrayIcon(icon_, this);
        qt_icon_->setToolTip(tool_tip());
        qt_icon_->setContextMenu(menu_.get());
        connect(qt_icon_, &QSystemTrayIcon::activated, this, &TrayView::activate);
    }
    return *qt_icon_;
}

void TrayView::show()
{
    visible_ = true;
    // Registered with every StatusNotifier watcher that comes, also one that
    // starts after the program (a panel after a login autostart).
    item_->set_wanted(true);
    if (!status_notifier_) {
        qt_icon().show();
        return;
    }
    // A StatusNotifier item has nothing to wait for once it is shown, and
    // the notification service keeps every one.
    const std::vector<Balloon> waiting = std::move(pending_balloons_);
    pending_balloons_.clear();
    for (const Balloon &balloon : waiting)
        show_notification(balloon.text, balloon.msecs);
}

void TrayView::follow_status_notifier(bool shown)
{
    // Taken off the tray by hide(): nothing went, and show() registers again.
    if (!visible_)
        return;
    log_info(shown ? QStringLiteral("StatusNotifier tray shows the icon")
                   : QStringLiteral("StatusNotifier tray gone; the icon waits for a tray"));
    if (shown) {
        // One icon: Qt's would show beside the item on a panel that hosts
        // both kinds.
        if (qt_icon_)
            qt_icon_->hide();
        if (dock_wait_)
            dock_wait_->stop();
        status_notifier_ = true;
        show();
        return;
    }
    // The watcher went (a panel that quits or restarts): Qt's icon until it
    // comes back, for a tray of the other kind.
    status_notifier_ = false;
    qt_icon().show();
}

void TrayView::hide()
{
    visible_ = false;
    item_->set_wanted(false);
    if (qt_icon_)
        qt_icon_->hide();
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
    quickcopy_actions_ = add_quickcopy_block(*menu_, separator_above_settings_, items,
                                             [this](const QString &text) { emit copy_requested(text); });
}

void TrayView::activate(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger)
        menu_->popup(QCursor::pos());
}

bool TrayView::icon_docked() const
{
    if (!qt_icon_ || !QSystemTrayIcon::isSystemTrayAvailable() || !qt_icon_->isVisible())
        return false;
    // Until the tray host has embedded the icon, its geometry is empty and a
    // balloon would be placed in the corner of the screen.
    const QRect where = qt_icon_->geometry();
    return where.isValid() && !where.isEmpty();
}

void TrayView::show_balloon(const QString &text, int msecs)
{
    emit balloon_requested(QLatin1String(APP_NAME), text, msecs);
    if (status_notifier_) {
        // The item never gets a geometry: the desktop's notification
        // service places the balloon itself, and a wait for a dock would
        // never end.
        if (visible_)
            show_notification(text, msecs);
        else
            pending_balloons_.push_back({text, msecs}); // shown by show()
        return;
    }
    if ((!platform::balloon_waits_for_dock() || icon_docked()) && pending_balloons_.empty()) {
        qt_icon().showMessage(QLatin1String(APP_NAME), text, QSystemTrayIcon::Information, msecs);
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
    if (!platform::notify_desktop(QLatin1String(APP_NAME), text, icon_, msecs) && qt_icon_)
        qt_icon_->showMessage(QLatin1String(APP_NAME), text, QSystemTrayIcon::Information, msecs);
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
    qt_icon_->showMessage(QLatin1String(APP_NAME), last.text, QSystemTrayIcon::Information, last.msecs);
}

} // namespace tessarune
