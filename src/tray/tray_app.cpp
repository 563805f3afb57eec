/*
 * Runs the tray icon from start-up to quit: it builds the menu, loads the configuration, starts
 * the OSC worker and answers clicks, with balloons as feedback. The record in config is the shared
 * state: menu actions and the settings dialog change it and save it, the worker reads it through a
 * callback, and the quick-copy entries are rebuilt from it. Balloons go through show_balloon,
 * which may hold them back until the icon has docked. The worker is stopped once, when the
 * application quits or when the object is destroyed, whichever comes first.
 */
#include "tray/tray_app.h"

#include "config/log.h"
#include "config/paths.h"
#include "config/run_at_login.h"
#include "osc/osc_sender.h"
#include "osc/osc_worker.h"
#include "osc/oscquery/oscquery_service.h"
#include "tray/balloon_text.h"
#include "tray/config_watcher.h"
#include "tray/quickcopy_menu.h"
#include "tray/platform_balloon.h"
#include "tray/settings_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QMenu>
#include <QStyle>
#include <QTimer>
#include <QUrl>

namespace tessarune {
namespace {

// How long the start-up balloon waits for a tray host that is still coming up
// (a panel started after a login autostart), polled only until the icon docks.
constexpr int DOCK_POLL_MSECS = 100;
// 300 polls of 100 ms make about 30 seconds, counted from the latest queued balloon because
// show_balloon resets the count.
constexpr int DOCK_POLL_LIMIT = 300;

// Function-local statics hold the hooks, so there is one of each per process, shared by all
// instances. The constructor already shows a balloon, so a hook meant to catch that one must be
// set before a TrayApp is built.
TrayApp::BalloonHook &balloon_hook()
{
    static TrayApp::BalloonHook hook;
    return hook;
}

TrayApp::DialogRunner &dialog_runner()
{
    static TrayApp::DialogRunner runner;
    return runner;
}

TrayApp::UrlOpener &url_opener()
{
    static TrayApp::UrlOpener opener;
    return opener;
}

} // namespace

void TrayApp::set_balloon_hook(BalloonHook hook)
{
    balloon_hook() = std::move(hook);
}

void TrayApp::set_dialog_runner(DialogRunner runner)
{
    dialog_runner() = std::move(runner);
}

void TrayApp::set_url_opener(UrlOpener opener)
{
    url_opener() = std::move(opener);
}

TrayApp::TrayApp(QApplication *app, const QIcon &icon, QObject *parent) : QSystemTrayIcon(parent), app_(app)
{
    app_icon = icon.isNull() ? QApplication::style()->standardIcon(QStyle::SP_ComputerIcon) : icon;
    setIcon(app_icon);
    setToolTip(QLatin1String(APP_NAME));

    menu = std::make_unique<QMenu>();
    act_enabled = menu->addAction(QStringLiteral("有効"));
    act_enabled->setCheckable(true);
    menu->addSeparator();
    // The anchor given to add_quickcopy_block at each rebuild, so it has to stay in the menu while
    // the entries come and go. With nothing between the two separators, QMenu by default draws
    // them as one.
    separator_above_settings_ = menu->addSeparator();
    act_settings = menu->addAction(QStringLiteral("設定..."));
    act_restart_osc = menu->addAction(QStringLiteral("OSCを再起動"));
    act_open_config_dir = menu->addAction(QStringLiteral("ログ/設定フォルダを開く"));
    menu->addSeparator();
    act_quit = menu->addAction(QStringLiteral("終了"));
    connect(act_quit, &QAction::triggered, this, &TrayApp::quit_app);
    setContextMenu(menu.get());

    LoadReport loaded;
    config.replace(load_config(&loaded));
    // Set before toggled is connected further down; otherwise loading an enabled configuration
    // would run toggle_enabled, with its save and balloon.
    act_enabled->setChecked(config.get()->settings.enabled);

    set_run_at_login(config.get()->settings.run_at_login);
    // Loading has saved already (or logged why it could not): once is enough.
    if (!loaded.saved)
        save_config_logged(config.get()->document);
    config_watcher_ = new ConfigWatcher(this);
    connect(config_watcher_, &ConfigWatcher::changed_outside, this, &TrayApp::reload_from_disk);

    osc_worker = new OscWorker(
        [this] { return config.settings(); },
        [](const QString &text) { QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard); }, this);
    // A start that waited for a host name says so when it ends.
    connect(osc_worker, &OscWorker::start_finished, this, [this](bool listening) {
        // A port of 0 means none was taken. The connection lasts, so it also serves starts made by
        // restart_osc and open_settings.
        if (listening && osc_worker->oscquery_taken_port())
            show_balloon(oscquery_balloon_text(osc_worker->oscquery_taken_port()), 5000);
    });
    osc_worker->start();

    connect(this, &QSystemTrayIcon::activated, this, &TrayApp::handle_activation);
    connect(act_enabled, &QAction::toggled, this, &TrayApp::toggle_enabled);
    connect(act_settings, &QAction::triggered, this, &TrayApp::open_settings);
    connect(act_restart_osc, &QAction::triggered, this, &TrayApp::restart_osc);
    connect(act_open_config_dir, &QAction::triggered, this, &TrayApp::open_config_dir);

    rebuild_quickcopy_actions();

    show();
    // A user whose settings seem gone learns where they went.
    if (!loaded.set_aside.isEmpty())
        show_balloon(QStringLiteral("設定ファイルを読み込めなかったため退避しました: ") + loaded.set_aside, 5000);
    else if (osc_worker->oscquery_taken_port())
        show_balloon(oscquery_balloon_text(osc_worker->oscquery_taken_port()), 5000);
    else
        show_balloon(QStringLiteral("タスクトレーで動作中。設定からテキストを登録/編集できます。"), 3000);

    connect(app_, &QCoreApplication::aboutToQuit, this, &TrayApp::cleanup);
}

TrayApp::~TrayApp()
{
    // The worker is a child, deleted by the QObject base after config is gone, yet its callback
    // reads config. It is therefore stopped here, while the members still exist.
    cleanup();
    // The menu is destroyed with the members, before the QSystemTrayIcon base, which does not own
    // it; detach it first.
    setContextMenu(nullptr);
}

bool TrayApp::icon_docked() const
{
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !isVisible())
        return false;
    // Until the tray host has embedded the icon, its geometry is empty and a
    // balloon would be placed in the corner of the screen.
    const QRect where = geometry();
    return where.isValid() && !where.isEmpty();
}

void TrayApp::show_balloon(const QString &text, int msecs)
{
    if (const auto &hook = balloon_hook()) {
        hook(QLatin1String(APP_NAME), text, msecs);
        return;
    }
    // An icon that has docked is not enough: older balloons may still await the next poll. If A is
    // queued and B arrives just after docking, B joins the queue and the poll shows B alone; shown
    // directly, B would be followed by the older A.
    if ((!platform::balloon_waits_for_dock() || icon_docked()) && pending_balloons_.empty()) {
        showMessage(QLatin1String(APP_NAME), text, QSystemTrayIcon::Information, msecs);
        return;
    }
    pending_balloons_.push_back({text, msecs});
    // Created at the first wait and then reused, so timeout is connected only once.
    if (!dock_wait_) {
        dock_wait_ = new QTimer(this);
        dock_wait_->setInterval(DOCK_POLL_MSECS);
        connect(dock_wait_, &QTimer::timeout, this, &TrayApp::show_pending_balloons);
    }
    dock_polls_ = 0;
    dock_wait_->start();
}

void TrayApp::show_pending_balloons()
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
    // The timer runs only while the queue has an entry: show_balloon pushes before starting it,
    // and both ways of stopping it clear the queue. So back() has an element here, and later
    // balloons can be shown directly again.
    dock_wait_->stop();
    // One balloon at a time is all a tray shows: the last one says the most.
    const Balloon last = pending_balloons_.back();
    pending_balloons_.clear();
    showMessage(QLatin1String(APP_NAME), last.text, QSystemTrayIcon::Information, last.msecs);
}

void TrayApp::handle_activation(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger)
        menu->popup(QCursor::pos());
}

void TrayApp::toggle_enabled(bool checked)
{
    Settings next = config.get()->settings;
    next.enabled = checked;
    save_config_logged(config.update_settings(next)->document);
    // The save above changed the file; the watcher is told, so that it does not take this for a
    // change from outside.
    config_watcher_->remember_current();
    show_balloon(checked ? QStringLiteral("有効化しました") : QStringLiteral("無効化しました"), 1500);
}

void TrayApp::restart_osc()
{
    osc_worker->start();
    show_balloon(QStringLiteral("OSCを再起動しました。"), 2000);
}

void TrayApp::open_config_dir()
{
    const QUrl url = QUrl::fromLocalFile(config_dir());
    if (const auto &opener = url_opener())
        opener(url);
    else
        QDesktopServices::openUrl(url);
}

void TrayApp::quit_app()
{
    // The worker is not stopped here: quitting emits aboutToQuit, which is connected to cleanup.
    hide();
    QCoreApplication::quit();
}

void TrayApp::cleanup()
{
    // Reached from both aboutToQuit and the destructor; the second call does nothing.
    if (cleaned_up_)
        return;
    cleaned_up_ = true;
    if (osc_worker)
        osc_worker->stop();
}

void TrayApp::rebuild_quickcopy_actions()
{
    // The old block goes first, while dynamic_actions still lists it; adding first would overwrite
    // the list and leave the old entries in the menu.
    remove_quickcopy_block(*menu, dynamic_actions);
    dynamic_actions = add_quickcopy_block(*menu, separator_above_settings_,
                                          quickcopy_layout(quickcopy_links(config.get()->settings.links)),
                                          [this](const QString &text) { copy_from_tray(text); });
}

void TrayApp::copy_from_tray(const QString &text)
{
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    // Holding the shared pointer keeps the sender alive during the send. With no sender, or with
    // send_chatbox off, the send is skipped and the copy still counts as a success.
    const std::shared_ptr<OscSender> sender = osc_worker ? osc_worker->client() : nullptr;
    QString error;
    if (sender && config.get()->settings.send_chatbox && !sender->send_chatbox(text, error)) {
        // The text is on the clipboard; only the announcement failed.
        log_error(QStringLiteral("copy_from_tray failed"),
                  QStringLiteral("cannot send the chatbox announcement: ") + error);
        return;
    }
    show_balloon(QStringLiteral("コピーしました:\n") + balloon_preview(text), 2200);
    log_info(QStringLiteral("Copied from tray: ") + text);
}

void TrayApp::open_settings()
{
    int result = 0;
    {
        // Saving works on a copy of the document, so config stays as it was while the dialog is
        // open and changes only by the reload after acceptance.
        SettingsDialog dialog(config.get()->settings, app_icon, [this](const Settings &next, QString *error) {
            Config document = config.get()->document;
            return store_settings(next, document, error);
        });
        if (const auto &runner = dialog_runner())
            result = runner(dialog);
        else
            result = dialog.exec();
    }
    if (result != QDialog::Accepted)
        return;

    config.replace(load_config());
    config_watcher_->remember_current();
    set_run_at_login(config.get()->settings.run_at_login);
    // Emits toggled only if the value differs. Going from on to off runs toggle_enabled(false) at
    // once, which saves again and shows its own balloon. The record must be replaced before this,
    // or that save would write the old settings back.
    act_enabled->setChecked(config.get()->settings.enabled);
    // Started after the record is replaced, because the worker's callback returns the settings in
    // force at that moment.
    osc_worker->start();
    rebuild_quickcopy_actions();
    show_balloon(QStringLiteral("設定を保存しました。"), 1800);
}

} // namespace tessarune
