#pragma once
// The program's tray side: owns the configuration record, the OSC worker,
// saving, the start-at-login entry and the reload of a file edited from
// outside, and decides which balloon the view shows. The view (TrayView)
// reports the user's clicks; the controller answers them.

#include "config/shared_config.h"
#include "tray/message_box.h"
#include "tray/tray_view.h"

#include <QIcon>
#include <QObject>

#include <functional>
#include <memory>

class QApplication;
class QUrl;

namespace tessarune {

class ConfigWatcher;
class OscWorker;
class SettingsDialog;

// What the controller asks of the desktop. The defaults are the real ones;
// main passes them, a test may pass its own.
struct TrayServices
{
    // Runs the settings dialog modally and returns its result code.
    std::function<int(SettingsDialog &dialog)> run_dialog;
    // Opens a folder in the file manager.
    std::function<bool(const QUrl &url)> open_url;
    // Puts a text on the clipboard; false (and why) when it is not there.
    std::function<bool(const QString &text, QString *error)> copy_text;
    // Shows the settings dialog's message boxes.
    MessageBoxShower show_message;

    static TrayServices desktop();
};

class TrayController : public QObject
{
    Q_OBJECT

public:
    // Builds the view; nothing is loaded, shown or started before start().
    TrayController(QApplication *app, const QIcon &icon, TrayServices services = TrayServices::desktop(),
                   QObject *parent = nullptr);
    ~TrayController() override;

    // Loads the record, starts the OSC worker, shows the icon and the
    // start-up balloon. Once, after the view's signals are connected.
    void start();

    TrayView &view() { return view_; }
    // The record in force.
    std::shared_ptr<const ConfigRecord> record() const { return config_.get(); }
    OscWorker &worker() { return *worker_; }

    // Hides the icon and ends the event loop.
    void quit_app();
    // A later start on the same configuration folder was turned away.
    void show_already_running();
    // config.json changed from outside: loaded and applied like a saved
    // dialog, or, when it cannot be used, kept in memory and left for the
    // next save to set aside.
    void reload_from_disk();

private:
    void toggle_enabled(bool checked);
    void restart_osc();
    void open_config_dir();
    void open_settings();
    void copy_from_tray(const QString &text);
    void rebuild_quickcopy();
    // The start-at-login entry as the record says, described in the user's words.
    void apply_run_at_login();
    // Brings the view, the entry and the worker in line with the record in
    // force, as a reload does once the file is read and migrated: the switch,
    // the entry and the menu follow it, and the worker restarts when its
    // addresses or table changed. before holds the settings of the record it
    // replaced.
    void follow_record(const Settings &before);
    void cleanup();

    QApplication *app_;
    TrayServices services_;
    SharedConfig config_;
    TrayView view_;
    ConfigWatcher *config_watcher_ = nullptr; // child of this
    OscWorker *worker_ = nullptr;             // child of this
    bool cleaned_up_ = false;
};

} // namespace tessarune
