#include "tray/platform/clipboard_wayland.h"

#include "base/log.h"
#include "tray/platform/data_control_wayland.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace tessarune {
namespace {

// How long a request to the compositor may take before it counts as not
// answered; it is a local process, and the GUI thread waits for it.
constexpr int ROUNDTRIP_TIMEOUT_MSECS = 1000;
// A reader that stops draining its pipe (it hung or quit) is dropped after this.
constexpr int TRANSFER_TIMEOUT_MSECS = 5000;
// Pastes served at once; a new one beyond it ends the oldest.
constexpr std::size_t MAX_TRANSFERS = 16;
// Bytes written per wake-up of a pipe, so one large paste does not hold the
// GUI thread (a pipe takes 64 KiB at a time anyway).
constexpr qsizetype MAX_WRITE_BYTES = 1 << 16;

// The names a pasting program asks for plain text by: the MIME types of
// Wayland programs and the X targets that XWayland passes through.
constexpr std::array<const char *, 4> UTF8_TYPES = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT"};
// X's Latin-1 text, offered only when the text has no other characters.
constexpr const char *LATIN1_TYPE = "STRING";

// A pipe whose reader is gone raises SIGPIPE, which would end the program:
// the write is made with the signal blocked on this thread, and the one it
// raised is taken back before the mask is restored.
ssize_t write_without_sigpipe(int fd, const char *data, std::size_t size)
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ssize_t written = 0;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    const int saved = errno;
    if (written < 0 && saved == EPIPE && !already_pending) {
        const timespec now{};
        while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return written;
}

void on_sync_done(void *data, wl_callback *callback, uint32_t)
{
    *static_cast<bool *>(data) = true;
    wl_callback_destroy(callback);
}

const wl_callback_listener SYNC_LISTENER = {on_sync_done};

} // namespace

void WaylandClipboardOwner::Disconnect::operator()(wl_display *display) const
{
    wl_display_disconnect(display);
}

WaylandClipboardOwner *WaylandClipboardOwner::create(QObject *parent, wl_display *display, Found *found, QString *error)
{
    auto *owner = new WaylandClipboardOwner(parent, display);
    if (owner->discover(found, error))
        return owner;
    delete owner;
    return nullptr;
}

WaylandClipboardOwner::WaylandClipboardOwner(QObject *parent, wl_display *display) : QObject(parent), display_(display)
{
    const int fd = wl_display_get_fd(display);
    read_notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(read_notifier_, &QSocketNotifier::activated, this, &WaylandClipboardOwner::read_events);
    // Only while the socket is full does a request wait for room.
    write_notifier_ = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    write_notifier_->setEnabled(false);
    connect(write_notifier_, &QSocketNotifier::activated, this, &WaylandClipboardOwner::flush);
    transfer_timer_ = new QTimer(this);
    transfer_timer_->setInterval(TRANSFER_TIMEOUT_MSECS);
    connect(transfer_timer_, &QTimer::timeout, this, &WaylandClipboardOwner::drop_stale_transfers);
}

WaylandClipboardOwner::~WaylandClipboardOwner()
{
    while (!transfers_.empty())
        end_transfer(transfers_.begin());
    read_notifier_->setEnabled(false);
    write_notifier_->setEnabled(false);
    // What the compositor holds for this client ends with the connection;
    // the proxies are this side's memory.
    if (source_)
        wl_proxy_destroy(source_);
    for (Seat &seat : seats_) {
        std::vector<wl_proxy *> proxies = {seat.new_offer, seat.selection_offer, seat.primary_offer, seat.device,
                                           seat.seat};
        std::sort(proxies.begin(), proxies.end());
        proxies.erase(std::unique(proxies.begin(), proxies.end()), proxies.end());
        for (wl_proxy *proxy : proxies) {
            if (proxy)
                wl_proxy_destroy(proxy);
        }
    }
    if (manager_)
        wl_proxy_destroy(manager_);
    if (registry_)
        wl_registry_destroy(registry_);
}

bool WaylandClipboardOwner::discover(Found *found, QString *error)
{
    static const wl_registry_listener registry_listener = {on_global, on_global_remove};
    registry_ = wl_display_get_registry(display_.get());
    wl_registry_add_listener(registry_, &registry_listener, this);
    // The first answer lists every global; the seats are bound as they come.
    if (!roundtrip(ROUNDTRIP_TIMEOUT_MSECS)) {
        *found = Found::Broken;
        if (error)
            *error = usable() ? QStringLiteral("the Wayland compositor did not answer in time")
                              : QStringLiteral("the connection to the Wayland compositor broke");
        return false;
    }
    const uint32_t name = ext_name_ != 0 ? ext_name_ : wlr_name_;
    if (name == 0) {
        *found = Found::NoDataControl;
        if (error)
            *error = QStringLiteral("the Wayland compositor offers no data-control protocol");
        return false;
    }
    protocol_ = ext_name_ != 0 ? &wayland::ext_data_control() : &wayland::wlr_data_control();
    manager_name_ = name;
    manager_ = static_cast<wl_proxy *>(wl_registry_bind(registry_, name, protocol_->manager, 1));
    for (Seat &seat : seats_)
        bind_device(seat);
    flush();
    *found = Found::DataControl;
    return true;
}

bool WaylandClipboardOwner::usable() const
{
    return wl_display_get_error(display_.get()) == 0;
}

const char *WaylandClipboardOwner::protocol_name() const
{
    return protocol_ ? protocol_->global : "";
}

bool WaylandClipboardOwner::roundtrip(int timeout_msecs)
{
    wl_display *display = display_.get();
    bool done = false;
    wl_callback *callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &SYNC_LISTENER, &done);
    const QDeadlineTimer deadline(timeout_msecs);
    while (!done && usable()) {
        if (wl_display_dispatch_pending(display) < 0 || done)
            break;
        if (wl_display_prepare_read(display) != 0)
            continue;
        const bool full = wl_display_flush(display) < 0 && errno == EAGAIN;
        pollfd fd{wl_display_get_fd(display), static_cast<short>(POLLIN | (full ? POLLOUT : 0)), 0};
        const int left = static_cast<int>(deadline.remainingTime());
        const int ready = left > 0 ? ::poll(&fd, 1, left) : 0;
        if (ready <= 0 || (fd.revents & POLLIN) == 0) {
            wl_display_cancel_read(display);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            continue;
        }
        if (wl_display_read_events(display) < 0)
            break;
    }
    if (!done)
        wl_callback_destroy(callback); // its answer, if it comes, goes nowhere
    check_connection();
    return done;
}

void WaylandClipboardOwner::read_events()
{
    wl_display *display = display_.get();
    if (wl_display_prepare_read(display) == 0)
        wl_display_read_events(display); // never waits: the socket is read with MSG_DONTWAIT
    wl_display_dispatch_pending(display);
    flush();
}

void WaylandClipboardOwner::flush()
{
    const bool full = wl_display_flush(display_.get()) < 0 && errno == EAGAIN;
    write_notifier_->setEnabled(full && usable());
    check_connection();
}

void WaylandClipboardOwner::check_connection()
{
    if (usable())
        return;
    read_notifier_->setEnabled(false);
    write_notifier_->setEnabled(false);
    // Nothing more goes to the compositor: the proxy is only this side's memory.
    if (source_)
        wl_proxy_destroy(source_);
    source_ = nullptr;
    if (!broken_logged_) {
        broken_logged_ = true;
        log_error(QStringLiteral("Wayland clipboard connection lost"),
                  QStringLiteral("Wayland programs no longer get the copies unless XWayland passes them on"));
    }
}

bool WaylandClipboardOwner::set_text(const QString &text, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!usable())
        return fail(QStringLiteral("the connection to the Wayland compositor is broken"));
    if (!manager_)
        return fail(QStringLiteral("the Wayland compositor withdrew its data-control protocol"));
    if (std::none_of(seats_.cbegin(), seats_.cend(), [](const Seat &seat) { return seat.device != nullptr; }))
        return fail(QStringLiteral("the Wayland compositor has no seat"));

    utf8_ = text.toUtf8();
    latin1_fits_ = std::all_of(text.cbegin(), text.cend(), [](QChar ch) { return ch.unicode() <= 0xff; });
    latin1_ = latin1_fits_ ? text.toLatin1() : QByteArray();

    static const wayland::SourceListener source_listener = {on_send, on_cancelled};
    wl_proxy *source = wayland::create_data_source(*protocol_, manager_);
    wl_proxy_add_listener(
        source, reinterpret_cast<void (**)(void)>(const_cast<wayland::SourceListener *>(&source_listener)), this);
    for (const char *type : UTF8_TYPES)
        wayland::offer(source, type);
    if (latin1_fits_)
        wayland::offer(source, LATIN1_TYPE);
    for (const Seat &seat : seats_) {
        if (seat.device)
            wayland::set_selection(seat.device, source);
    }
    // The earlier source is replaced; a paste of it already begun keeps its
    // own copy of the text.
    if (source_)
        wayland::destroy_object(source_);
    source_ = source;

    // A refusal comes back as a protocol error or as the source cancelled at once.
    if (!roundtrip(ROUNDTRIP_TIMEOUT_MSECS)) {
        return fail(usable() ? QStringLiteral("the Wayland compositor did not answer in time")
                             : QStringLiteral("the connection to the Wayland compositor broke"));
    }
    if (source_ != source)
        return fail(QStringLiteral("another program took the Wayland clipboard at once"));
    return true;
}

void WaylandClipboardOwner::on_global(void *data, wl_registry *, uint32_t name, const char *interface, uint32_t version)
{
    auto *self = static_cast<WaylandClipboardOwner *>(data);
    if (std::strcmp(interface, wayland::ext_data_control().global) == 0)
        self->ext_name_ = name;
    else if (std::strcmp(interface, wayland::wlr_data_control().global) == 0)
        self->wlr_name_ = name;
    else if (std::strcmp(interface, wl_seat_interface.name) == 0)
        self->add_seat(name, version);
}

void WaylandClipboardOwner::on_global_remove(void *data, wl_registry *, uint32_t name)
{
    static_cast<WaylandClipboardOwner *>(data)->remove_global(name);
}

void WaylandClipboardOwner::add_seat(uint32_t name, uint32_t)
{
    Seat seat;
    seat.name = name;
    seat.seat = static_cast<wl_proxy *>(wl_registry_bind(registry_, name, &wl_seat_interface, 1));
    seats_.push_back(seat);
    if (manager_)
        bind_device(seats_.back());
}

void WaylandClipboardOwner::remove_global(uint32_t name)
{
    if (name == manager_name_ && manager_) {
        for (Seat &seat : seats_)
            drop_device(seat);
        wayland::destroy_manager(manager_);
        manager_ = nullptr;
        if (source_)
            wayland::destroy_object(source_);
        source_ = nullptr;
        return;
    }
    const auto it = std::find_if(seats_.begin(), seats_.end(), [name](const Seat &seat) { return seat.name == name; });
    if (it == seats_.end())
        return;
    drop_device(*it);
    wl_proxy_destroy(it->seat);
    seats_.erase(it);
}

void WaylandClipboardOwner::bind_device(Seat &seat)
{
    static const wayland::DeviceListener device_listener = {on_data_offer, on_selection, on_finished,
                                                            on_primary_selection};
    seat.device = wayland::get_data_device(*protocol_, manager_, seat.seat);
    wl_proxy_add_listener(
        seat.device, reinterpret_cast<void (**)(void)>(const_cast<wayland::DeviceListener *>(&device_listener)), this);
}

void WaylandClipboardOwner::drop_device(Seat &seat)
{
    for (wl_proxy **offer : {&seat.new_offer, &seat.selection_offer, &seat.primary_offer}) {
        wl_proxy *const gone = *offer;
        if (!gone)
            continue;
        wayland::destroy_object(gone);
        for (wl_proxy **same : {&seat.new_offer, &seat.selection_offer, &seat.primary_offer}) {
            if (*same == gone)
                *same = nullptr;
        }
    }
    if (seat.device)
        wayland::destroy_object(seat.device);
    seat.device = nullptr;
}

void WaylandClipboardOwner::on_data_offer(void *data, wl_proxy *device, wl_proxy *offer)
{
    // Named by the selection event that follows; nothing is read from it.
    auto *self = static_cast<WaylandClipboardOwner *>(data);
    for (Seat &seat : self->seats_) {
        if (seat.device == device)
            seat.new_offer = offer;
    }
}

namespace {

// The offer a selection event names becomes the one kept for that selection
// of the seat; the one kept before goes unless the other selection holds it.
void keep_offer(wl_proxy *offer, wl_proxy *&new_offer, wl_proxy *&kept, const wl_proxy *other)
{
    if (new_offer == offer)
        new_offer = nullptr;
    if (kept == offer)
        return;
    if (kept && kept != other)
        wayland::destroy_object(kept);
    kept = offer;
}

} // namespace

void WaylandClipboardOwner::on_selection(void *data, wl_proxy *device, wl_proxy *offer)
{
    auto *self = static_cast<WaylandClipboardOwner *>(data);
    for (Seat &seat : self->seats_) {
        if (seat.device == device)
            keep_offer(offer, seat.new_offer, seat.selection_offer, seat.primary_offer);
    }
}

void WaylandClipboardOwner::on_primary_selection(void *data, wl_proxy *device, wl_proxy *offer)
{
    auto *self = static_cast<WaylandClipboardOwner *>(data);
    for (Seat &seat : self->seats_) {
        if (seat.device == device)
            keep_offer(offer, seat.new_offer, seat.primary_offer, seat.selection_offer);
    }
}

void WaylandClipboardOwner::on_finished(void *data, wl_proxy *device)
{
    auto *self = static_cast<WaylandClipboardOwner *>(data);
    for (Seat &seat : self->seats_) {
        if (seat.device == device)
            self->drop_device(seat);
    }
}

void WaylandClipboardOwner::on_send(void *data, wl_proxy *source, const char *mime_type, int32_t fd)
{
    auto *self = static_cast<WaylandClipboardOwner *>(data);
    if (source != self->source_) {
        ::close(fd);
        return;
    }
    self->serve(mime_type, fd);
}

void WaylandClipboardOwner::on_cancelled(void *data, wl_proxy *source)
{
    auto *self = static_cast<WaylandClipboardOwner *>(data);
    // Another program set the selection: this source will not be asked again.
    if (source == self->source_) {
        self->source_ = nullptr;
        self->utf8_.clear();
        self->latin1_.clear();
    }
    wayland::destroy_object(source);
}

void WaylandClipboardOwner::serve(const char *mime_type, int fd)
{
    const QByteArray *data = nullptr;
    if (std::any_of(UTF8_TYPES.cbegin(), UTF8_TYPES.cend(),
                    [&](const char *type) { return std::strcmp(type, mime_type) == 0; }))
        data = &utf8_;
    else if (latin1_fits_ && std::strcmp(mime_type, LATIN1_TYPE) == 0)
        data = &latin1_;
    if (!data || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(fd); // an empty answer: nothing is offered under that name
        return;
    }
    if (transfers_.size() >= MAX_TRANSFERS)
        end_transfer(std::min_element(transfers_.begin(), transfers_.end(), [](const Transfer &a, const Transfer &b) {
            return a.last_step_ms < b.last_step_ms;
        }));
    Transfer transfer;
    transfer.fd = fd;
    transfer.data = *data;
    transfer.last_step_ms = QDateTime::currentMSecsSinceEpoch();
    transfer.notifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(transfer.notifier, &QSocketNotifier::activated, this, [this, fd] { continue_transfer(fd); });
    transfers_.push_back(transfer);
    if (!transfer_timer_->isActive())
        transfer_timer_->start();
    // Most texts fit the pipe at once; the rest goes as the reader drains it.
    continue_transfer(fd);
}

void WaylandClipboardOwner::continue_transfer(int fd)
{
    const auto it = std::find_if(transfers_.begin(), transfers_.end(), [fd](const Transfer &t) { return t.fd == fd; });
    if (it == transfers_.end())
        return;
    qsizetype budget = MAX_WRITE_BYTES;
    while (it->offset < it->data.size() && budget > 0) {
        const qsizetype piece = std::min(it->data.size() - it->offset, budget);
        const ssize_t written =
            write_without_sigpipe(fd, it->data.constData() + it->offset, static_cast<std::size_t>(piece));
        if (written < 0) {
            if (errno == EAGAIN)
                break;        // the pipe is full: the notifier says when it drains
            end_transfer(it); // the reader closed its end or the pipe failed
            return;
        }
        it->offset += written;
        budget -= written;
        it->last_step_ms = QDateTime::currentMSecsSinceEpoch();
    }
    if (it->offset >= it->data.size())
        end_transfer(it); // the reader sees the end of the text when the pipe closes
}

void WaylandClipboardOwner::end_transfer(std::vector<Transfer>::iterator it)
{
    // Deleted later: this may run inside the notifier's own signal.
    it->notifier->setEnabled(false);
    it->notifier->deleteLater();
    ::close(it->fd);
    transfers_.erase(it);
    if (transfers_.empty())
        transfer_timer_->stop();
}

void WaylandClipboardOwner::drop_stale_transfers()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (now - it->last_step_ms >= TRANSFER_TIMEOUT_MSECS) {
            const auto offset = it - transfers_.begin();
            end_transfer(it);
            it = transfers_.begin() + offset;
        } else {
            ++it;
        }
    }
}

} // namespace tessarune
