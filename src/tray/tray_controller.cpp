#include "tray/tray_controller.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/run_at_login.h"
#include "osc/osc_sender.h"
#include "osc/osc_worker.h"
#include "osc/oscquery/oscquery_service.h"
#include "tray/balloon_text.h"
#include "tray/platform/clipboard.h"
#include "config/config_watcher.h"
#include "tray/quickcopy_menu.h"
#include "tray/settings_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QUrl>

namespace tessarune {

TrayServices TrayServices::desktop()
{
    TrayServices services;
    services.run_dialog = [](SettingsDialog &dialog) { return dialog.exec(); };
    services.open_url = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    services.copy_text = clipboard_copier();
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

    set_run_at_login(config_.get()->settings.run_at_login);
    // Loading has saved already (or logged why it could not): once is enough.
    if (!loaded.saved)
        save_config_logged(config_.get()->document);
    // Made after the start's own load and save, which it takes as its starting point.
    config_watcher_ = new ConfigWatcher(this);
    connect(config_watcher_, &ConfigWatcher::changed_outside, this, &TrayController::reload_from_disk);

    // A start that waited for a host name says so when it ends.
    connect(worker_, &OscWorker::start_finished, this, [this](bool listening) {
        if (listening && worker_->oscquery_taken_port())
            view_.show_balloon(oscquery_balloon_text(worker_->oscquery_taken_port()), 5000);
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
        view_.show_balloon(QStringLiteral("設定ファイルを読み込めなかったため退避しました: ") + loaded.set_aside, 5000);
    else if (worker_->oscquery_taken_port())
        view_.show_balloon(oscquery_balloon_text(worker_->oscquery_taken_port()), 5000);
    else
        view_.show_balloon(QStringLiteral("タスクトレーで動作中。設定からテキストを登録/編集できます。"), 3000);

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
    view_.show_balloon(checked ? QStringLiteral("有効化しました") : QStringLiteral("無効化しました"), 1500);
}

void TrayController::restart_osc()
{
    worker_->start();
    view_.show_balloon(QStringLiteral("OSCを再起動しました。"), 2000);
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

void TrayController::copy_from_tray(const QString &text)
{
    QString copy_error;
    if (!services_.copy_text(text, &copy_error)) {
        log_error(QStringLiteral("Copy failed"), copy_error);
        return;
    }
    const std::shared_ptr<OscSender> sender = worker_->client();
    QString error;
    if (sender && config_.get()->settings.send_chatbox && !sender->send_chatbox(text, &error)) {
        // The text is on the clipboard; only the announcement failed.
        log_error(QStringLiteral("copy_from_tray failed"),
                  QStringLiteral("cannot send the chatbox announcement: ") + error);
        return;
    }
    view_.show_balloon(QStringLiteral("コピーしました:\n") + balloon_preview(text), 2200);
    log_info(QStringLiteral("Copied from tray: ") + text);
}

void TrayController::open_settings()
{
    std::optional<Settings> saved;
    {
        // The dialog saves through the record's document, so that what it does
        // not show (unknown keys, the endpoints) stays as it is.
        SettingsDialog dialog(config_.get()->settings, view_.icon(), [this](const Settings &next, QString *error) {
            Config document = config_.get()->document;
            return store_settings(next, document, error);
        });
        if (services_.run_dialog(dialog) == QDialog::Accepted)
            saved = dialog.saved_settings();
    }
    if (!saved)
        return;

    // Loaded again, as at a start: the defaults a row deletion removed come back.
    config_.replace(load_config());
    config_watcher_->remember_current();
    const std::shared_ptr<const ConfigRecord> record = config_.get();
    set_run_at_login(record->settings.run_at_login);
    // Switched like a click on "有効": saved and said in its balloon.
    if (view_.enabled_shown() != record->settings.enabled) {
        view_.show_enabled(record->settings.enabled);
        toggle_enabled(record->settings.enabled);
    }
    worker_->start();
    rebuild_quickcopy();
    view_.show_balloon(QStringLiteral("設定を保存しました。"), 1800);
}

} // namespace tessarune
