// getaddrinfo on a thread of our own per lookup. A lookup nobody waits for
// any more is left to finish on its own and joined later; one still under
// way when the program exits is cancelled (the resolver waits in poll and
// recv, which are cancellation points), so a silent name server never holds
// up the exit.

#include "osc/platform/host_lookup.h"

#include "base/queued_call.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tessarune {

struct HostLookup::State
{
    std::mutex mutex;
    QObject *context = nullptr; // guarded by mutex; null once the lookup is destroyed
    Done done;                  // used on the context's thread only
    std::string host;
    std::atomic<bool> finished{false};
};

namespace {

using StatePtr = std::shared_ptr<HostLookup::State>;

// Every lookup thread of the process: joined once finished, cancelled at exit.
class LookupThreads
{
public:
    void add(StatePtr state, std::thread thread)
    {
        const std::lock_guard lock(mutex_);
        reap();
        threads_.push_back({std::move(state), std::move(thread)});
    }
    ~LookupThreads()
    {
        const std::lock_guard lock(mutex_);
        for (Entry &e : threads_) {
            if (!e.state->finished.load(std::memory_order_acquire))
                pthread_cancel(e.thread.native_handle());
            e.thread.join();
        }
    }

private:
    struct Entry
    {
        StatePtr state;
        std::thread thread;
    };
    void reap()
    {
        std::erase_if(threads_, [](Entry &e) {
            if (!e.state->finished.load(std::memory_order_acquire))
                return false;
            e.thread.join();
            return true;
        });
    }
    std::mutex mutex_;
    std::vector<Entry> threads_; // guarded by mutex_
};

LookupThreads &lookup_threads()
{
    static LookupThreads threads;
    return threads;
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

void deliver(const StatePtr &state, const QList<QHostAddress> &found, const QString &error)
{
    const std::lock_guard lock(state->mutex);
    // The context lives while it is set: the lookup is destroyed on the
    // context's thread and clears it under this lock first.
    if (!state->context)
        return;
    queue_call(state->context, [state, found, error] {
        {
            const std::lock_guard still(state->mutex);
            if (!state->context)
                return;
        }
        const HostLookup::Done done = state->done; // done may destroy the lookup
        done(found, error);
    });
}

void look_up(const StatePtr &state)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *result = nullptr;
    const int status = getaddrinfo(state->host.c_str(), nullptr, &hints, &result);
    QList<QHostAddress> found;
    QString error;
    if (status == 0) {
        found = addresses_of(result);
        freeaddrinfo(result);
        if (found.isEmpty())
            error = QStringLiteral("no address");
    } else {
        error = QString::fromLocal8Bit(gai_strerror(status));
    }
    deliver(state, found, error);
}

} // namespace

HostLookup::HostLookup(const QString &host, QObject *context, Done done) : state_(std::make_shared<State>())
{
    state_->context = context;
    state_->done = std::move(done);
    state_->host = host.toStdString();
    std::thread thread([state = state_] {
        look_up(state);
        state->finished.store(true, std::memory_order_release);
    });
    lookup_threads().add(state_, std::move(thread));
}

HostLookup::~HostLookup()
{
    const std::lock_guard lock(state_->mutex);
    state_->context = nullptr;
}

} // namespace tessarune
