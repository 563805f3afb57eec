#include "tray/tray_controller.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/run_at_login.h"
#include "config/config_watcher.h"
#include "osc/osc_worker.h"
#include "tray/balloon_text.h"
#include "tray/platform/clipboard.h"
#include "tray/quickcopy_menu.h"
#include "tray/settings_dialog.h"
#include "tray/texts.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

namespace tessarune {
namespace {

// What the listener is built from: its addresses, the table of params and
// whether it is advertised through OSCQuery.
bool same_listener(const Settings &a, const Settings &b)
{
    return a.links == b.links && a.send == b.send && a.listen == b.listen && a.oscquery == b.oscquery;
}

} // namespace

TrayServices TrayServices::desktop()
{
    TrayServices services;
    services.run_dialog = [](SettingsDialog &dialog) { return dialog.exec(); };
    services.open_url = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    services.copy_text = clipboard_copier();
    services.show_message = show_message_box;
    return services;
}

TrayController::TrayController(QApplication *app, const QIcon &icon, TrayServices services, QObject *parent)
    : QObject(parent)
    , app_(app)
    , services_(std::move(services))
    , view_(icon)
{
    connect(&view_, &TrayView::quit_requested, this, &TrayController::quit_app);
    worker_ = new OscWorker([this] { return config_.settings(); }, services_.copy_text, this);
}

void TrayController::start()
{
    LoadReport loaded;
    config_.replace(load_config(&loaded));
    view_.show_enabled(config_.get()->settings.enabled);

    apply_run_at_login();
    // Loading has saved already (or logged why it could not): once is enough.
    if (!loaded.saved)
        save_config_logged(config_.get()->document);
    // Made after the start's own load and save, which it takes as its starting point.
    config_watcher_ = new ConfigWatcher(this);
    connect(config_watcher_, &ConfigWatcher::changed_outside, this, &TrayController::reload_from_disk);

    // A start that waited for a host name says so when it ends.
    connect(worker_, &OscWorker::start_finished, this, [this](bool listening) {
        if (listening && worker_->oscquery_taken_port())
            view_.show_balloon(texts::balloon_port_taken(worker_->oscquery_taken_port()), 5000);
    });
    worker_->start();

    connect(&view_, &TrayView::enabled_toggled, this, &TrayController::toggle_enabled);
    connect(&view_, &TrayView::settings_requested, this, &TrayController::open_settings);
    connect(&view_, &TrayView::restart_requested, this, &TrayController::restart_osc);
    connect(&view_, &TrayView::open_folder_requested, this, &TrayController::open_config_dir);
    connect(&view_, &TrayView::copy_requested, this, &TrayController::copy_from_tray);

    rebuild_quickcopy();

    view_.show();
    // A user whose settings seem gone learns where they went.
    if (!loaded.set_aside.isEmpty())
        view_.show_balloon(texts::balloon_config_set_aside(loaded.set_aside), 5000);
    else if (worker_->oscquery_taken_port())
        view_.show_balloon(texts::balloon_port_taken(worker_->oscquery_taken_port()), 5000);
    else
        view_.show_balloon(texts::balloon_running(), 3000);

    connect(app_, &QCoreApplication::aboutToQuit, this, &TrayController::cleanup);
}

TrayController::~TrayController()
{
    cleanup();
}

void TrayController::toggle_enabled(bool checked)
{
    Settings next = config_.get()->settings;
    next.enabled = checked;
    save_config_logged(config_.update_settings(next)->document);
    config_watcher_->remember_current();
    view_.show_balloon(checked ? texts::balloon_enabled() : texts::balloon_disabled(), 1500);
}

void TrayController::restart_osc()
{
    worker_->start();
    view_.show_balloon(texts::balloon_osc_restarted(), 2000);
}

void TrayController::open_config_dir()
{
    services_.open_url(QUrl::fromLocalFile(config_dir()));
}

void TrayController::quit_app()
{
    view_.hide();
    QCoreApplication::quit();
}

void TrayController::cleanup()
{
    if (cleaned_up_)
        return;
    cleaned_up_ = true;
    if (worker_)
        worker_->stop();
}

void TrayController::rebuild_quickcopy()
{
    view_.show_quickcopy(quickcopy_layout(quickcopy_links(config_.get()->settings.links)));
}

void TrayController::apply_run_at_login()
{
    set_run_at_login(config_.get()->settings.run_at_login, texts::autostart_comment_ja());
}

void TrayController::copy_from_tray(const QString &text)
{
    // As a trigger copies, without the switch and without the reset.
    QString error;
    switch (worker_->copy_and_announce(text, QStringLiteral("Copied from tray: ") + text, &error)) {
    case OscWorker::CopyOutcome::CopyFailed: return; // logged; nothing was copied, so nothing to show
    case OscWorker::CopyOutcome::AnnounceFailed:
        // The text is on the clipboard; only the announcement failed.
        log_error(QStringLiteral("copy_from_tray failed"), error);
        return;
    case OscWorker::CopyOutcome::Copied: break;
    }
    view_.show_balloon(texts::balloon_copied(balloon_preview(text)), 2200);
}

void TrayController::open_settings()
{
    std::optional<Settings> saved;
    {
        // The dialog saves through the record's document, so that what it does
        // not show (unknown keys, the endpoints) stays as it is.
        const auto save = [this](const Settings &next, QString *error) {
            Config document = config_.get()->document;
            return store_settings(next, document, error);
        };
        SettingsDialog dialog(config_.get()->settings, view_.icon(), save,
                              {services_.show_message, services_.copy_text});
        // The listener reports Bool params only while the dialog is open.
        connect(&dialog, &SettingsDialog::learning_requested, worker_, [this] { worker_->start_learning(); });
        connect(worker_, &OscWorker::param_learned, &dialog, &SettingsDialog::param_learned);
        connect(worker_, &OscWorker::learning_timed_out, &dialog, &SettingsDialog::learning_timed_out);
        connect(worker_, &OscWorker::param_seen, &dialog, &SettingsDialog::add_suggestion);
        // The tree read before is another avatar's.
        connect(worker_, &OscWorker::avatar_changed, &dialog, &SettingsDialog::avatar_changed);
        // The VR client's tree is searched for and read only while the dialog is open.
        connect(worker_, &OscWorker::avatar_params_read, &dialog, &SettingsDialog::set_avatar_params);
        worker_->set_observing(true);
        const int result = services_.run_dialog(dialog);
        worker_->stop_learning();
        worker_->set_observing(false);
        if (result == QDialog::Accepted)
            saved = dialog.saved_settings();
    }
    if (!saved)
        return;

    // Loaded again, as at a start: the defaults a row deletion removed come back.
    config_.replace(load_config());
    config_watcher_->remember_current();
    const std::shared_ptr<const ConfigRecord> record = config_.get();
    apply_run_at_login();
    // Switched like a click on "有効": saved and said in its balloon.
    if (view_.enabled_shown() != record->settings.enabled) {
        view_.show_enabled(record->settings.enabled);
        toggle_enabled(record->settings.enabled);
    }
    worker_->start();
    rebuild_quickcopy();
    view_.show_balloon(texts::balloon_settings_saved(), 1800);
}

void TrayController::show_already_running()
{
    log_info(QStringLiteral("Second start turned away: already running"));
    view_.show_balloon(texts::balloon_already_running(), 3000);
}

void TrayController::reload_from_disk()
{
    Config stored;
    QString reason;
    switch (read_config_file(stored, &reason)) {
    case StoredFile::Missing: return;                              // the next save writes it again
    case StoredFile::Busy: config_watcher_->check_again(); return; // read again shortly, never set aside
    case StoredFile::Unusable:
        // Never overwritten: save_config sets such a file aside first.
        log_warning(QStringLiteral("Config not reloaded: %1; the settings in use are kept and the file is set "
                                   "aside at the next save")
                        .arg(reason),
                    {});
        return;
    case StoredFile::Ok: break;
    }
    Config next = migrate_config(std::move(stored));
    config_watcher_->remember_current(); // migration may have saved
    const std::shared_ptr<const ConfigRecord> before = config_.get();
    config_.replace(std::move(next));
    log_info(QStringLiteral("Config reloaded"));
    follow_record(before->settings);
}

void TrayController::follow_record(const Settings &before)
{
    const std::shared_ptr<const ConfigRecord> record = config_.get();
    const bool restart = !same_listener(before, record->settings);
    apply_run_at_login();
    // The record already says it: no toggle, which would save and show a balloon.
    view_.show_enabled(record->settings.enabled);
    if (restart)
        worker_->start();
    rebuild_quickcopy();
}

} // namespace tessarune
