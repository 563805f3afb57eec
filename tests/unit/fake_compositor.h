#pragma once
// A compositor of the smallest kind for the Wayland clipboard tests: a real
// libwayland-server display on a thread of its own, reached through a
// socketpair, with a seat and (when asked) one data-control manager. It
// records what the client set as the selection and plays the other side: a
// program that pastes (a pipe it reads), another program's copy (the
// source cancelled), the compositor going away.

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct wl_display;

namespace tessarune {
namespace wayland {
struct DataControlProtocol;
}

namespace test {

class FakeCompositor
{
public:
    // protocol null: a compositor without data-control.
    explicit FakeCompositor(const wayland::DataControlProtocol *protocol);
    ~FakeCompositor();
    FakeCompositor(const FakeCompositor &) = delete;
    FakeCompositor &operator=(const FakeCompositor &) = delete;

    // A client connection (libwayland-client's display) to this compositor.
    wl_display *connect();

    // What the client's selection source offers, and how many selections it set.
    std::vector<std::string> offered_types();
    int selections_set();
    // Asks the selection's source for mime_type through a new pipe; the read
    // end (non-blocking), or -1 when there is no selection.
    int request_paste(const std::string &mime_type);
    // Another program's copy: the selection's source is cancelled.
    void cancel_selection();
    // Ends every client connection.
    void drop_clients();

    struct State;

private:
    void call(const std::function<void()> &task);
    std::unique_ptr<State> state_;
};

} // namespace test
} // namespace tessarune
