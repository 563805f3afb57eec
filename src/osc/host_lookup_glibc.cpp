// glibc's getaddrinfo_a: the lookup runs on a thread of the C library, which
// the program's exit does not wait for, and a request still queued can be
// cancelled. The answer is polled for on the caller's thread, so none of our
// code ever runs on the C library's thread.

#include "osc/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QTimer>

#include <csignal>
#include <mutex>
#include <vector>

namespace tessarune {

struct HostLookup::State
{
    std::string host;
    addrinfo hints{};
    gaicb request{};
    gaicb *list[1] = {&request};
    std::unique_ptr<QTimer> poll;
    Done done;

    ~State()
    {
        // The state may go while its timer is emitting: let the loop delete it.
        if (poll)
            poll.release()->deleteLater();
    }
};

namespace {

// How often an unanswered lookup is looked at: only while one is under way.
constexpr int POLL_MS = 10;

// Requests whose lookup was under way when nobody wanted them any more. The C
// library still writes their answer, so they are freed once it has; one still
// under way at exit is left to the end of the process.
struct Abandoned
{
    std::mutex mutex;
    std::vector<std::shared_ptr<HostLookup::State>> states; // guarded by mutex

    void add(std::shared_ptr<HostLookup::State> state)
    {
        const std::lock_guard lock(mutex);
        reap();
        states.push_back(std::move(state));
    }
    void reap()
    {
        std::erase_if(states, [](const std::shared_ptr<HostLookup::State> &s) {
            if (gai_error(&s->request) == EAI_INPROGRESS)
                return false;
            if (s->request.ar_result)
                freeaddrinfo(s->request.ar_result);
            return true;
        });
    }
    ~Abandoned()
    {
        const std::lock_guard lock(mutex);
        reap();
        // The C library may still write into these: they stay until the
        // process ends, held by a holder that is never freed.
        for (auto &s : states)
            std::make_unique<std::shared_ptr<HostLookup::State>>(std::move(s)).release();
    }
};

Abandoned &abandoned()
{
    static Abandoned list;
    return list;
}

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

} // namespace

HostLookup::HostLookup(const QString &host, QObject *context, Done done) : state_(std::make_shared<State>())
{
    State &s = *state_;
    s.done = std::move(done);
    s.host = host.toStdString();
    s.hints.ai_family = AF_UNSPEC;
    s.hints.ai_socktype = SOCK_DGRAM;
    s.request.ar_name = s.host.c_str();
    s.request.ar_request = &s.hints;
    sigevent none{};
    none.sigev_notify = SIGEV_NONE;
    const int status = getaddrinfo_a(GAI_NOWAIT, s.list, 1, &none);
    s.poll = std::make_unique<QTimer>();
    s.poll->setInterval(status == 0 ? POLL_MS : 0);
    // Weak: the timer belongs to the state, and the state to this lookup.
    const std::weak_ptr<State> weak = state_;
    QObject::connect(s.poll.get(), &QTimer::timeout, context, [weak, status] {
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        const int now = status == 0 ? gai_error(&state->request) : status;
        if (now == EAI_INPROGRESS)
            return;
        state->poll->stop();
        QList<QHostAddress> found;
        QString error;
        if (now == 0) {
            found = addresses_of(state->request.ar_result);
            freeaddrinfo(state->request.ar_result);
            state->request.ar_result = nullptr;
            if (found.isEmpty())
                error = QStringLiteral("no address");
        } else {
            error = QString::fromLocal8Bit(gai_strerror(now));
        }
        // Last: done may destroy this lookup.
        const Done done = state->done;
        done(found, error);
    });
    s.poll->start();
}

HostLookup::~HostLookup()
{
    state_->poll->stop();
    const int status = gai_cancel(&state_->request);
    if (status == EAI_NOTCANCELED) {
        abandoned().add(std::move(state_));
        return;
    }
    if (state_->request.ar_result)
        freeaddrinfo(state_->request.ar_result);
}

} // namespace tessarune
