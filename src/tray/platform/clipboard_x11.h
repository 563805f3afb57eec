#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <xcb/xcb.h>

#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace tessarune {

// Owns the X CLIPBOARD selection on a connection of its own and answers the
// programs that paste, all on the GUI thread: a copy costs one round trip to
// the X server and wakes no other thread. Qt's clipboard would do the same
// through its xcb event thread, waking it and the GUI thread per copy.
class X11ClipboardOwner : public QObject
{
    Q_OBJECT

public:
    // Connects to the display Qt uses; nullptr (and error) when it cannot.
    static X11ClipboardOwner *create(QObject *parent, QString *error);
    ~X11ClipboardOwner() override;

    // Takes the selection with text; false (and error) when the X server
    // did not make this the owner.
    bool set_text(const QString &text, QString *error);

    // At exit: gives the text to the desktop's clipboard manager, if there is
    // one, so it stays pasteable after the program has gone.
    void hand_off();

    // While a window of the program has the focus, Qt holds the clipboard:
    // a paste into the program reads it in process, where asking this
    // connection would wait for the GUI thread that is asking.
    void give_to_qt();

    bool usable() const;

private:
    struct Disconnect
    {
        void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
    };
    using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

    struct Atoms
    {
        xcb_atom_t clipboard = XCB_NONE;
        xcb_atom_t targets = XCB_NONE;
        xcb_atom_t multiple = XCB_NONE;
        xcb_atom_t timestamp = XCB_NONE;
        xcb_atom_t utf8_string = XCB_NONE;
        xcb_atom_t text = XCB_NONE;
        xcb_atom_t text_plain_utf8 = XCB_NONE;
        xcb_atom_t text_plain = XCB_NONE;
        xcb_atom_t incr = XCB_NONE;
        xcb_atom_t atom_pair = XCB_NONE;
        xcb_atom_t clipboard_manager = XCB_NONE;
        xcb_atom_t save_targets = XCB_NONE;
        xcb_atom_t stamp = XCB_NONE;
        xcb_atom_t save_reply = XCB_NONE;
        xcb_atom_t net_wm_name = XCB_NONE;
    };

    // A text too large for one request, sent in pieces as the requestor
    // deletes each one.
    struct Transfer
    {
        xcb_window_t requestor = XCB_NONE;
        xcb_atom_t property = XCB_NONE;
        xcb_atom_t type = XCB_NONE;
        QByteArray data;
        qsizetype offset = 0;
        qint64 last_step_ms = 0;
    };

    X11ClipboardOwner(QObject *parent, Connection connection, xcb_window_t window, const Atoms &atoms);

    void read_events();
    void handle(const xcb_generic_event_t *event);
    void answer(const xcb_selection_request_event_t &request);
    bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
    bool convert_multiple(xcb_window_t requestor, xcb_atom_t property);
    void continue_transfer(xcb_window_t window, xcb_atom_t property);
    void drop_stale_transfers();
    void watch_property_changes(xcb_window_t requestor, bool on);
    bool copy_through_qt(const QString &text);
    // The X client a window belongs to.
    uint32_t client_of(xcb_window_t window) const;
    // A program read the text whole (a piece-wise transfer counts when done).
    void note_reader(xcb_window_t requestor);
    // The clipboard manager read the text of this ownership and is not
    // reading it now.
    bool manager_has_text() const;

    static constexpr uint32_t NO_CLIENT = 0xffffffff;

    Connection connection_;
    xcb_window_t window_;
    Atoms atoms_;
    // The largest property one request carries; larger texts go in pieces.
    uint32_t max_chunk_bytes_;
    // Which window ids are Qt's (0: Qt's connection is unknown).
    uint32_t qt_id_base_ = 0;
    uint32_t qt_id_mask_ = 0;
    QSocketNotifier *notifier_ = nullptr;
    QTimer *transfer_timer_ = nullptr;

    QByteArray utf8_;
    QByteArray latin1_;
    bool latin1_fits_ = false;
    bool owned_ = false;
    // The sequence of the last take-over: a clear the server sent before it
    // is about an earlier ownership.
    unsigned int own_sequence_ = 0;
    xcb_timestamp_t owned_since_ = XCB_CURRENT_TIME;
    std::vector<Transfer> transfers_;
    bool handed_off_ = false;
    bool manager_answered_ = false;
    // The clients that read the text since the take-over (at most a few).
    std::vector<uint32_t> text_readers_;
    // During the hand-off: the manager's client and its last request.
    uint32_t manager_client_ = NO_CLIENT;
    qint64 manager_asked_ms_ = 0;
    bool broken_logged_ = false;
};

} // namespace tessarune
