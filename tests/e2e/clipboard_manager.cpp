// A small clipboard manager for the end-to-end tests: it holds
// CLIPBOARD_MANAGER, and when the clipboard's owner asks it to save
// (SAVE_TARGETS) it fetches the text with one MULTIPLE request, takes the
// clipboard over and serves the saved text from then on. It prints what it
// saw, one line each, for the test to read:
//   ready
//   save from 0xWINDOW
//   multiple UTF8_STRING=HEX STRING=HEX image/png=refused
//   saved
// Ends on SIGTERM. With "--owner SELECTION" it only says whether a window
// owns SELECTION (status 0, its id printed) or none does (1).
// Build: g++ -std=c++20 clipboard_manager.cpp -lxcb

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set first in main(); every function below uses this one connection.
xcb_connection_t *x;
// Owns the selections and, as requestor, holds the properties the answers arrive in.
xcb_window_t window;
std::string saved;
// Kept apart from saved, so that an empty text that was fetched still counts as saved.
bool have_saved = false;

// Each call is a round trip that blocks. The 0 lets the server create a name it does not know yet;
// a failed request gives XCB_NONE.
xcb_atom_t atom(const char *name)
{
    xcb_intern_atom_reply_t *r =
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}

xcb_atom_t CLIPBOARD, MANAGER, SAVE_TARGETS, MULTIPLE, ATOM_PAIR, UTF8, TARGETS, PNG;

// Tells the requestor where its data is; a property of XCB_NONE means the conversion was refused.
void notify(xcb_window_t requestor, xcb_atom_t selection, xcb_atom_t target, xcb_atom_t property, xcb_timestamp_t t)
{
    // xcb_send_event reads 32 bytes whatever the event, and the selection notify struct has only
    // 24, so it goes out through a zeroed buffer.
    char bytes[32] = {};
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = t;
    n.requestor = requestor;
    n.selection = selection;
    n.target = target;
    n.property = property;
    std::memcpy(bytes, &n, sizeof n);
    xcb_send_event(x, 0, requestor, XCB_EVENT_MASK_NO_EVENT, bytes);
    xcb_flush(x);
}

// Answers a paste from the saved text.
void serve(const xcb_selection_request_event_t &e)
{
    xcb_atom_t property = XCB_NONE;
    if (have_saved && e.selection == CLIPBOARD) {
        // An old-style requestor names no property; by ICCCM the target's atom then serves as the
        // property name.
        property = e.property == XCB_NONE ? e.target : e.property;
        if (e.target == UTF8) {
            xcb_change_property(x, XCB_PROP_MODE_REPLACE, e.requestor, property, UTF8, 8,
                                static_cast<uint32_t>(saved.size()), saved.data());
        } else if (e.target == TARGETS) {
            const xcb_atom_t list[] = {TARGETS, UTF8};
            xcb_change_property(x, XCB_PROP_MODE_REPLACE, e.requestor, property, XCB_ATOM_ATOM, 32, 2, list);
        } else {
            // A target other than these two is refused.
            property = XCB_NONE;
        }
    }
    // Sent on refusal too, or the requestor would wait for an answer that never comes.
    notify(e.requestor, e.selection, e.target, property, e.time);
}

// Waits for the answer to our own conversion, serving pastes meanwhile.
xcb_atom_t wait_notify()
{
    // Pastes that arrive during the wait would otherwise be lost, since each event is taken off
    // the queue here. A second save request is refused by serve(), as its selection is not
    // CLIPBOARD. The loop ends only when the connection breaks.
    while (xcb_generic_event_t *ev = xcb_wait_for_event(x)) {
        // The top bit marks events sent by another client, which is how a selection notify comes,
        // so it has to be masked off before comparing.
        const int type = ev->response_type & 0x7f;
        if (type == XCB_SELECTION_NOTIFY) {
            const xcb_atom_t p = reinterpret_cast<xcb_selection_notify_event_t *>(ev)->property;
            std::free(ev);
            return p;
        }
        if (type == XCB_SELECTION_REQUEST)
            serve(*reinterpret_cast<xcb_selection_request_event_t *>(ev));
        std::free(ev);
    }
    std::exit(3);
}

std::string property_bytes(xcb_atom_t property, xcb_atom_t *type)
{
    // The 1 deletes the property once it is read to its end. The length counts four-byte units: 1
    // << 20 of them are 4 MiB.
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        x, xcb_get_property(x, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
    std::string bytes;
    if (r) {
        bytes.assign(static_cast<const char *>(xcb_get_property_value(r)),
                     static_cast<std::size_t>(xcb_get_property_value_length(r)));
        if (type)
            *type = r->type;
    }
    std::free(r);
    return bytes;
}

std::string hex(const std::string &s)
{
    std::string out;
    // Two digits and the terminating zero.
    char b[3];
    // Unsigned, because a negative char would be widened: byte e6 would become ffffffe6 and be cut
    // to "ff".
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// Asks for three formats at once, keeps the text, takes the clipboard and only then answers the
// owner. It runs inside main()'s event loop and reads further events itself through wait_notify().
void save(const xcb_selection_request_event_t &e)
{
    std::printf("save from 0x%x\n", e.requestor);
    const xcb_atom_t p_utf8 = atom("MANAGER_P1"), p_string = atom("MANAGER_P2"), p_png = atom("MANAGER_P3"),
                     p_multiple = atom("MANAGER_M");
    // Target and destination property in turn: six atoms make three pairs.
    const xcb_atom_t pairs[] = {UTF8, p_utf8, XCB_ATOM_STRING, p_string, PNG, p_png};
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, window, p_multiple, ATOM_PAIR, 32, 6, pairs);
    xcb_convert_selection(x, window, CLIPBOARD, MULTIPLE, p_multiple, e.time);
    xcb_flush(x);
    std::string line = "multiple";
    // The owner names p_multiple again when it has answered, and XCB_NONE when it refuses the
    // whole request.
    if (wait_notify() == p_multiple) {
        const std::string answered = property_bytes(p_multiple, nullptr);
        const char *names[] = {"UTF8_STRING", "STRING", "image/png"};
        // The property atom of pair i starts at byte (i * 2 + 1) * 4, so at 4, 12 and 20 of a full
        // 24-byte answer. A shorter answer ends the loop early.
        for (std::size_t i = 0; i < 3 && (i * 2 + 1) * 4 < answered.size(); ++i) {
            xcb_atom_t property;
            // Copied out, as the string's bytes are not an atom object that could be read in
            // place.
            std::memcpy(&property, answered.data() + (i * 2 + 1) * 4, 4);
            line += std::string(" ") + names[i] + "=";
            if (property == XCB_NONE) {
                line += "refused";
                continue;
            }
            const std::string bytes = property_bytes(property, nullptr);
            line += hex(bytes);
            // Only UTF8_STRING is kept to be served; the other formats are just printed.
            if (i == 0) {
                saved = bytes;
                have_saved = true;
            }
        }
    } else {
        line += " refused";
    }
    std::printf("%s\n", line.c_str());
    // Comes before the notify, because the owner may exit as soon as it is answered and the
    // clipboard must have its new owner by then.
    if (have_saved)
        xcb_set_selection_owner(x, window, CLIPBOARD, e.time);
    notify(e.requestor, e.selection, e.target, have_saved ? e.property : XCB_NONE, e.time);
    std::printf("saved\n");
    // Output to a pipe is buffered in blocks; without the flush the test would not see the lines
    // while this program runs.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    x = xcb_connect(nullptr, nullptr);
    // xcb_connect does not return null on failure, so the error has to be asked for.
    if (xcb_connection_has_error(x))
        return 2;
    // --owner SELECTION: whether another manager holds it (status 0) or not (1).
    if (argc == 3 && std::strcmp(argv[1], "--owner") == 0) {
        xcb_get_selection_owner_reply_t *owner =
            xcb_get_selection_owner_reply(x, xcb_get_selection_owner(x, atom(argv[2])), nullptr);
        // A failed request counts as no owner.
        const bool owned = owner && owner->owner != XCB_NONE;
        if (owned)
            std::printf("0x%x\n", owner->owner);
        std::free(owner);
        return owned ? 0 : 1;
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    window = xcb_generate_id(x);
    // Never mapped: it exists only to own selections and to receive properties.
    xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, 0, nullptr);
    // Needed before the first event, since serve() and save() compare against these atoms.
    CLIPBOARD = atom("CLIPBOARD");
    MANAGER = atom("CLIPBOARD_MANAGER");
    SAVE_TARGETS = atom("SAVE_TARGETS");
    MULTIPLE = atom("MULTIPLE");
    ATOM_PAIR = atom("ATOM_PAIR");
    UTF8 = atom("UTF8_STRING");
    TARGETS = atom("TARGETS");
    PNG = atom("image/png");
    xcb_set_selection_owner(x, window, MANAGER, XCB_CURRENT_TIME);
    xcb_flush(x);
    std::printf("ready\n");
    std::fflush(stdout);
    // Returns null once the connection breaks, which ends the program.
    while (xcb_generic_event_t *ev = xcb_wait_for_event(x)) {
        if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
            const auto &e = *reinterpret_cast<xcb_selection_request_event_t *>(ev);
            // Any other request goes to serve(), which also refuses what it cannot answer.
            if (e.selection == MANAGER && e.target == SAVE_TARGETS)
                save(e);
            else
                serve(e);
        }
        std::free(ev);
    }
    return 0;
}
