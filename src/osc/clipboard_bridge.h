#pragma once
// Qt's clipboard may only be touched on the GUI thread. OSC handlers run on
// worker threads and must know the text is on the clipboard before they log
// and send, so they hand the write to the GUI thread and wait for it.

#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace tessarune {

class ClipboardBridge : public QObject
{
    Q_OBJECT

public:
    // Lives on the thread that creates it, which must be the GUI thread.
    explicit ClipboardBridge(QObject *parent = nullptr);
    ~ClipboardBridge() override;

    // Writes text to the system clipboard and returns once it is there. From
    // the GUI thread the write is immediate; from any other thread it waits
    // for the GUI thread. False when the bridge was closed first (exit).
    bool write(const QString &text);

    // Refuses further writes and releases every waiting caller with false, so
    // that nothing can wait for a GUI thread that no longer serves it.
    void close();

private:
    struct Request
    {
        QString text;
        bool done = false;
    };
    void drain();

    std::mutex mutex_;
    std::condition_variable served_;
    std::deque<std::shared_ptr<Request>> queue_; // guarded by mutex_
    bool closed_ = false;                        // guarded by mutex_
};

} // namespace tessarune
