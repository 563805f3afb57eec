// The tray's side of a change made to config.json from outside, and of a
// second start on the same folder.

#include "base/log.h"
#include "base/run_at_login.h"
#include "osc/osc_worker.h"
#include "config/config_watcher.h"
#include "tray/tray_controller.h"

namespace tessarune {
namespace {

// What the listener is built from: its addresses, the table of params and
// whether it is advertised through OSCQuery.
bool same_listener(const Settings &a, const Settings &b)
{
    return a.links == b.links && a.send == b.send && a.listen == b.listen && a.oscquery == b.oscquery;
}

} // namespace

void TrayController::show_already_running()
{
    log_info(QStringLiteral("Second start turned away: already running"));
    view_.show_balloon(QStringLiteral("Tessarune は既に起動しています。"), 3000);
}

void TrayController::reload_from_disk()
{
    Config stored;
    QString reason;
    switch (read_config_file(stored, &reason)) {
    case StoredFile::Missing: return; // the next save writes it again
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

void TrayController::apply_document(Config document)
{
    const std::shared_ptr<const ConfigRecord> before = config_.get();
    config_.replace(std::move(document));
    follow_record(before->settings);
}

void TrayController::follow_record(const Settings &before)
{
    const std::shared_ptr<const ConfigRecord> record = config_.get();
    const bool restart = !same_listener(before, record->settings);
    set_run_at_login(record->settings.run_at_login);
    // The record already says it: no toggle, which would save and show a balloon.
    view_.show_enabled(record->settings.enabled);
    if (restart)
        worker_->start();
    rebuild_quickcopy();
}

} // namespace tessarune
