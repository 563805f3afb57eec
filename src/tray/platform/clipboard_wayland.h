#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

struct wl_display;
struct wl_proxy;
struct wl_registry;
class QSocketNotifier;
class QTimer;

namespace tessarune {

namespace wayland {
struct DataControlProtocol;
}

// Sets the Wayland clipboard through a data-control protocol on a connection
// of its own, whatever window has the focus, and serves the programs that
// paste, all on the GUI thread: each paste is a pipe that gets the text by
// non-blocking writes as it drains. Without data-control a compositor takes a
// selection only from the client that has the keyboard focus, which a tray
// program never has.
class WaylandClipboardOwner : public QObject
{
    Q_OBJECT

public:
    // What a connection to the compositor found.
    enum class Found { DataControl, NoDataControl, Broken };

    // Takes over a connected display (closing it when it returns nullptr).
    // nullptr with Found::NoDataControl when the compositor offers neither
    // data-control protocol, Found::Broken (and error) when it did not answer.
    static WaylandClipboardOwner *create(QObject *parent, wl_display *display, Found *found, QString *error);
    ~WaylandClipboardOwner() override;

    // Makes text the selection of every seat; false (and error) when the
    // compositor did not take it.
    bool set_text(const QString &text, QString *error);

    // Whether the text last set is still the selection (no other program has
    // set one since).
    bool owns() const { return source_ != nullptr; }
    QString text() const { return QString::fromUtf8(utf8_); }
    bool usable() const;
    // The data-control global in use, for the log.
    const char *protocol_name() const;

private:
    struct Seat
    {
        uint32_t name = 0;
        wl_proxy *seat = nullptr;
        wl_proxy *device = nullptr;
        // Offers of the selections (the program's own too); each replaces
        // the last. new_offer: introduced, not yet named by a selection.
        wl_proxy *new_offer = nullptr;
        wl_proxy *selection_offer = nullptr;
        wl_proxy *primary_offer = nullptr;
    };
    // One paste being written: the pipe the pasting program reads.
    struct Transfer
    {
        int fd = -1;
        QByteArray data;
        qsizetype offset = 0;
        qint64 last_step_ms = 0;
        QSocketNotifier *notifier = nullptr;
    };

    WaylandClipboardOwner(QObject *parent, wl_display *display);

    bool discover(Found *found, QString *error);
    bool roundtrip(int timeout_msecs);
    void read_events();
    void flush();
    void check_connection();
    void add_seat(uint32_t name, uint32_t version);
    void remove_global(uint32_t name);
    void bind_device(Seat &seat);
    void drop_device(Seat &seat);
    void serve(const char *mime_type, int fd);
    void continue_transfer(int fd);
    void end_transfer(std::vector<Transfer>::iterator it);
    void drop_stale_transfers();

    static void on_global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t version);
    static void on_global_remove(void *data, wl_registry *registry, uint32_t name);
    static void on_data_offer(void *data, wl_proxy *device, wl_proxy *offer);
    static void on_selection(void *data, wl_proxy *device, wl_proxy *offer);
    static void on_primary_selection(void *data, wl_proxy *device, wl_proxy *offer);
    static void on_finished(void *data, wl_proxy *device);
    static void on_send(void *data, wl_proxy *source, const char *mime_type, int32_t fd);
    static void on_cancelled(void *data, wl_proxy *source);

    struct Disconnect
    {
        void operator()(wl_display *display) const;
    };
    std::unique_ptr<wl_display, Disconnect> display_;
    wl_registry *registry_ = nullptr;
    const wayland::DataControlProtocol *protocol_ = nullptr;
    uint32_t ext_name_ = 0;
    uint32_t wlr_name_ = 0;
    uint32_t manager_name_ = 0;
    wl_proxy *manager_ = nullptr;
    std::vector<Seat> seats_;
    wl_proxy *source_ = nullptr;
    QByteArray utf8_;
    QByteArray latin1_;
    bool latin1_fits_ = false;
    std::vector<Transfer> transfers_;
    QSocketNotifier *read_notifier_ = nullptr;
    QSocketNotifier *write_notifier_ = nullptr;
    QTimer *transfer_timer_ = nullptr;
    bool broken_logged_ = false;
};

} // namespace tessarune
