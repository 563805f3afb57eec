#include "tray/platform/quit_signals.h"

#include "base/log.h"
#include "tray/platform/quit_window_windows.h"

#include <QObject>

#include <memory>

namespace tessarune {
namespace {

// Owns the quit window for as long as its parent lives.
class QuitWindowOwner : public QObject
{
public:
    QuitWindowOwner(QObject *parent, std::function<void()> on_request)
        : QObject(parent)
        , window_(std::make_unique<platform::QuitWindow>([this, on_request = std::move(on_request)] {
            // After the sender's SendMessage has returned, not inside it.
            QMetaObject::invokeMethod(this, on_request, Qt::QueuedConnection);
        }))
    {
        if (window_->handle() == nullptr)
            log_warning(QStringLiteral("No window for quit requests"),
                        QStringLiteral("the setup program cannot ask this program to quit: ")
                            + QString::fromStdString(window_->error()));
    }

private:
    std::unique_ptr<platform::QuitWindow> window_;
};

} // namespace

// Windows ends a tray program through its session messages, which Qt turns
// into a normal quit already. Other programs (the setup, the uninstaller,
// taskkill) ask through the quit window.
void install_quit_signal_handlers(QObject *parent, std::function<void()> on_request)
{
    new QuitWindowOwner(parent, std::move(on_request));
}

} // namespace tessarune
