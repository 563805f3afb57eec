// Tessarune: copies a link's text to the clipboard when the VR client reports
// that its avatar parameter became true.

#include "base/log.h"
#include "base/paths.h"
#include "tray/brand_icon.h"
#include "tray/message_box.h"
#include "tray/platform/qt_platform.h"
#include "tray/platform/quit_signals.h"
#include "tray/platform/shell.h"
#include "tray/qt_translation.h"
#include "tray/single_instance.h"
#include "tray/texts.h"
#include "tray/tray_controller.h"

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char *argv[])
{
    using namespace tessarune;
    // Without a display Qt aborts the process with a message about platform
    // plugins; say what is missing instead, before any file is touched.
    platform::QtPlatformChoice qt_platform = platform::choose_qt_platform();
    if (!qt_platform.found) {
        std::fprintf(stderr, "%s\n", texts::no_desktop_message().toLocal8Bit().constData());
        return 1;
    }

    // Before any window exists; best effort: an older shell without them is
    // no reason to stop. Refusals go to the log once it is open.
    const std::vector<std::string> refused = platform::apply_shell_settings(APP_AUMID);

    init_paths();
    setup_logging();
    log_info(config_dir_log_line());
    for (const std::string &line : refused)
        log_info(QString::fromStdString(line));
    if (!qt_platform.log_line.empty())
        log_info(QString::fromStdString(qt_platform.log_line));

    // The chosen platform goes to Qt as its own "-platform" argument, not
    // through the environment, so the programs the tray starts (the file
    // manager) choose theirs as usual. Qt keeps argc and argv for its life.
    std::vector<char *> qt_argv(argv, argv + argc);
    std::string platform_flag = "-platform";
    if (!qt_platform.platform.empty())
        qt_argv.insert(qt_argv.begin() + 1, {platform_flag.data(), qt_platform.platform.data()});
    int qt_argc = static_cast<int>(qt_argv.size());
    qt_argv.push_back(nullptr);
    QApplication app(qt_argc, qt_argv.data());
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QLatin1String(APP_NAME));
    QApplication::setDesktopFileName(QLatin1String(APP_AUMID));
    if (QString why; !install_qt_translation(app, qt_translation_dirs(), &why))
        log_warning(QStringLiteral("Qt's own texts stay in English"), why);

    // Watch for termination requests before the tray is built, so that one
    // arriving during start-up still ends the program cleanly.
    TrayController *tray_app = nullptr;
    install_quit_signal_handlers(&app, [&tray_app] {
        if (tray_app)
            tray_app->quit_app();
        else
            QCoreApplication::quit();
    });

    // One program per configuration folder: two would overwrite each
    // other's saves. A later start hands over and ends quietly; one that
    // finds a lock it cannot take over says so and ends with status 1.
    SingleInstance instance;
    switch (instance.claim()) {
    case SingleInstance::Claim::Run: break;
    case SingleInstance::Claim::HandedOver:
        log_info(QStringLiteral("Already running on %1; told the running program").arg(config_dir()));
        return 0;
    case SingleInstance::Claim::Refused:
        show_message_box(nullptr, MessageKind::Warning, texts::lock_box_title(), instance.refusal_text());
        return 1;
    }

    const QIcon icon = qicon_from_brand();
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);

    TrayController tray(&app, icon);
    tray_app = &tray;
    QObject::connect(&instance, &SingleInstance::another_start, &tray, &TrayController::show_already_running);
    tray.start();
    const int code = QApplication::exec();
    tray_app = nullptr;
    return code;
}
