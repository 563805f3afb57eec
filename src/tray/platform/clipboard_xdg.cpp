// The clipboard of a Linux desktop: the X CLIPBOARD selection on X (and on
// XWayland), the Wayland selection through a data-control protocol where the
// compositor has one. Which of them there are is found once, when the first
// copier is made; the writers live as long as the application.

#include "base/log.h"
#include "tray/platform/clipboard.h"
#include "tray/platform/clipboard_wayland.h"
#include "tray/platform/clipboard_x11.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include <wayland-client.h>

#include <cstdlib>

namespace tessarune {
namespace {

bool on_wayland_session()
{
    const auto set = [](const char *name) {
        const char *value = std::getenv(name);
        return value && *value;
    };
    return set("WAYLAND_DISPLAY") || set("WAYLAND_SOCKET")
           || QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

X11ClipboardOwner *x11_owner(QCoreApplication *app)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    if (auto *owner = app->findChild<X11ClipboardOwner *>(QString(), Qt::FindDirectChildrenOnly))
        return owner;
    QString error;
    auto *owner = X11ClipboardOwner::create(app, &error);
    if (!owner)
        log_warning(QStringLiteral("Cannot own the X clipboard directly; copying through Qt"), error);
    return owner;
}

// What the first copier found, kept for the later ones (the settings dialog
// makes its own): the writers are the application's children.
class ClipboardWriters : public QObject
{
public:
    explicit ClipboardWriters(QCoreApplication *app) : QObject(app)
    {
        x11 = x11_owner(app);
        wayland = wayland_owner(app, x11 != nullptr);
        lacks_data_control = !wayland && on_display_platform() && on_wayland_session();
        if (!wayland)
            return;
        // A paste into the program itself would ask the compositor, which
        // asks the GUI thread that is waiting for the paste: while a window
        // of the program has the focus, Qt holds the text and answers in
        // process.
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, wayland, [this](QWindow *window) {
            if (!window || !wayland || !wayland->owns())
                return;
            QString ignored;
            if (x11 && x11->usable())
                (void)x11->set_text(wayland->text(), &ignored);
            else
                QGuiApplication::clipboard()->setText(wayland->text(), QClipboard::Clipboard);
        });
    }

    QPointer<X11ClipboardOwner> x11;
    QPointer<WaylandClipboardOwner> wayland;
    // On a Wayland session with no way to set the Wayland clipboard.
    bool lacks_data_control = false;

private:
    static bool on_display_platform()
    {
        const QString platform = QGuiApplication::platformName();
        return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
    }

    static WaylandClipboardOwner *wayland_owner(QCoreApplication *app, bool through_xwayland)
    {
        // Offscreen and the other platforms without a display keep Qt's
        // clipboard (and never touch the session's).
        if (!on_display_platform() || !on_wayland_session())
            return nullptr;
        wl_display *display = wl_display_connect(nullptr);
        if (!display) {
            log_warning(QStringLiteral("Cannot reach the Wayland compositor for the clipboard"),
                        through_xwayland ? QStringLiteral("Wayland programs get the copies only through XWayland")
                                         : QStringLiteral("copies cannot reach the Wayland clipboard"));
            return nullptr;
        }
        WaylandClipboardOwner::Found found = WaylandClipboardOwner::Found::Broken;
        QString error;
        auto *owner = WaylandClipboardOwner::create(app, display, &found, &error);
        if (owner)
            log_info(QStringLiteral("Wayland clipboard written through %1").arg(QLatin1String(owner->protocol_name())));
        else if (found == WaylandClipboardOwner::Found::NoDataControl && through_xwayland)
            log_info(QStringLiteral("Wayland clipboard reached through XWayland: the compositor offers no "
                                    "data-control protocol"));
        else if (found == WaylandClipboardOwner::Found::NoDataControl)
            log_warning(QStringLiteral("The compositor offers no data-control protocol"),
                        QStringLiteral("copies reach the clipboard only while a window of the program has the focus"));
        else
            log_warning(QStringLiteral("Cannot set the Wayland clipboard directly"), error);
        return owner;
    }
};

} // namespace

TextCopier clipboard_copier()
{
    static constexpr char NAME[] = "tessarune-clipboard-writers";
    QCoreApplication *app = QCoreApplication::instance();
    auto *writers =
        dynamic_cast<ClipboardWriters *>(app->findChild<QObject *>(QLatin1String(NAME), Qt::FindDirectChildrenOnly));
    if (!writers) {
        writers = new ClipboardWriters(app);
        writers->setObjectName(QLatin1String(NAME));
    }
    if (!writers->x11 && !writers->wayland && !writers->lacks_data_control)
        return qt_clipboard_copier();

    const bool qt_on_x = QGuiApplication::platformName() == QLatin1String("xcb");
    return [x11 = writers->x11, wayland = writers->wayland, qt_on_x](const QString &text, QString *error) {
        const bool focused = QGuiApplication::focusWindow() != nullptr;
        bool reached = false;
        QStringList why;
        QString reason;
        if (x11 && x11->usable()) {
            if (x11->set_text(text, &reason))
                reached = true;
            else
                why << reason;
        } else if (qt_on_x || focused) {
            // Qt's own clipboard: on X without a writer of ours, or for a
            // focused native Wayland window. Qt cannot tell a refusal.
            QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
            reached = true;
        }
        if (wayland && !focused) {
            const bool was_usable = wayland->usable();
            if (wayland->set_text(text, &reason)) {
                reached = true;
            } else {
                why << reason;
                // Half a copy: X programs have it, Wayland programs keep the old text.
                if (reached && was_usable)
                    log_warning(QStringLiteral("Wayland clipboard not set"), reason);
            }
        }
        if (!reached && why.isEmpty())
            why << QStringLiteral("the Wayland compositor offers no data-control protocol and takes a clipboard only "
                                  "from the focused window");
        if (!reached && error)
            *error = why.join(QStringLiteral("; "));
        return reached;
    };
}

} // namespace tessarune
