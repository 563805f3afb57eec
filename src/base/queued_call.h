#pragma once
// A call queued from another thread to a QObject's own thread, carrying data
// made on the calling thread.

#include <QMetaObject>
#include <QObject>

#include <mutex>
#include <utility>

namespace tessarune {

// Taken around each hand-off below and nowhere else.
std::mutex &queued_call_mutex();

// Queues call (a callable taking nothing) to context's thread. The call is
// queued under a lock that it takes again before it runs, so that
// ThreadSanitizer, which cannot see the queue inside Qt's uninstrumented event
// loop, sees what the call carries written before it is read. Costs one
// uncontended lock a side.
template <typename Call>
void queue_call(QObject *context, Call call)
{
    const std::lock_guard lock(queued_call_mutex());
    QMetaObject::invokeMethod(
        context,
        [call = std::move(call)]() mutable {
            {
                const std::lock_guard taken(queued_call_mutex());
            }
            call();
        },
        Qt::QueuedConnection);
}

} // namespace tessarune
