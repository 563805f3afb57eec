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
// An X server with every core busy now and then hangs up on a new connection
// right after its first request (seen with Xvfb, a few in a hundred): a
// refusal is asked again before the display counts as gone. A server that is
// not there refuses at once each time.
constexpr int CONNECT_ATTEMPTS = 3;
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(100);

// The child's status, or -1 when it did not end by the deadline (then it is ended).
int wait_until(pid_t child, std::chrono::steady_clock::time_point deadline)
{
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

// 1 when the display answered, 0 when it refused, -1 when it did not answer
// by the deadline.
int ask_display(std::chrono::steady_clock::time_point deadline)
{
    const pid_t child = ::fork();
    if (child < 0)
        return 1; // cannot ask: let Qt try and say what it finds
    if (child == 0) {
        xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
        const bool refused = xcb_connection_has_error(connection) != 0;
        xcb_disconnect(connection);
        ::_exit(refused ? 1 : 0);
    }
    const int status = wait_until(child, deadline);
    if (status < 0)
        return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

} // namespace

bool x11_display_answers()
{
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + CONNECT_LIMIT;
    for (int attempt = 1;; ++attempt) {
        const int answer = ask_display(deadline);
        if (answer == 1)
            return true;
        if (answer < 0 || attempt == CONNECT_ATTEMPTS || std::chrono::steady_clock::now() + RETRY_PAUSE >= deadline)
            return false;
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

} // namespace tessarune::platform
