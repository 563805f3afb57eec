// Times the tray menu with a long table, in the real program's classes on a
// real X server: building the quick-copy block, the menu's first opening
// (layout, first paint, X round trip) and the first opening of a submenu.
// The process is fresh each run, so font and icon caches start cold as they
// do at the user's first click.
//
//   bench-menu-open LINKS        prints: build_ms=… open_ms=… submenu_ms=…
//
// Runs with HOME/XDG_CONFIG_HOME of the caller's choosing; writes config.json there.

#include "config/config_store.h"
#include "base/log.h"
#include "base/paths.h"
#include "tray/quickcopy_menu.h"
#include "tray/tray_controller.h"
#include "tray/tray_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>

#include <cstdio>
#include <string>

namespace {

class PaintSeen : public QObject
{
public:
    bool seen = false;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            seen = true;
        return false;
    }
};

// From popup() until the menu has been painted once and the X server has caught up.
double open_ms(QMenu &menu, const QPoint &where)
{
    PaintSeen paint;
    menu.installEventFilter(&paint);
    QElapsedTimer timer;
    timer.start();
    menu.popup(where);
    while (!paint.seen && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    QCoreApplication::processEvents();
    QGuiApplication::sync();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    menu.removeEventFilter(&paint);
    return ms;
}

} // namespace

int main(int argc, char *argv[])
{
    using namespace tessarune;
    const int links = argc > 1 ? std::stoi(argv[1]) : 1000;
    init_paths();
    setup_logging();
    Config cfg = load_config();
    cfg["links"] = Config::array();
    for (int i = 1; i <= links; ++i)
        cfg["links"].push_back(
            {{"param", "bench" + std::to_string(i)},
             {"text", "https://example.com/bench/entry/" + std::to_string(i) + "?n=" + std::to_string(i)}});
    cfg["run_at_login"] = false;
    if (!save_config(cfg))
        return 2;

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TrayController tray(&app, QIcon());
    tray.start();

    QElapsedTimer build;
    build.start();
    tray.view().show_quickcopy(quickcopy_layout(quickcopy_links(tray.record()->settings.links)));
    const double build_ms = double(build.nsecsElapsed()) / 1e6;

    // A person clicks a while after the start: let the start-up's own events run first.
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    const double menu_ms = open_ms(tray.view().menu(), QPoint(200, 40));
    double submenu_ms = 0;
    for (QAction *action : tray.view().quickcopy_actions()) {
        if (QMenu *submenu = QMenu::menuInAction(action)) {
            submenu_ms = open_ms(*submenu, QPoint(600, 40));
            submenu->hide();
            break;
        }
    }
    tray.view().menu().hide();
    std::printf("build_ms=%.2f open_ms=%.2f submenu_ms=%.2f\n", build_ms, menu_ms, submenu_ms);
    tray.quit_app();
    return 0;
}
