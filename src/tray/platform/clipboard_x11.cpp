#include "tray/platform/clipboard_x11.h"

#include "base/log.h"

#include <QClipboard>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <xcb/xfixes.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace tessarune {
namespace {

template <typename T>
struct FreeReply
{
    void operator()(T *reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

using EventPtr = std::unique_ptr<xcb_generic_event_t, FreeReply<xcb_generic_event_t>>;

// A requestor that stops taking pieces (it quit) is forgotten after this.
constexpr int TRANSFER_TIMEOUT_MSECS = 5000;
// How long the exit waits for a clipboard manager to copy the text.
constexpr int HAND_OFF_TIMEOUT_MSECS = 3000;
// A manager that read the text while the program owned it and then asks
// nothing more for this long has what it keeps: some (xfce4-clipman) copy
// every new clipboard as it appears, take the clipboard when its owner goes,
// and never answer the save request.
constexpr int MANAGER_QUIET_MSECS = 250;
// The programs remembered as having read the text of one ownership.
constexpr std::size_t MAX_TEXT_READERS = 16;
// Room for the request's own header in the largest request the server takes.
constexpr uint32_t REQUEST_HEADER_BYTES = 64;
// Pieces of a large text stay small enough not to stall the requestor.
constexpr uint32_t MAX_PIECE_BYTES = 1 << 20;

// A sequence number in an event is the low 16 bits of the last request the
// server had processed for this connection when it made the event.
bool not_before(uint16_t event_sequence, unsigned int request_sequence)
{
    return static_cast<uint16_t>(event_sequence - static_cast<uint16_t>(request_sequence)) < 0x8000;
}

// WORKAROUND: Qt's xcb clipboard asks the X server for an event at every
// change of CLIPBOARD's owner, so each copy of ours would wake Qt's event
// thread, and through it the GUI thread, for nothing: the program never reads
// the clipboard through Qt. Qt's window for that is the one named
// "Qt Selection Owner for …" among the windows of Qt's own connection; on
// Qt's connection, its interest in CLIPBOARD is ended. If Qt names it
// otherwise one day, nothing changes but the extra wake-ups.
void quiet_qt_clipboard_watch(xcb_connection_t *c, xcb_window_t root, xcb_atom_t clipboard, xcb_atom_t name_atom)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *qt = x11 ? x11->connection() : nullptr;
    if (!qt)
        return;
    const xcb_setup_t *qt_setup = xcb_get_setup(qt);
    const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree)
        return;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    std::vector<std::pair<xcb_window_t, xcb_get_property_cookie_t>> candidates;
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if ((children[i] & ~qt_setup->resource_id_mask) == qt_setup->resource_id_base)
            candidates.emplace_back(children[i],
                                    xcb_get_property(c, 0, children[i], name_atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64));
    }
    static constexpr char OWNER_NAME[] = "Qt Selection Owner for ";
    for (const auto &[window, cookie] : candidates) {
        const Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(c, cookie, nullptr));
        const int length = name ? xcb_get_property_value_length(name.get()) : 0;
        if (length >= static_cast<int>(sizeof OWNER_NAME - 1)
            && std::memcmp(xcb_get_property_value(name.get()), OWNER_NAME, sizeof OWNER_NAME - 1) == 0) {
            xcb_xfixes_select_selection_input(qt, window, clipboard, 0);
            xcb_flush(qt);
        }
    }
}

} // namespace

X11ClipboardOwner *X11ClipboardOwner::create(QObject *parent, QString *error)
{
    int screen_number = 0;
    Connection connection(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(connection.get())) {
        if (error)
            *error = QStringLiteral("cannot connect to the X server");
        return nullptr;
    }
    xcb_connection_t *c = connection.get();
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (!screens.data) {
        if (error)
            *error = QStringLiteral("the X server reports no screen");
        return nullptr;
    }

    const xcb_window_t window = xcb_generate_id(c);
    // Property changes on our own window carry the server's time of a take-over.
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screens.data->root_visual, XCB_CW_EVENT_MASK, &events);

    Atoms atoms;
    const std::array<std::pair<const char *, xcb_atom_t *>, 15> names = {{
        {"CLIPBOARD", &atoms.clipboard},
        {"TARGETS", &atoms.targets},
        {"MULTIPLE", &atoms.multiple},
        {"TIMESTAMP", &atoms.timestamp},
        {"UTF8_STRING", &atoms.utf8_string},
        {"TEXT", &atoms.text},
        {"text/plain;charset=utf-8", &atoms.text_plain_utf8},
        {"text/plain", &atoms.text_plain},
        {"INCR", &atoms.incr},
        {"ATOM_PAIR", &atoms.atom_pair},
        {"CLIPBOARD_MANAGER", &atoms.clipboard_manager},
        {"SAVE_TARGETS", &atoms.save_targets},
        {"TESSARUNE_STAMP", &atoms.stamp},
        {"TESSARUNE_SAVE", &atoms.save_reply},
        {"_NET_WM_NAME", &atoms.net_wm_name},
    }};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i)
        cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(names[i].first)), names[i].first);
    bool interned = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
        if (reply)
            *names[i].second = reply->atom;
        else
            interned = false;
    }
    if (!interned) {
        if (error)
            *error = QStringLiteral("the X server refused the clipboard's atom names");
        return nullptr;
    }
    quiet_qt_clipboard_watch(c, screens.data->root, atoms.clipboard, atoms.net_wm_name);
    return new X11ClipboardOwner(parent, std::move(connection), window, atoms);
}

X11ClipboardOwner::X11ClipboardOwner(QObject *parent, Connection connection, xcb_window_t window, const Atoms &atoms)
    : QObject(parent)
    , connection_(std::move(connection))
    , window_(window)
    , atoms_(atoms)
{
    const uint32_t max_request = xcb_get_maximum_request_length(connection_.get()) * 4;
    max_chunk_bytes_ = std::min(max_request - REQUEST_HEADER_BYTES, MAX_PIECE_BYTES);
    // The windows Qt makes carry ids from its connection's range.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (xcb_connection_t *qt = x11 ? x11->connection() : nullptr) {
        qt_id_base_ = xcb_get_setup(qt)->resource_id_base;
        qt_id_mask_ = xcb_get_setup(qt)->resource_id_mask;
    }

    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(connection_.get()), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &X11ClipboardOwner::read_events);
    transfer_timer_ = new QTimer(this);
    transfer_timer_->setInterval(TRANSFER_TIMEOUT_MSECS);
    connect(transfer_timer_, &QTimer::timeout, this, &X11ClipboardOwner::drop_stale_transfers);
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &X11ClipboardOwner::hand_off);
    if (qGuiApp)
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *window) {
            if (window)
                give_to_qt();
        });
    xcb_flush(connection_.get());
}

X11ClipboardOwner::~X11ClipboardOwner()
{
    hand_off();
    if (usable()) {
        xcb_destroy_window(connection_.get(), window_);
        xcb_flush(connection_.get());
    }
}

bool X11ClipboardOwner::usable() const
{
    return xcb_connection_has_error(connection_.get()) == 0;
}

bool X11ClipboardOwner::set_text(const QString &text, QString *error)
{
    if (!usable()) {
        if (error)
            *error = QStringLiteral("the connection to the X server is broken");
        return false;
    }
    // Through Qt even when its take-over turns out late: Qt keeps the text it
    // was given and serves a paste into the program from that.
    if (QGuiApplication::focusWindow() && copy_through_qt(text)) {
        owned_ = false;
        utf8_.clear();
        latin1_.clear();
        return true;
    }
    xcb_connection_t *c = connection_.get();
    utf8_ = text.toUtf8();
    // STRING is Latin-1: offered only when every character has a Latin-1 code.
    latin1_fits_ = std::all_of(text.cbegin(), text.cend(), [](QChar ch) { return ch.unicode() <= 0xff; });
    latin1_ = latin1_fits_ ? text.toLatin1() : QByteArray();

    // An empty append changes nothing, but the server answers it with a
    // PropertyNotify whose time is the time of the take-over below, without a
    // round trip of its own.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window_, atoms_.stamp, XCB_ATOM_INTEGER, 32, 0, nullptr);
    own_sequence_ = xcb_set_selection_owner(c, window_, atoms_.clipboard, XCB_CURRENT_TIME).sequence;
    const Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_.clipboard), nullptr));
    owned_ = owner && owner->owner == window_;
    text_readers_.clear();
    // The reply may have brought events with it, which the socket will not announce again.
    read_events();
    if (!owned_) {
        if (error)
            *error = usable() ? QStringLiteral("another program took the clipboard at once")
                              : QStringLiteral("the connection to the X server broke");
        return false;
    }
    handed_off_ = false;
    return true;
}

void X11ClipboardOwner::read_events()
{
    xcb_connection_t *c = connection_.get();
    while (EventPtr event{xcb_poll_for_event(c)})
        handle(event.get());
    if (!usable()) {
        notifier_->setEnabled(false);
        owned_ = false;
        if (!broken_logged_) {
            broken_logged_ = true;
            log_error(QStringLiteral("X clipboard connection lost"),
                      QStringLiteral("copies go through Qt from now on"));
        }
        return;
    }
    xcb_flush(c);
}

void X11ClipboardOwner::handle(const xcb_generic_event_t *event)
{
    switch (event->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST: answer(*reinterpret_cast<const xcb_selection_request_event_t *>(event)); break;
    case XCB_SELECTION_CLEAR: {
        const auto &clear = *reinterpret_cast<const xcb_selection_clear_event_t *>(event);
        if (clear.selection == atoms_.clipboard && not_before(clear.sequence, own_sequence_)) {
            owned_ = false;
            utf8_.clear();
            latin1_.clear();
        }
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto &change = *reinterpret_cast<const xcb_property_notify_event_t *>(event);
        if (change.window == window_ && change.atom == atoms_.stamp)
            owned_since_ = change.time;
        else if (change.state == XCB_PROPERTY_DELETE)
            continue_transfer(change.window, change.atom);
        break;
    }
    case XCB_SELECTION_NOTIFY: {
        const auto &notify = *reinterpret_cast<const xcb_selection_notify_event_t *>(event);
        if (notify.requestor == window_ && notify.selection == atoms_.clipboard_manager)
            manager_answered_ = true;
        break;
    }
    default:
        // Errors (a requestor's window gone) and anything else need no answer.
        break;
    }
}

void X11ClipboardOwner::answer(const xcb_selection_request_event_t &request)
{
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = XCB_NONE;
    // Requestors from before ICCCM 2 name no property: the target is the property.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    if (owned_ && request.selection == atoms_.clipboard && request.owner == window_) {
        if (request.target == atoms_.multiple) {
            if (request.property != XCB_NONE && convert_multiple(request.requestor, request.property))
                notify.property = request.property;
        } else if (convert(request.requestor, request.target, property)) {
            notify.property = property;
        }
        if (client_of(request.requestor) == manager_client_)
            manager_asked_ms_ = QDateTime::currentMSecsSinceEpoch();
    }
    // The server always reads 32 bytes of event.
    std::array<char, 32> bytes{};
    static_assert(sizeof notify <= bytes.size());
    std::memcpy(bytes.data(), &notify, sizeof notify);
    xcb_send_event(connection_.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, bytes.data());
    xcb_flush(connection_.get());
}

bool X11ClipboardOwner::convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property)
{
    xcb_connection_t *c = connection_.get();
    if (target == atoms_.targets) {
        std::vector<xcb_atom_t> offered = {atoms_.targets,     atoms_.timestamp,       atoms_.multiple,
                                           atoms_.utf8_string, atoms_.text_plain_utf8, atoms_.text,
                                           atoms_.text_plain};
        if (latin1_fits_)
            offered.push_back(XCB_ATOM_STRING);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<uint32_t>(offered.size()), offered.data());
        return true;
    }
    if (target == atoms_.timestamp) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &owned_since_);
        return true;
    }
    const QByteArray *data = nullptr;
    xcb_atom_t type = target;
    if (target == atoms_.utf8_string || target == atoms_.text_plain_utf8 || target == atoms_.text_plain) {
        // Plain text has been UTF-8 here all along, as Qt's clipboard gave it.
        data = &utf8_;
    } else if (target == atoms_.text) {
        // TEXT lets the owner choose the encoding; the property's type names it.
        data = &utf8_;
        type = atoms_.utf8_string;
    } else if (target == XCB_ATOM_STRING && latin1_fits_) {
        data = &latin1_;
    } else {
        return false;
    }

    if (static_cast<uint32_t>(data->size()) <= max_chunk_bytes_) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8, static_cast<uint32_t>(data->size()),
                            data->constData());
        note_reader(requestor);
        return true;
    }
    // Too large for one request: announce the size, then one piece each time
    // the requestor deletes the property.
    watch_property_changes(requestor, true);
    const uint32_t size = static_cast<uint32_t>(data->size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    transfers_.erase(
        std::remove_if(transfers_.begin(), transfers_.end(),
                       [&](const Transfer &t) { return t.requestor == requestor && t.property == property; }),
        transfers_.end());
    transfers_.push_back({requestor, property, type, *data, 0, QDateTime::currentMSecsSinceEpoch()});
    if (!transfer_timer_->isActive())
        transfer_timer_->start();
    return true;
}

bool X11ClipboardOwner::convert_multiple(xcb_window_t requestor, xcb_atom_t property)
{
    xcb_connection_t *c = connection_.get();
    const Reply<xcb_get_property_reply_t> pairs(
        xcb_get_property_reply(c, xcb_get_property(c, 0, requestor, property, atoms_.atom_pair, 0, 1 << 16), nullptr));
    if (!pairs || pairs->format != 32 || pairs->type != atoms_.atom_pair)
        return false;
    const int count = xcb_get_property_value_length(pairs.get()) / 4;
    const auto *values = static_cast<const xcb_atom_t *>(xcb_get_property_value(pairs.get()));
    std::vector<xcb_atom_t> answered(values, values + count);
    // Each refused pair gets None for its property, as the requestor expects.
    for (int i = 0; i + 1 < count; i += 2) {
        if (answered[i] == atoms_.multiple || !convert(requestor, answered[i], answered[i + 1]))
            answered[i + 1] = XCB_NONE;
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.atom_pair, 32,
                        static_cast<uint32_t>(answered.size()), answered.data());
    return true;
}

void X11ClipboardOwner::continue_transfer(xcb_window_t window, xcb_atom_t property)
{
    const auto it = std::find_if(transfers_.begin(), transfers_.end(),
                                 [&](const Transfer &t) { return t.requestor == window && t.property == property; });
    if (it == transfers_.end())
        return;
    const qsizetype piece = std::min<qsizetype>(it->data.size() - it->offset, max_chunk_bytes_);
    xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, window, property, it->type, 8,
                        static_cast<uint32_t>(piece), it->data.constData() + it->offset);
    it->last_step_ms = QDateTime::currentMSecsSinceEpoch();
    if (piece > 0) {
        it->offset += piece;
        return;
    }
    // The empty piece just written ends the transfer.
    const Transfer done = *it;
    transfers_.erase(it);
    note_reader(done.requestor);
    watch_property_changes(window, false);
}

void X11ClipboardOwner::drop_stale_transfers()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::vector<xcb_window_t> left;
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (now - it->last_step_ms >= TRANSFER_TIMEOUT_MSECS) {
            left.push_back(it->requestor);
            it = transfers_.erase(it);
        } else {
            ++it;
        }
    }
    for (const xcb_window_t window : left)
        watch_property_changes(window, false);
    if (transfers_.empty())
        transfer_timer_->stop();
    xcb_flush(connection_.get());
}

void X11ClipboardOwner::watch_property_changes(xcb_window_t requestor, bool on)
{
    // This changes only what this connection hears of the window.
    if (!on && std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer &t) {
            return t.requestor == requestor;
        }))
        return;
    const uint32_t events = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection_.get(), requestor, XCB_CW_EVENT_MASK, &events);
}

void X11ClipboardOwner::hand_off()
{
    if (handed_off_)
        return;
    handed_off_ = true;
    if (!owned_ || !usable())
        return;
    xcb_connection_t *c = connection_.get();
    const Reply<xcb_get_selection_owner_reply_t> manager(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_.clipboard_manager), nullptr));
    if (!manager || manager->owner == XCB_NONE)
        return; // no manager: the text goes with the program, as with any X owner
    // No list of targets in the property: the manager keeps every target.
    xcb_delete_property(c, window_, atoms_.save_reply);
    manager_answered_ = false;
    manager_client_ = client_of(manager->owner);
    manager_asked_ms_ = QDateTime::currentMSecsSinceEpoch();
    xcb_convert_selection(c, window_, atoms_.clipboard_manager, atoms_.save_targets, atoms_.save_reply, owned_since_);
    xcb_flush(c);
    // The manager asks for the text now; serve it until it says it is done,
    // or, when it read the text before and has gone quiet, until it has
    // shown it keeps the text its own way.
    const QDeadlineTimer deadline(HAND_OFF_TIMEOUT_MSECS);
    read_events();
    while (!manager_answered_ && usable()) {
        const bool has_text = manager_has_text();
        const qint64 quiet_left = manager_asked_ms_ + MANAGER_QUIET_MSECS - QDateTime::currentMSecsSinceEpoch();
        if (has_text && quiet_left <= 0)
            break;
        int left = static_cast<int>(deadline.remainingTime());
        if (has_text)
            left = std::min(left, static_cast<int>(quiet_left));
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        if (left <= 0 || ::poll(&fd, 1, left) == 0) {
            if (manager_has_text())
                continue; // the quiet time is over: checked above
            log_warning(QStringLiteral("Clipboard manager did not take the clipboard in time"),
                        QStringLiteral("the text may not stay on the clipboard after exit"));
            break;
        }
        read_events();
    }
    manager_client_ = NO_CLIENT;
}

uint32_t X11ClipboardOwner::client_of(xcb_window_t window) const
{
    // The server gives every client the same mask and a base of its own.
    return window & ~xcb_get_setup(connection_.get())->resource_id_mask;
}

void X11ClipboardOwner::note_reader(xcb_window_t requestor)
{
    const uint32_t client = client_of(requestor);
    if (std::find(text_readers_.cbegin(), text_readers_.cend(), client) != text_readers_.cend())
        return;
    if (text_readers_.size() >= MAX_TEXT_READERS)
        text_readers_.erase(text_readers_.begin());
    text_readers_.push_back(client);
}

bool X11ClipboardOwner::manager_has_text() const
{
    const bool read = std::find(text_readers_.cbegin(), text_readers_.cend(), manager_client_) != text_readers_.cend();
    const bool reading = std::any_of(transfers_.cbegin(), transfers_.cend(),
                                     [this](const Transfer &t) { return client_of(t.requestor) == manager_client_; });
    return read && !reading;
}

void X11ClipboardOwner::give_to_qt()
{
    read_events();
    if (!owned_)
        return;
    if (!copy_through_qt(QString::fromUtf8(utf8_))) {
        log_warning(QStringLiteral("Clipboard kept on the program's own X connection"),
                    QStringLiteral("Qt could not take it over; a paste into the program may wait"));
        return;
    }
    owned_ = false;
    utf8_.clear();
    latin1_.clear();
}

bool X11ClipboardOwner::copy_through_qt(const QString &text)
{
    if (qt_id_mask_ == 0)
        return false;
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    // Qt takes it with the time of its last event (the click or key press
    // that focused the window); only the server knows whether that was
    // late. Qt's request has been answered when setText returns.
    xcb_connection_t *c = connection_.get();
    const Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_.clipboard), nullptr));
    read_events();
    return owner && owner->owner != XCB_NONE && (owner->owner & ~qt_id_mask_) == qt_id_base_;
}

} // namespace tessarune
