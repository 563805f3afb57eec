// glibc's getaddrinfo_a: the lookup runs on a thread of the C library, which
// the program's exit does not wait for, and a request still queued can be
// cancelled.

#include "osc/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

namespace tessarune {

struct HostLookup::State
{
    std::mutex mutex;
    QObject *context = nullptr; // guarded by mutex; null once the lookup is destroyed
    Done done;                  // used on the context's thread only
    std::string host;
    addrinfo hints{};
    gaicb request{};
    gaicb *list[1] = {&request};
    sigevent event{};
};

namespace {

using Holder = std::shared_ptr<HostLookup::State>;

QList<QHostAddress> addresses_of(const addrinfo *result)
{
    QList<QHostAddress> found;
    for (const addrinfo *a = result; a; a = a->ai_next) {
        QHostAddress address;
        if (a->ai_addr && (a->ai_family == AF_INET || a->ai_family == AF_INET6))
            address.setAddress(a->ai_addr);
        if (!address.isNull() && !found.contains(address))
            found.push_back(address);
    }
    return found;
}

void deliver(const Holder &state, const QList<QHostAddress> &found, const QString &error)
{
    const std::lock_guard lock(state->mutex);
    // The context lives while it is set: the lookup is destroyed on the
    // context's thread, and clears it under this lock first.
    if (state->context) {
        QMetaObject::invokeMethod(state->context, [state, found, error] {
            {
                const std::lock_guard still(state->mutex);
                if (!state->context)
                    return;
            }
            state->done(found, error);
        }, Qt::QueuedConnection);
    }
}

// On the C library's thread, once the answer is there.
void finished(sigval value)
{
    const std::unique_ptr<Holder> holder(static_cast<Holder *>(value.sival_ptr));
    const Holder state = *holder;
    const int status = gai_error(&state->request);
    if (status == 0) {
        const QList<QHostAddress> found = addresses_of(state->request.ar_result);
        freeaddrinfo(state->request.ar_result);
        state->request.ar_result = nullptr;
        deliver(state, found, found.isEmpty() ? QStringLiteral("no address") : QString());
    } else {
        deliver(state, {}, QString::fromLocal8Bit(gai_strerror(status)));
    }
}

} // namespace

HostLookup::HostLookup(const QString &host, QObject *context, Done done) : state_(std::make_shared<State>())
{
    State &s = *state_;
    s.context = context;
    s.done = std::move(done);
    s.host = host.toStdString();
    s.hints.ai_family = AF_UNSPEC;
    s.hints.ai_socktype = SOCK_DGRAM;
    s.request.ar_name = s.host.c_str();
    s.request.ar_request = &s.hints;
    auto holder = std::make_unique<Holder>(state_);
    s.event.sigev_notify = SIGEV_THREAD;
    s.event.sigev_notify_function = finished;
    s.event.sigev_value.sival_ptr = holder.get();
    const int status = getaddrinfo_a(GAI_NOWAIT, s.list, 1, &s.event);
    if (status == 0)
        holder.release(); // owned by the notification from now on
    else
        deliver(state_, {}, QString::fromLocal8Bit(gai_strerror(status)));
}

HostLookup::~HostLookup()
{
    {
        const std::lock_guard lock(state_->mutex);
        state_->context = nullptr;
    }
    // A request that had not started is taken back, and its notification
    // never comes: free what it would have freed. One under way finishes on
    // its own and frees itself.
    if (gai_cancel(&state_->request) == EAI_CANCELED)
        std::unique_ptr<Holder>(static_cast<Holder *>(state_->event.sigev_value.sival_ptr)).reset();
}

} // namespace tessarune
