#pragma once
// The program's only permanent user interface: the tray icon with its menu,
// the quick-copy entries and the balloons. Owns the configuration record and
// the OSC worker for the life of the process.

#include "config/shared_config.h"

#include <QIcon>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QApplication;
class QMenu;
class QTimer;

namespace tessarune {

class ConfigWatcher;
class OscWorker;
class SettingsDialog;

class TrayApp : public QSystemTrayIcon
{
    Q_OBJECT

public:
    TrayApp(QApplication *app, const QIcon &icon, QObject *parent = nullptr);
    ~TrayApp() override;

    QIcon app_icon;
    std::unique_ptr<QMenu> menu; // a top-level widget: owned here, not by a parent
    QAction *act_enabled = nullptr;
    std::vector<QAction *> dynamic_actions; // the quick-copy block's top level, its separator last
    QAction *act_settings = nullptr;
    QAction *act_restart_osc = nullptr;
    QAction *act_open_config_dir = nullptr;
    QAction *act_quit = nullptr;
    SharedConfig config;
    OscWorker *osc_worker = nullptr; // child of this

    void handle_activation(QSystemTrayIcon::ActivationReason reason);
    void toggle_enabled(bool checked);
    void restart_osc();
    void open_config_dir();
    void quit_app();
    void cleanup();
    void rebuild_quickcopy_actions();
    void copy_from_tray(const QString &text);
    void open_settings();

    // A later start on the same configuration folder was turned away.
    void show_already_running();
    // config.json changed from outside: loaded and applied like a saved
    // dialog, or, when it cannot be used, kept in memory and left for the
    // next save to set aside.
    void reload_from_disk();

    // Seams for tests: balloons, the settings dialog's modal run and the file
    // manager can be observed instead of shown. Empty hooks restore the real thing.
    using BalloonHook = std::function<void(const QString &title, const QString &text, int msecs)>;
    using DialogRunner = std::function<int(SettingsDialog &dialog)>;
    using UrlOpener = std::function<bool(const QUrl &url)>;
    static void set_balloon_hook(BalloonHook hook);
    static void set_dialog_runner(DialogRunner runner);
    static void set_url_opener(UrlOpener opener);

private:
    void show_balloon(const QString &text, int msecs);
    bool icon_docked() const;
    void show_pending_balloons();

    QApplication *app_;
    ConfigWatcher *config_watcher_ = nullptr; // child of this
    QAction *separator_above_settings_ = nullptr;
    struct Balloon
    {
        QString text;
        int msecs;
    };
    std::vector<Balloon> pending_balloons_;
    QTimer *dock_wait_ = nullptr;
    int dock_polls_ = 0;
    bool cleaned_up_ = false;
};

} // namespace tessarune
