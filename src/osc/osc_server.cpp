/*
 * Runs a UDP listener whose thread filters datagrams by sender and address, decodes what remains
 * and turns true messages into table positions in a ring that a consumer thread empties with
 * take(). Control goes from datagram() through message() to offer(), which shares the ring, the
 * waiting flags and the two counters with take(); watch() hands parameter names to an optional
 * watcher on the way. bind() has to succeed before start(), because the thread dereferences the
 * socket at once. The address table must be complete before construction, since the flag array is
 * sized from it there.
 */
#include "osc/osc_server.h"

#include "base/log.h"
#include "osc/osc_dispatcher.h"
#include "osc/oscquery/avatar_tree.h"
#include "osc/osc_sender.h"

#include <cstring>
#include <string_view>

namespace tessarune {
namespace {

// The address of a plain message, read where it lies: the bytes up to its NUL,
// which must come within the datagram. Empty for a bundle or garbage.
std::string_view message_address(const uint8_t *data, std::size_t size)
{
    // An OSC string is padded to a multiple of four bytes, so anything shorter holds no address;
    // the size test also protects the read of data[0].
    if (size < 4 || data[0] != '/')
        return {};
    const void *nul = std::memchr(data, '\0', size);
    if (!nul)
        return {};
    return {reinterpret_cast<const char *>(data), static_cast<std::size_t>(static_cast<const uint8_t *>(nul) - data)};
}

constexpr uint8_t BUNDLE_TAG[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

platform::SenderAddress from_qt(const QHostAddress &address)
{
    platform::SenderAddress out;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        out.bytes[0] = static_cast<uint8_t>(v4 >> 24);
        out.bytes[1] = static_cast<uint8_t>(v4 >> 16);
        out.bytes[2] = static_cast<uint8_t>(v4 >> 8);
        out.bytes[3] = static_cast<uint8_t>(v4);
    } else {
        out.v6 = true;
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        std::memcpy(out.bytes, v6.c, 16);
    }
    return out;
}

} // namespace

SenderPolicy SenderPolicy::for_vr_client(const QList<QHostAddress> &vr_client)
{
    SenderPolicy policy;
    // all_of is true for an empty list, so with no known client only loopback senders are heard.
    // One non-loopback entry switches to the exact host list.
    policy.loopback_only =
        std::all_of(vr_client.begin(), vr_client.end(), [](const QHostAddress &a) { return a.isLoopback(); });
    if (!policy.loopback_only) {
        for (const QHostAddress &a : vr_client)
            policy.allowed.push_back(from_qt(a));
    }
    return policy;
}

bool SenderPolicy::accepts(const platform::SenderAddress &from) const
{
    if (loopback_only)
        return from.is_loopback();
    for (const platform::SenderAddress &address : allowed) {
        if (address.same_host(from))
            return true;
    }
    return false;
}

bool SenderPolicy::accepts(const QHostAddress &from) const
{
    return accepts(from_qt(from));
}

OscServer::OscServer(std::shared_ptr<const OscDispatcher> dispatcher, SenderPolicy policy,
                     std::function<bool()> enabled, std::function<void()> wake)
    : dispatcher_(std::move(dispatcher))
    , policy_(std::move(policy))
    , enabled_(std::move(enabled))
    , wake_(std::move(wake))
    , waiting_(std::make_unique<std::atomic<bool>[]>(dispatcher_->addresses().size()))
{}

OscServer::~OscServer()
{
    // The thread has to end before members it uses are destroyed. The jthread's own stop request
    // would not do, as the loop never looks at a stop token.
    shutdown();
}

bool OscServer::bind(const QHostAddress &address, quint16 port, bool *in_use, QString *error)
{
    std::string why;
    std::unique_ptr<platform::UdpReceiveSocket> fresh;
    const bool bound = platform::UdpReceiveSocket::bind(address.toString().toStdString(), port, fresh, in_use, &why);
    socket_ = std::move(fresh);
    if (!bound && error)
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(QString::fromStdString(why));
    return bound;
}

quint16 OscServer::local_port() const
{
    return socket_ ? socket_->local_port() : 0;
}

void OscServer::start()
{
    thread_ = std::jthread([this] {
        while (socket_->receive(*this)) {
        }
    });
}

void OscServer::shutdown()
{
    // Stopping the socket comes first, because join() waits for the receive loop to end. The two
    // checks allow a call before bind() or start(), and a second call.
    if (socket_)
        socket_->stop();
    if (thread_.joinable())
        thread_.join();
}

bool OscServer::take(std::size_t &position)
{
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // The acquire pairs with the release in offer(), so the slot's content is visible once the new
    // tail is.
    if (head == tail_.load(std::memory_order_acquire))
        return false;
    // Read the slot before advancing head_: after that the producer may overwrite it.
    position = ring_[head % QUEUE_CAPACITY];
    head_.store(head + 1, std::memory_order_release);
    // From here a new trigger for the same param is a new press: queue it.
    waiting_[position].store(false, std::memory_order_release);
    return true;
}

void OscServer::wake_once()
{
    // Only the call that flips the flag wakes the consumer, so three triggers in a row cause one
    // wake until begin_take() clears it.
    if (!wake_pending_.exchange(true, std::memory_order_seq_cst))
        wake_();
}

void OscServer::drop(quint64 count)
{
    dropped_.fetch_add(count, std::memory_order_relaxed);
    wake_once();
}

void OscServer::offer(std::size_t position)
{
    if (waiting_[position].exchange(true, std::memory_order_acq_rel))
        return; // already waiting: the repeat adds nothing
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    // Both counters only grow and are reduced to a slot by the modulo, so their difference is the
    // fill level: tail 1030 and head 6 give 1024, which is full.
    if (tail - head_.load(std::memory_order_acquire) >= QUEUE_CAPACITY) {
        // Without this reset the position would count as waiting forever, since take() clears
        // flags only for entries it removes.
        waiting_[position].store(false, std::memory_order_release);
        drop(1);
        return;
    }
    ring_[tail % QUEUE_CAPACITY] = static_cast<std::uint32_t>(position);
    tail_.store(tail + 1, std::memory_order_release);
    wake_once();
}

void OscServer::message(const osc::Message &message, int &budget, bool &enabled_known, bool &enabled)
{
    // Runs before the truth test because the watcher is also told of parameters that arrive as
    // false.
    if (watcher_ && watching())
        watch(message);
    static const osc::Value none(int32_t{0});
    const osc::Value &value = message.args.empty() ? none : message.args.front();
    if (!osc::is_truthy(value))
        return;
    if (budget <= 0) {
        // Past the bound nothing more is matched: each true message left
        // counts as one dropped trigger.
        drop(1);
        return;
    }
    dispatcher_->for_each_match(message.address, [&](std::size_t position) {
        // Asked only once something matches, and at most once per datagram, because the caller
        // keeps both flags across its messages.
        if (!enabled_known) {
            enabled = enabled_();
            enabled_known = true;
        }
        if (!enabled)
            return false;
        // If a pattern matches 70 addresses with a budget of 64, 64 are offered, the next counts
        // as one drop and matching stops.
        if (budget <= 0) {
            drop(1);
            return false;
        }
        --budget;
        offer(position);
        return true;
    });
}

void OscServer::set_observing(bool on)
{
    // The round is raised before the flag is set, so a listener that sees observing on also sees
    // the new round and forgets the old names.
    if (on)
        observe_round_.fetch_add(1, std::memory_order_acq_rel);
    observing_.store(on, std::memory_order_release);
}

void OscServer::watch(const osc::Message &message)
{
    if (message.address == "/avatar/change") {
        // The queued flag is touched only while observing; otherwise a change nobody was told
        // about would block later reports.
        if (observing_.load(std::memory_order_acquire) && !avatar_change_queued_.exchange(true))
            watcher_(Watched::AvatarChanged, {});
        return;
    }
    if (message.args.size() != 1 || !std::holds_alternative<bool>(message.args.front()))
        return;
    const std::string_view prefix(PARAM_PREFIX);
    const std::string_view address(message.address);
    if (!address.starts_with(prefix))
        return;
    const std::string_view name = address.substr(prefix.size());
    if (!is_acceptable_param_name(name))
        return;
    // The first true Bool wins; the exchange makes sure only one is handed on.
    if (std::get<bool>(message.args.front()) && learning_.load(std::memory_order_acquire)
        && learning_.exchange(false, std::memory_order_acq_rel)) {
        // The learned name is not added to seen_, so a later message can still report it as Seen.
        watcher_(Watched::Learned, name);
        return;
    }
    if (!observing_.load(std::memory_order_acquire))
        return;
    // seen_ belongs to the listener thread, so set_observing() cannot clear it directly; the
    // changed round number makes this thread do it.
    if (const unsigned round = observe_round_.load(std::memory_order_acquire); round != seen_round_) {
        seen_.clear();
        seen_round_ = round;
    }
    if (seen_.size() >= MAX_SEEN_PARAMS || seen_.contains(std::string(name)))
        return;
    seen_.emplace(name);
    // The name is a view into the decoded message, so a watcher that keeps it past the call must
    // copy it.
    watcher_(Watched::Seen, name);
}

void OscServer::also_accept(const std::optional<QHostAddress> &host)
{
    const std::lock_guard lock(also_mutex_);
    if (host)
        also_ = from_qt(*host);
    else
        also_.reset();
}

void OscServer::datagram(const platform::SenderAddress &from, const uint8_t *data, std::size_t size)
{
    // The mutex is taken only for senders the policy refuses. A loopback extra host admits any
    // loopback sender, another one just itself.
    if (!policy_.accepts(from)) {
        const std::lock_guard lock(also_mutex_);
        if (!also_ || !(also_->is_loopback() ? from.is_loopback() : also_->same_host(from)))
            return;
    }
    // A bundle carries its addresses inside its elements, so it skips the early address filter and
    // is always decoded.
    const bool bundle = size >= sizeof BUNDLE_TAG && std::memcmp(data, BUNDLE_TAG, sizeof BUNDLE_TAG) == 0;
    if (!bundle) {
        // The common case, a stream of parameters nobody mapped: the address
        // decides before anything is decoded or allocated.
        const std::string_view address = message_address(data, size);
        if (address.empty() || (!dispatcher_->find(address) && !osc::has_pattern_chars(address) && !watching()))
            return;
    }
    // decode_packet() appends, so the previous datagram's messages must go first; clearing keeps
    // the vector's capacity for reuse.
    messages_.clear();
    if (!osc::decode_packet(data, size, messages_))
        return; // malformed: dropped without a word, so a flood cannot fill the log
    // One budget covers all messages of the datagram, so splitting triggers across a bundle does
    // not raise the limit.
    int budget = MAX_TRIGGERS_PER_DATAGRAM;
    bool enabled_known = false;
    bool enabled = false;
    for (const osc::Message &m : messages_)
        message(m, budget, enabled_known, enabled);
}

void OscServer::receive_failed(const std::string &why)
{
    log_error(QStringLiteral("OSC receive failed"), QString::fromStdString(why));
}

} // namespace tessarune
