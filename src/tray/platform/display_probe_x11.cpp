// The X11 probe: xcb_connect has no time limit (a display on another host
// can leave it waiting on the network), so a child process makes the attempt
// and is ended when it takes too long. Called before any thread exists.

#include "tray/platform/display_probe.h"

#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessarune::platform {
namespace {

constexpr auto CONNECT_LIMIT = std::chrono::seconds(5);
constexpr auto WAIT_STEP = std::chrono::milliseconds(5);

// The child's status, or -1 when it did not end in time (then it is ended).
int wait_at_most(pid_t child, std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(WAIT_STEP);
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

} // namespace

bool x11_display_answers()
{
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display)
        return false;
    const pid_t child = ::fork();
    if (child < 0)
        return true; // cannot ask: let Qt try and say what it finds
    if (child == 0) {
        xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
        const bool refused = xcb_connection_has_error(connection) != 0;
        xcb_disconnect(connection);
        ::_exit(refused ? 1 : 0);
    }
    const int status = wait_at_most(child, CONNECT_LIMIT);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace tessarune::platform
