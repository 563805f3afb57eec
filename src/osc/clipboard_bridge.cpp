#include "osc/clipboard_bridge.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QThread>

namespace tessarune {

ClipboardBridge::ClipboardBridge(QObject *parent) : QObject(parent) {}

ClipboardBridge::~ClipboardBridge()
{
    close();
}

bool ClipboardBridge::write(const QString &text)
{
    if (QThread::currentThread() == thread()) {
        {
            const std::lock_guard lock(mutex_);
            if (closed_)
                return false;
        }
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
        return true;
    }

    auto request = std::make_shared<Request>();
    request->text = text;
    std::unique_lock lock(mutex_);
    if (closed_)
        return false;
    const bool wake = queue_.empty();
    queue_.push_back(request);
    if (wake) // one queued call serves every request waiting at that moment
        QMetaObject::invokeMethod(this, &ClipboardBridge::drain, Qt::QueuedConnection);
    served_.wait(lock, [&] { return request->done || closed_; });
    return request->done;
}

void ClipboardBridge::drain()
{
    for (;;) {
        std::shared_ptr<Request> request;
        {
            const std::lock_guard lock(mutex_);
            if (queue_.empty() || closed_)
                return;
            request = queue_.front();
        }
        // The write may enter the event loop of the platform plugin; the lock is
        // not held so that no handler thread can block the GUI thread.
        QGuiApplication::clipboard()->setText(request->text, QClipboard::Clipboard);
        {
            const std::lock_guard lock(mutex_);
            request->done = true;
            if (!queue_.empty() && queue_.front() == request) // close() may have emptied it meanwhile
                queue_.pop_front();
        }
        served_.notify_all();
    }
}

void ClipboardBridge::close()
{
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    served_.notify_all();
}

} // namespace tessarune
