/*
 * Runs a libwayland-server display on its own thread and plays the compositor's side of
 * data-control. Client requests arrive in plain callbacks that find the shared State through the
 * resource's user data and record sources, devices and the current selection there. The test's
 * methods reach that State by handing a task to call(), which queues it, wakes the event loop
 * through an eventfd and waits until it has run. Shutdown takes the same way: a task ends the
 * loop, and the destructor joins the thread.
 */
#include "fake_compositor.h"

#include "tray/platform/data_control_wayland.h"

#include <wayland-server.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessarune::test {

// Everything below runs on the compositor's thread, except call().
struct FakeCompositor::State
{
    // Null when no data-control manager is offered; otherwise it supplies the interfaces the
    // resources are created with.
    const wayland::DataControlProtocol *protocol = nullptr;
    wl_display *display = nullptr;
    int wake_fd = -1;
    wl_event_source *wake = nullptr;
    // Needs no lock: it is set by a task, on the thread that reads it.
    bool stop = false;
    // Guards tasks alone, the one member both threads change while the loop runs.
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::thread thread;

    // The MIME types of each living source, in the order they were offered.
    std::map<wl_resource *, std::vector<std::string>> sources;
    std::vector<wl_resource *> devices;
    // Null before the first selection, after a cancel and once its source is destroyed.
    wl_resource *selection = nullptr;
    // Counts every set_selection request, also one that clears the selection.
    int selections = 0;
};

namespace {

using State = FakeCompositor::State;

State *state_of(wl_resource *resource)
{
    return static_cast<State *>(wl_resource_get_user_data(resource));
}

void destroy_resource(wl_client *, wl_resource *resource)
{
    // Also runs the destructor registered with the resource, such as source_gone(), which takes it
    // out of State.
    wl_resource_destroy(resource);
}

// offer
void offer_receive(wl_client *, wl_resource *, const char *, int32_t fd)
{
    ::close(fd);
}
// libwayland calls a request by its number as an index into this table, so the members must stay
// in the protocol's order. The same holds for the other request tables below.
struct OfferRequests
{
    void (*receive)(wl_client *, wl_resource *, const char *, int32_t);
    void (*destroy)(wl_client *, wl_resource *);
};
const OfferRequests OFFER_REQUESTS = {offer_receive, destroy_resource};

// source
void source_offer(wl_client *, wl_resource *resource, const char *mime_type)
{
    state_of(resource)->sources[resource].emplace_back(mime_type);
}
struct SourceRequests
{
    void (*offer)(wl_client *, wl_resource *, const char *);
    void (*destroy)(wl_client *, wl_resource *);
};
const SourceRequests SOURCE_REQUESTS = {source_offer, destroy_resource};

// Runs when the client destroys the source and also when it disconnects. A selection left pointing
// here would make the next event go to freed memory.
void source_gone(wl_resource *resource)
{
    State *state = state_of(resource);
    state->sources.erase(resource);
    if (state->selection == resource)
        state->selection = nullptr;
}

// device: as a compositor does, every device hears of the new selection
// through a new offer, and the source it replaced is cancelled.
void device_set_selection(wl_client *, wl_resource *resource, wl_resource *source)
{
    State *state = state_of(resource);
    // Setting the same source again must not cancel it.
    if (state->selection && state->selection != source)
        wl_resource_post_event(state->selection, 1); // cancelled
    state->selection = source;
    ++state->selections;
    for (wl_resource *device : state->devices) {
        // Id 0 lets the server pick the new object's id, as no client request named one.
        wl_resource *offer = wl_resource_create(wl_resource_get_client(device), state->protocol->offer, 1, 0);
        wl_resource_set_implementation(offer, &OFFER_REQUESTS, state, nullptr);
        // Must go first: it introduces the offer that the selection event then refers to.
        wl_resource_post_event(device, 0, offer); // data_offer
        wl_resource_post_event(device, 1, offer); // selection
    }
}
// Does nothing, but the request's place in the table has to be filled.
void device_set_primary(wl_client *, wl_resource *, wl_resource *)
{}
struct DeviceRequests
{
    void (*set_selection)(wl_client *, wl_resource *, wl_resource *);
    void (*destroy)(wl_client *, wl_resource *);
    void (*set_primary_selection)(wl_client *, wl_resource *, wl_resource *);
};
const DeviceRequests DEVICE_REQUESTS = {device_set_selection, destroy_resource, device_set_primary};

void device_gone(wl_resource *resource)
{
    State *state = state_of(resource);
    // Otherwise the next selection would be announced to a destroyed device.
    state->devices.erase(std::remove(state->devices.begin(), state->devices.end(), resource), state->devices.end());
}

// manager
void manager_create_source(wl_client *client, wl_resource *resource, uint32_t id)
{
    State *state = state_of(resource);
    wl_resource *source = wl_resource_create(client, state->protocol->source, 1, id);
    wl_resource_set_implementation(source, &SOURCE_REQUESTS, state, source_gone);
    // Makes an empty entry, so the source is known even before it offers a type.
    state->sources[source];
}
void manager_get_device(wl_client *client, wl_resource *resource, uint32_t id, wl_resource *)
{
    State *state = state_of(resource);
    wl_resource *device = wl_resource_create(client, state->protocol->device, 1, id);
    wl_resource_set_implementation(device, &DEVICE_REQUESTS, state, device_gone);
    state->devices.push_back(device);
}
struct ManagerRequests
{
    void (*create_data_source)(wl_client *, wl_resource *, uint32_t);
    void (*get_data_device)(wl_client *, wl_resource *, uint32_t, wl_resource *);
    void (*destroy)(wl_client *, wl_resource *);
};
const ManagerRequests MANAGER_REQUESTS = {manager_create_source, manager_get_device, destroy_resource};

void bind_manager(wl_client *client, void *data, uint32_t version, uint32_t id)
{
    auto *state = static_cast<State *>(data);
    wl_resource *manager = wl_resource_create(client, state->protocol->manager, static_cast<int>(version), id);
    wl_resource_set_implementation(manager, &MANAGER_REQUESTS, state, nullptr);
}

// The seat's requests are never made by the writer: it has none to answer.
void bind_seat(wl_client *client, void *data, uint32_t version, uint32_t id)
{
    wl_resource *seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(seat, nullptr, data, nullptr);
}

// Runs on the compositor's thread whenever wake_fd has been written to.
int run_tasks(int fd, uint32_t, void *data)
{
    auto *state = static_cast<State *>(data);
    uint64_t count = 0;
    // Resets the counter to 0; otherwise the descriptor would stay readable and the loop would
    // spin. Two writes before this read give a count of 2 but a single wake, so the whole queue is
    // taken at once.
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
    std::deque<std::function<void()>> tasks;
    {
        const std::lock_guard lock(state->mutex);
        // The tasks run outside the lock, so another call() can queue its own meanwhile. Its wake
        // may find the queue already empty, which does no harm.
        tasks.swap(state->tasks);
    }
    for (auto &task : tasks)
        task();
    return 0;
}

} // namespace

// Everything is set up before the thread starts, so none of it needs a lock.
FakeCompositor::FakeCompositor(const wayland::DataControlProtocol *protocol) : state_(std::make_unique<State>())
{
    State &state = *state_;
    state.protocol = protocol;
    state.display = wl_display_create();
    state.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wl_event_loop *loop = wl_display_get_event_loop(state.display);
    state.wake = wl_event_loop_add_fd(loop, state.wake_fd, WL_EVENT_READABLE, run_tasks, &state);
    wl_global_create(state.display, &wl_seat_interface, 1, &state, bind_seat);
    if (protocol)
        wl_global_create(state.display, protocol->manager, 1, &state, bind_manager);
    state.thread = std::thread([&state, loop] {
        while (!state.stop) {
            // Posted events sit in a buffer until flushed, so this comes before the wait without a
            // time limit. An event posted by a task goes out on the next turn, possibly after
            // call() has returned.
            wl_display_flush_clients(state.display);
            wl_event_loop_dispatch(loop, -1);
        }
        // The source belongs to the display's event loop and has to go before the display.
        // Destroying the clients runs the resource destructors, which still use State.
        wl_event_source_remove(state.wake);
        wl_display_destroy_clients(state.display);
        wl_display_destroy(state.display);
    });
}

FakeCompositor::~FakeCompositor()
{
    // Sent as a task because the loop may be asleep, and only a wake makes it look at stop again.
    call([this] { state_->stop = true; });
    state_->thread.join();
    ::close(state_->wake_fd);
}

// Blocks until the task has run, which is why tasks can capture the caller's locals by reference.
// Calling it from the compositor's thread would deadlock, as that thread would wait for itself.
void FakeCompositor::call(const std::function<void()> &task)
{
    std::promise<void> done;
    {
        const std::lock_guard lock(state_->mutex);
        state_->tasks.emplace_back([&] {
            task();
            done.set_value();
        });
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
    done.get_future().wait();
}

wl_display *FakeCompositor::connect()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return nullptr;
    // The server takes over fds[0]; the other end becomes the client's connection, which the
    // caller receives.
    call([&] { wl_client_create(state_->display, fds[0]); });
    return wl_display_connect_to_fd(fds[1]);
}

std::vector<std::string> FakeCompositor::offered_types()
{
    std::vector<std::string> types;
    call([&] {
        // Copied on the compositor's thread, so the result stays valid when the source goes.
        if (state_->selection)
            types = state_->sources[state_->selection];
    });
    return types;
}

int FakeCompositor::selections_set()
{
    int count = 0;
    call([&] { count = state_->selections; });
    return count;
}

// A pipe that cannot be created gives -1 as well.
int FakeCompositor::request_paste(const std::string &mime_type)
{
    int read_end = -1;
    call([&] {
        int fds[2];
        if (!state_->selection || ::pipe2(fds, O_CLOEXEC) != 0)
            return;
        // The event carries a copy of the write end; the pasting side keeps only the read end.
        wl_resource_post_event(state_->selection, 0, mime_type.c_str(), fds[1]); // send
        ::close(fds[1]);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        // With our write end closed, the reader sees the end of data once the client closes its
        // copy. Being non-blocking, a read before the client has written returns at once.
        read_end = fds[0];
    });
    return read_end;
}

void FakeCompositor::cancel_selection()
{
    call([&] {
        if (state_->selection)
            wl_resource_post_event(state_->selection, 1); // cancelled
        // Only the selection is forgotten; the source stays in sources until the client destroys
        // it.
        state_->selection = nullptr;
    });
}

void FakeCompositor::drop_clients()
{
    // The resource destructors empty sources and devices on the way. The display keeps running, so
    // connect() works again afterwards.
    call([&] { wl_display_destroy_clients(state_->display); });
}

} // namespace tessarune::test
