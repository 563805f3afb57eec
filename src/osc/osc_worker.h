#pragma once
// The OSC bridge to the VR client: listens for avatar-parameter changes on its
// own thread, copies the linked text when one becomes true, announces it in
// the chat box when asked to, and sets the parameter back to false.

#include "config/config_store.h"
#include "osc/handler_pool.h"
#include "osc/osc_codec.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

namespace tessarune {

class ClipboardBridge;
class OscDispatcher;
class OscSender;
class OscServer;

class OscWorker : public QObject
{
    Q_OBJECT

public:
    // Returns the record in force at the moment of the call; called from the
    // GUI thread and from handler threads.
    using ConfigGetter = std::function<std::shared_ptr<const Config>()>;

    // Handlers run on at most this many threads; datagrams that find this many
    // handlers already waiting are dropped, as a full socket buffer would drop them.
    static constexpr int MAX_HANDLER_THREADS = 4;
    static constexpr int MAX_PENDING_HANDLERS = 16384;

    explicit OscWorker(ConfigGetter config_getter, QObject *parent = nullptr);
    ~OscWorker() override;

    // Stops, then starts afresh from the current record. False (and one ERROR
    // line) when anything on the way failed; what was made before stays.
    bool start();

    // Ends the serving loop, waits for it and drops sender, table and listener.
    // Any number of times, in any state.
    void stop();

    // One received message whose address is in the table. Runs on a handler thread.
    void _handle_param_change(const QString &address, const std::vector<osc::Value> &args);

    // The sender towards the VR client, or null. Safe from any thread; the
    // returned sender stays valid for as long as the caller holds it.
    std::shared_ptr<OscSender> client() const;

    bool is_listening() const { return _server != nullptr; }
    // The bound listening port (0 when not listening).
    quint16 listening_port() const { return listening_port_; }
    std::shared_ptr<const OscDispatcher> dispatcher() const { return _dispatcher; }

    // Counters for tests and benchmarks.
    quint64 dropped_datagrams() const { return dropped_.load(std::memory_order_relaxed); }
    // Waits until every handler that has been queued so far has finished.
    void wait_for_handlers();

    ClipboardBridge *clipboard() const { return clipboard_; }

private:
    void submit(std::string address, std::vector<osc::Value> args);

    ConfigGetter _config_getter;

    mutable std::mutex client_mutex_;
    std::shared_ptr<OscSender> _client; // guarded by client_mutex_

    std::shared_ptr<const OscDispatcher> _dispatcher;
    std::unique_ptr<OscServer> _server; // lives on _thread while it runs
    std::unique_ptr<QThread> _thread;
    std::unique_ptr<std::latch> server_closed_; // counted down by the listener thread as it ends
    quint16 listening_port_ = 0;

    ClipboardBridge *clipboard_;
    HandlerPool pool_{MAX_HANDLER_THREADS, MAX_PENDING_HANDLERS};
    std::atomic<int> pending_{0};
    // Set when the queue grew long enough that its freed memory is worth
    // returning once it has drained.
    static constexpr int BACKLOG_WORTH_TRIMMING = 256;
    std::atomic<bool> backlog_{false};
    std::atomic<quint64> dropped_{0};
};

} // namespace tessarune
