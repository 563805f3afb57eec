#pragma once
// The listening half of the bridge: one UDP socket read by its own thread,
// which waits in the OS (so it costs nothing while the VR client is silent)
// and filters the stream where it lands. An unmapped message is dropped after
// its address is read in place; a mapped, true one becomes a trigger in a
// queue of fixed size that the GUI thread takes from. Nobody waits for anybody.

#include "osc/osc_codec.h"
#include "osc/platform/udp.h"

#include <QHostAddress>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tessarune {

class OscDispatcher;

// Which datagram senders are heard: the VR client only.
struct SenderPolicy
{
    bool loopback_only = true;
    std::vector<platform::SenderAddress> allowed; // when not loopback_only

    // The VR client speaks from the address it listens on: any loopback
    // sender when that is local, else exactly that host.
    static SenderPolicy for_vr_client(const QList<QHostAddress> &vr_client);

    bool accepts(const platform::SenderAddress &from) const;
    bool accepts(const QHostAddress &from) const;
};

class OscServer final : private platform::UdpReceiveSocket::Handler
{
public:
    // Triggers waiting for the GUI thread at most; one more is dropped and counted.
    static constexpr std::size_t QUEUE_CAPACITY = 1024;
    // Triggers taken from one datagram at most; the rest are dropped and counted,
    // so that one datagram full of patterns cannot cause unbounded work.
    static constexpr int MAX_TRIGGERS_PER_DATAGRAM = 64;

    // enabled: read on the listener thread when a mapped message arrives.
    // wake: called on the listener thread when the queue goes from empty to
    // not empty, or when a trigger was dropped while nobody was woken.
    OscServer(std::shared_ptr<const OscDispatcher> dispatcher, SenderPolicy policy, std::function<bool()> enabled,
              std::function<void()> wake);
    ~OscServer();
    OscServer(const OscServer &) = delete;
    OscServer &operator=(const OscServer &) = delete;

    // Opens and binds the socket. False with error set to the reason when it
    // cannot; in_use, when given, says whether the reason is that the port is
    // taken.
    bool bind(const QHostAddress &address, quint16 port, bool *in_use = nullptr, QString *error = nullptr);
    quint16 local_port() const;

    // Starts the listener thread (after a successful bind).
    void start();
    // Ends the listener thread and waits for it; what is queued stays queued.
    void shutdown();

    // On the consuming (GUI) thread: call before taking, so that a trigger
    // queued from now on wakes the consumer again.
    void begin_take() { wake_pending_.store(false, std::memory_order_seq_cst); }
    // On the consuming thread: the oldest waiting trigger, as its position in
    // the dispatcher's addresses. False when none waits.
    bool take(std::size_t &position);

    // From any thread: the host of a VR client found through OSCQuery is heard
    // too, beside what the policy accepts (null: the policy alone).
    void also_accept(const std::optional<QHostAddress> &host);

    // Triggers dropped so far (queue full, or past the bound of one datagram).
    quint64 dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // Bool avatar parameters, mapped or not, for the settings dialog. Called on
    // the listener thread with the name after the prefix: Learned for the
    // first one that turned true after start_learning(), else Seen; and
    // AvatarChanged (no name) for /avatar/change while observing, once until
    // avatar_change_taken().
    enum class Watched { Seen, Learned, AvatarChanged };
    using ParamWatcher = std::function<void(Watched what, std::string_view name)>;
    // Set once, before start().
    void set_param_watcher(ParamWatcher watcher) { watcher_ = std::move(watcher); }
    // From any thread. While both are off the stream is read as before.
    void start_learning() { learning_.store(true, std::memory_order_release); }
    void stop_learning() { learning_.store(false, std::memory_order_release); }
    // Each name is reported once per time observing is turned on, and at most
    // MAX_SEEN_PARAMS names.
    void set_observing(bool on);
    void avatar_change_taken() { avatar_change_queued_.store(false, std::memory_order_release); }
    static constexpr std::size_t MAX_SEEN_PARAMS = 256;

private:
    void datagram(const platform::SenderAddress &from, const uint8_t *data, std::size_t size) override;
    void receive_failed(const std::string &why) override;
    void message(const osc::Message &message, int &budget, bool &enabled_known, bool &enabled);
    void offer(std::size_t position);
    void drop(quint64 count);
    void wake_once();

    std::shared_ptr<const OscDispatcher> dispatcher_;
    SenderPolicy policy_;
    mutable std::mutex also_mutex_;
    std::optional<platform::SenderAddress> also_; // guarded by also_mutex_
    std::function<bool()> enabled_;
    std::function<void()> wake_;
    std::unique_ptr<platform::UdpReceiveSocket> socket_;
    std::jthread thread_;
    std::vector<osc::Message> messages_; // listener thread only

    bool watching() const
    {
        return learning_.load(std::memory_order_relaxed) || observing_.load(std::memory_order_relaxed);
    }
    void watch(const osc::Message &message);
    ParamWatcher watcher_;
    std::atomic<bool> learning_{false};
    std::atomic<bool> observing_{false};
    std::atomic<unsigned> observe_round_{0};
    std::atomic<bool> avatar_change_queued_{false};
    unsigned seen_round_ = 0;              // listener thread only
    std::unordered_set<std::string> seen_; // listener thread only

    // One producer (listener), one consumer (GUI thread).
    std::array<std::uint32_t, QUEUE_CAPACITY> ring_{};
    std::atomic<std::size_t> head_{0}; // next to take; written by the consumer
    std::atomic<std::size_t> tail_{0}; // next to fill; written by the producer
    // One flag per mapped address: a trigger for it is in the queue, so a
    // repeat is not queued again.
    std::unique_ptr<std::atomic<bool>[]> waiting_;
    std::atomic<bool> wake_pending_{false};
    std::atomic<quint64> dropped_{0};
};

} // namespace tessarune
