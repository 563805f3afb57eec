#!/usr/bin/env bash
# A Wayland session as its users meet it: sway (headless, with XWayland) run
# by an unprivileged user made for the test, with its own runtime folder and
# session bus, in a network namespace of its own. An OSC trigger reaches
# wl-paste within a second with no Wayland window focused, with one holding
# the focus (foot), and after a Wayland-native copy (wl-copy); X programs
# (xclip through XWayland) get it too. The program runs through XWayland with
# qt6-wayland installed, QT_QPA_PLATFORM still chooses, and without an X
# display it runs as a native Wayland client and still copies. On a
# compositor without data-control (weston) a copy that reaches no clipboard
# is "Copy failed", and beside an X display the log says the Wayland
# clipboard goes through XWayland and the X clipboard gets the copy.
# Usage: tests/e2e/test_wayland.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/own_netns.sh" wayland "$@"
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
    fail wayland_setup "needs root: the compositor runs as a user made for the test (useradd)"
    finish
    exit
fi
for tool in sway swaymsg wl-paste wl-copy foot weston Xwayland; do
    command -v "$tool" >/dev/null || { fail wayland_setup "$tool is not installed"; finish; exit; }
done

WL_USER=twayland$$
SHARED=$(mktemp -d /tmp/tessarune-wayland.XXXXXX)
USER_MADE=
user_gone() {
    [ -n "$USER_MADE" ] && userdel "$WL_USER" 2>/dev/null
    rm -rf "$SHARED"
}
# The harness ends every process first (a user with processes cannot go).
trap 'cleanup; user_gone' EXIT
useradd --system --no-create-home --shell /usr/sbin/nologin "$WL_USER" ||
    { fail wayland_setup "useradd $WL_USER failed"; finish; exit; }
USER_MADE=1
chmod 0755 "$SHARED"
RUNTIME=$SHARED/run
mkdir -m 0700 "$RUNTIME"
WORK=$SHARED/work
mkdir "$WORK"
chown "$WL_USER:" "$RUNTIME" "$WORK"
# Everything the user runs starts from this environment and nothing of ours.
as_user=(setpriv --reuid="$WL_USER" --regid="$WL_USER" --clear-groups
    env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$WORK" XDG_RUNTIME_DIR="$RUNTIME")

spawn bus "${as_user[@]}" dbus-daemon --session --nofork --print-address=1
BUS_LOG=$E2E_LOGS/bus.log
wait_for 10 grep -q '^unix:' "$BUS_LOG" || { fail wayland_setup "dbus-daemon gave no address"; finish; exit; }
BUS=$(grep -m1 '^unix:' "$BUS_LOG")

# --- sway -------------------------------------------------------------------

printf 'xwayland enable\n' >"$WORK/sway.cfg"
chmod 0644 "$WORK/sway.cfg"
spawn sway "${as_user[@]}" DBUS_SESSION_BUS_ADDRESS="$BUS" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
    WLR_RENDERER=pixman sway -c "$WORK/sway.cfg"
SWAY_PID=$SPAWNED
socket_in() { compgen -G "$RUNTIME/$1" >/dev/null; }
wait_for 10 socket_in 'sway-ipc.*.sock' || { fail wayland_setup "sway did not come up: $(tail -c 300 "$E2E_LOGS/sway.log")"; finish; exit; }
SWAYSOCK=$(compgen -G "$RUNTIME/sway-ipc.*.sock" | head -n1)
SWAY_WL=$(cd "$RUNTIME" && compgen -G 'wayland-*' | grep -v lock | head -n1)
swaymsg() { bounded 5 "${as_user[@]}" SWAYSOCK="$SWAYSOCK" swaymsg "$@"; }
# The X display sway gives its clients (XWayland starts on the first one).
swaymsg exec 'printf %s "$DISPLAY" >"$HOME/display"' >/dev/null
wait_for 5 test -s "$WORK/display" || { fail wayland_setup "sway named no X display"; finish; exit; }
SWAY_X=$(cat "$WORK/display")
note "sway: WAYLAND_DISPLAY=$SWAY_WL DISPLAY=$SWAY_X"

# on COMPOSITOR-SOCKET COMMAND...: COMMAND as the user, on that compositor.
on() { local socket=$1; shift; bounded 5 "${as_user[@]}" WAYLAND_DISPLAY="$socket" "$@"; }
wayland_paste() { on "$1" wl-paste --no-newline 2>/dev/null; }
paste_is() { [ "$(wayland_paste "$SWAY_WL")" = "$1" ]; }
x_paste_is() { [ "$(bounded 5 "${as_user[@]}" DISPLAY="$SWAY_X" xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; }
focused_app() {
    swaymsg -t get_tree 2>/dev/null | "$PY" -c '
import json, sys
def walk(node):
    if node.get("focused") and node.get("pid"):
        print(node.get("app_id") or node.get("name") or "")
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child)
walk(json.load(sys.stdin))'
}
focus_is() { [ "$(focused_app)" = "$1" ]; }

# --- The program, as the user ------------------------------------------------

# user_home LABEL: a home of the user's with a config of three links (the
# texts T1..T3), two free ports; sets HOME_DIR, APP_DIR, CFG, LOG, the ports.
T1="https://example.com/wayland/1 日本語"
T2="https://example.com/wayland/2"
T3="Café $(printf 'x%.0s' {1..20})"
user_home() {
    HOME_DIR=$SHARED/home-$1
    APP_DIR=$HOME_DIR/.config/Tessarune
    mkdir -p "$APP_DIR"
    CFG=$APP_DIR/config.json
    LOG=$APP_DIR/app.log
    read -r IN_PORT OUT_PORT < <("${E2E_HELPER[@]}" free-ports 2)
    write_config "links+=url01=$T1" "links+=url02=$T2" "links+=url03=$T3" "run_at_login=false"
    chown -R "$WL_USER:" "$HOME_DIR"
}
# start_user_app LABEL VAR=VALUE...: the program as the user with these
# display variables; APP_PID, and its folder kept beside the logs.
start_user_app() {
    APP_LABEL=$1
    shift
    spawn "$APP_LABEL.app" "${as_user[@]}" HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" \
        XDG_CACHE_HOME="$HOME_DIR/.cache" DBUS_SESSION_BUS_ADDRESS="$BUS" QT_LOGGING_RULES="qt.qpa.*=false" "$@" "$E2E_BIN"
    APP_PID=$SPAWNED
    E2E_HOMES+=("$APP_LABEL:$APP_DIR")
}
trigger() { oscsend 127.0.0.1 "$OUT_PORT" "/avatar/parameters/$1" T; }
error_count() { tr -d '\r' <"$LOG" | grep -c '^[0-9-]* [0-9:,]* ERROR '; }
errors_of() { tr -d '\r' <"$LOG" | grep -a -A1 '^[0-9-]* [0-9:,]* ERROR ' | tr '\n' '|'; }
copied() { log_has "Copied by OSC: $1 -> $2"; }

# A trigger reaches wl-paste within a second (the wait's first poll is at
# once, its last at one second).
copy_reaches_wayland() {
    local name=$1 param=$2 text=$3
    trigger "$param"
    if wait_for 1 paste_is "$text"; then pass "$name"
    else fail "$name" "wl-paste has '$(wayland_paste "$SWAY_WL")' a second after the trigger, not '$text' ($(errors_of))"; fi
}

# (1) Through XWayland, the default, with qt6-wayland installed.
user_home xwayland
start_user_app xwayland WAYLAND_DISPLAY="$SWAY_WL" DISPLAY="$SWAY_X" XDG_SESSION_TYPE=wayland
if ! app_ready; then fail wayland_setup "the program did not come up: $(why_gone)"; finish; exit; fi
check wayland_platform_is_xwayland "the log does not name xcb: $(grep 'Qt platform' "$LOG")" \
    log_has "INFO Qt platform: xcb (XWayland on a Wayland session; QT_QPA_PLATFORM chooses another)"
check wayland_writer_through_data_control "no data-control writer in the log" \
    log_has "INFO Wayland clipboard written through zwlr_data_control_manager_v1"

focus_is "" || note "focused before the first copy: $(focused_app)"
copy_reaches_wayland wayland_copy_without_focus url01 "$T1"
check wayland_copy_reaches_x_programs "xclip does not read '$T1'" x_paste_is "$T1"

# A Wayland window holds the focus.
spawn foot "${as_user[@]}" WAYLAND_DISPLAY="$SWAY_WL" foot --app-id=tessarune-e2e-foot sh -c 'sleep 300'
if wait_for 10 focus_is tessarune-e2e-foot; then
    copy_reaches_wayland wayland_copy_with_wayland_window_focused url02 "$T2"
    check wayland_copy_with_focus_reaches_x "xclip does not read '$T2'" x_paste_is "$T2"
else
    fail wayland_copy_with_wayland_window_focused "foot did not get the focus ($(focused_app)): $(tail -c 300 "$E2E_LOGS/foot.log")"
fi

# A Wayland program copies; the next trigger wins again.
spawn wlcopy "${as_user[@]}" WAYLAND_DISPLAY="$SWAY_WL" wl-copy --foreground "other text"
WLCOPY_PID=$SPAWNED
if wait_for 5 paste_is "other text"; then
    copy_reaches_wayland wayland_copy_after_wayland_native_copy url03 "$T3"
    check wayland_copy_after_native_reaches_x "xclip does not read '$T3'" x_paste_is "$T3"
    check wayland_native_copier_replaced "wl-copy still serves its text" wait_exit "$WLCOPY_PID" 5
else
    fail wayland_copy_after_wayland_native_copy "wl-copy's text never reached wl-paste"
fi
check wayland_copies_logged "not every copy was logged" \
    eval 'copied url01 "$T1" && copied url02 "$T2" && copied url03 "$T3"'
check wayland_no_errors "errors: $(errors_of)" test "$(error_count)" -eq 0
stop "$APP_PID"
stop "$(pgrep -u "$WL_USER" -x foot | head -n1)" 2>/dev/null

# (2) QT_QPA_PLATFORM still chooses: a native Wayland client copies the same way.
user_home native_chosen
start_user_app native_chosen WAYLAND_DISPLAY="$SWAY_WL" DISPLAY="$SWAY_X" XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=wayland
if app_ready; then
    check wayland_platform_chosen_by_user "the log: $(grep 'Qt platform' "$LOG")" log_has "INFO Qt platform: wayland (QT_QPA_PLATFORM)"
    copy_reaches_wayland wayland_native_client_copies url01 "$T1"
else
    fail wayland_native_client_copies "the program did not come up: $(why_gone)"
fi
stop "$APP_PID"

# (3) No X display on the Wayland session: the native platform by itself.
user_home native_only
start_user_app native_only WAYLAND_DISPLAY="$SWAY_WL" XDG_SESSION_TYPE=wayland
if app_ready; then
    check wayland_platform_without_x "the log: $(grep 'Qt platform' "$LOG")" \
        log_has "INFO Qt platform: wayland (no X display on this Wayland session)"
    copy_reaches_wayland wayland_copy_without_x url02 "$T2"
else
    fail wayland_copy_without_x "the program did not come up: $(why_gone)"
fi
stop "$APP_PID"
stop "$SWAY_PID"

# --- weston: no data-control ---------------------------------------------------

# start_weston LABEL SOCKET: weston headless as the user.
start_weston() {
    local label=$1 socket=$2
    shift 2
    spawn "$label" "${as_user[@]}" weston --backend=headless-backend.so --socket="$socket" --idle-time=0 "$@"
    WESTON_PID=$SPAWNED
    wait_for 10 socket_in "$socket"
}

# (4) Without XWayland nothing can take the copy while no window of the
# program has the focus: "Copy failed", never "Copied".
if start_weston weston wayland-weston; then
    user_home weston
    start_user_app weston WAYLAND_DISPLAY=wayland-weston XDG_SESSION_TYPE=wayland
    if app_ready; then
        check wayland_no_data_control_logged "the log: $(tr -d '\r' <"$LOG" | tail -n 4 | tr '\n' '|')" \
            log_has "WARNING The compositor offers no data-control protocol"
        trigger url01
        if wait_for 5 log_has "ERROR Copy failed"; then
            sleep 0.3
            check wayland_no_data_control_copy_fails "a copy was logged as done" eval '! grep -q "Copied by OSC" "$LOG"'
        else
            fail wayland_no_data_control_copy_fails "no 'Copy failed' after the trigger: $(tr -d '\r' <"$LOG" | tail -n 3 | tr '\n' '|')"
        fi
    else
        fail wayland_no_data_control_copy_fails "the program did not come up: $(why_gone)"
    fi
    stop "$APP_PID"
    stop "$WESTON_PID"
else
    fail wayland_no_data_control_copy_fails "weston did not come up: $(tail -c 300 "$E2E_LOGS/weston.log")"
fi

# (5) A Wayland session without data-control beside an X display (GNOME's
# case): the log says the Wayland clipboard goes through XWayland, and the X
# clipboard gets the copy. weston's own XWayland cannot stand in: its window
# manager crashes at the first X selection when its seat has no keyboard, so
# an X server of the harness's is the X display here.
if start_weston weston-beside-x wayland-weston-x && start_display; then
    user_home beside_x
    start_user_app beside_x WAYLAND_DISPLAY=wayland-weston-x DISPLAY="$DISPLAY" XDG_SESSION_TYPE=wayland
    if app_ready; then
        check wayland_through_xwayland_logged "the log: $(tr -d '\r' <"$LOG" | tail -n 4 | tr '\n' '|')" \
            log_has "INFO Wayland clipboard reached through XWayland: the compositor offers no data-control protocol"
        trigger url02
        x_clipboard_is() { [ "$(bounded 5 "${as_user[@]}" DISPLAY="$DISPLAY" xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; }
        check wayland_through_xwayland_copies "xclip does not read '$T2' ($(errors_of))" wait_for 2 x_clipboard_is "$T2"
        check wayland_through_xwayland_logged_copy "no copy logged" copied url02 "$T2"
    else
        fail wayland_through_xwayland_copies "the program did not come up: $(why_gone)"
    fi
    stop "$APP_PID"
else
    fail wayland_through_xwayland_copies "weston or the X server did not come up: $(tail -c 300 "$E2E_LOGS/weston-beside-x.log")"
fi
finish
