// The floor of a trigger that must reach the X server before it is answered:
// a UDP echo that, for every ",T" datagram, takes ownership of a selection and
// asks the server who owns it (one request and one round trip, as a clipboard
// write on X does), then sends the datagram back as ",F". One thread, libxcb
// only, so what it costs beyond the plain echo is the X server's share.
//
//   bench-xfloor PORT_FILE
//       binds 127.0.0.1:0, writes the port to PORT_FILE; ends on SIGTERM
//
// It owns a selection of its own, not CLIPBOARD, so it never disturbs the
// program's clipboard while both run.

#include <xcb/xcb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

void on_stop(int)
{
    g_stop = true;
}

[[noreturn]] void die(const char *why)
{
    std::fprintf(stderr, "bench-xfloor: %s\n", why);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        die("usage: bench-xfloor PORT_FILE");
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int screen_number = 0;
    xcb_connection_t *x = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(x))
        die("cannot connect to the X server");
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const xcb_window_t window = xcb_generate_id(x);
    xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, 0, nullptr);
    const char name[] = "TESSARUNE_BENCH_FLOOR";
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, sizeof name - 1, name), nullptr);
    if (!atom)
        die("cannot intern the selection atom");
    const xcb_atom_t selection = atom->atom;
    std::free(atom);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        die("cannot bind a UDP socket");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    {
        std::ofstream f(argv[1]);
        f << ntohs(a.sin_port) << "\n";
    }

    std::vector<uint8_t> buf(2048);
    while (!g_stop) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0)
            continue; // EINTR: look at the stop flag
        xcb_set_selection_owner(x, window, selection, XCB_CURRENT_TIME);
        xcb_get_selection_owner_reply_t *owner =
            xcb_get_selection_owner_reply(x, xcb_get_selection_owner(x, selection), nullptr);
        std::free(owner);
        for (ssize_t i = 0; i + 1 < n; ++i) {
            if (buf[static_cast<std::size_t>(i)] == ',' && buf[static_cast<std::size_t>(i) + 1] == 'T') {
                buf[static_cast<std::size_t>(i) + 1] = 'F';
                break;
            }
        }
        ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr *>(&from), from_len);
    }
    xcb_disconnect(x);
    ::close(fd);
    return 0;
}
