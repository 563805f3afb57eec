# Helpers of the end-to-end harness. Source it from a test script after
# setting E2E_BUILD (the build folder); do not run it.
#
# A test script starts one X server and tray host, then a fresh program per
# case (its own HOME/XDG_CONFIG_HOME, no APPDATA, its own UDP ports), and reports each
# check as "PASS name" or "FAIL name: why". Every process it starts is kept by
# PID and ended by PID when the script exits; every wait polls with a limit,
# and every question to the X server or an OSC peer has one too (see bounded).

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_ROOT=$(cd "$E2E_DIR/../.." && pwd)
PY=/usr/bin/python3
# Its questions to the X server are bounded inside; this bounds the rest.
E2E_HELPER=(timeout -k 2 30 "$PY" "$E2E_DIR/e2e.py")

: "${E2E_BUILD:?set E2E_BUILD to the build folder}"
# The program under test; TESSARUNE_E2E_BIN points the harness elsewhere.
E2E_BIN=${TESSARUNE_E2E_BIN:-$E2E_BUILD/src/tessarune}
# X window class of the program: Qt names its windows after the executable.
E2E_APP=$(basename "$E2E_BIN")
E2E_OUT=$E2E_BUILD/e2e
E2E_SCRIPT=$(basename "$0" .sh)
E2E_LOGS=$E2E_OUT/logs/$E2E_SCRIPT
mkdir -p "$E2E_LOGS"

E2E_PIDS=()
E2E_HOMES=()
E2E_TMP=$(mktemp -d -t tessarune-e2e.XXXXXX)
E2E_PASSED=0
E2E_FAILED=0

pass() { echo "PASS $1"; E2E_PASSED=$((E2E_PASSED + 1)); }
fail() { echo "FAIL $1: $2"; E2E_FAILED=$((E2E_FAILED + 1)); }
# check NAME WHY COMMAND...: PASS when the command succeeds, else FAIL with WHY.
check() {
    local name=$1 why=$2
    shift 2
    if "$@"; then pass "$name"; else fail "$name" "$why"; fi
}
# Notes go to the script's own standard error, also from inside a call
# whose standard error is thrown away (a bounded tool's "2>/dev/null").
exec {E2E_NOTES}>&2
note() { echo "  $*" >&"$E2E_NOTES"; }

# --- Bounded questions -------------------------------------------------------

# bounded SECONDS COMMAND...: COMMAND, ended (TERM, KILL 2 s later) when it has
# not finished within SECONDS; then a note names it and what asked, and the
# status is timeout's (124, or 137 after the KILL).
bounded() {
    local limit=$1 status
    shift
    timeout -k 2 "$limit" "$@"
    status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        note "no answer within $limit s from: $* (in ${FUNCNAME[2]:-the script}; ended)"
    fi
    return "$status"
}

# The tools that ask the X server or an OSC peer something wait for the
# answer, and a server that stops answering (a stopped Xvfb, a tray host that
# grabbed it while it came up) would hold them, and the whole run, forever.
# These functions stand in for them by name, so that every call in the
# harness and in the test scripts is bounded; timeout runs the real program.
# spawn starts long-lived ones (a serving xclip, oscdump) as they are.
X_LIMIT=10
xwininfo() { bounded "$X_LIMIT" xwininfo "$@"; }
xdotool() { bounded "$X_LIMIT" xdotool "$@"; }
xprop() { bounded "$X_LIMIT" xprop "$@"; }
xdpyinfo() { bounded "$X_LIMIT" xdpyinfo "$@"; }
xclip() { bounded "$X_LIMIT" xclip "$@"; }
import() { bounded 30 import "$@"; }
oscsend() { bounded "$X_LIMIT" oscsend "$@"; }

# --- Processes -------------------------------------------------------------

# spawn LABEL COMMAND...: runs COMMAND in the background with its output in
# $E2E_LOGS/LABEL.log; the PID is in SPAWNED and remembered for the cleanup.
spawn() {
    local label=$1
    shift
    # command: the program itself, never a bounded stand-in above.
    command "$@" >"$E2E_LOGS/$label.log" 2>&1 &
    SPAWNED=$!
    E2E_PIDS+=("$SPAWNED")
}

running() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# wait_exit PID SECONDS: waits for PID to end; EXIT_CODE is its exit code, or
# empty when it is still running at the limit.
wait_exit() {
    local pid=$1 deadline=$(($(date +%s%N) + $2 * 1000000000))
    EXIT_CODE=
    while running "$pid"; do
        [ "$(date +%s%N)" -lt "$deadline" ] || return 1
        sleep 0.05
    done
    wait "$pid" 2>/dev/null
    EXIT_CODE=$?
    forget "$pid"
    return 0
}

forget() {
    local keep=() p
    for p in "${E2E_PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
    E2E_PIDS=("${keep[@]}")
}

# stop PID: SIGTERM, then SIGKILL when it does not end within 3 s.
stop() {
    local pid=$1
    running "$pid" || { wait "$pid" 2>/dev/null; forget "$pid"; return 0; }
    kill -TERM "$pid" 2>/dev/null
    wait_exit "$pid" 3 && return 0
    kill -KILL "$pid" 2>/dev/null
    wait_exit "$pid" 2
}

cleanup() {
    local i home
    for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do stop "${E2E_PIDS[i]}"; done
    # Keep each program's config.json and app.log beside its output.
    for home in "${E2E_HOMES[@]}"; do
        cp -r "${home#*:}" "$E2E_LOGS/${home%%:*}.files" 2>/dev/null
    done
    rm -rf "$E2E_TMP"
}
trap cleanup EXIT
# A signal (the runner's time limit, ^C, a closed pipe) ends the script through
# exit, so the EXIT trap still ends what it started. The runner's TERM says
# where the script was, for a script that ran over its limit.
ended_by_term() {
    local where=$E2E_SCRIPT i
    # Innermost first; the last entry is the script itself ("main").
    for ((i = ${#FUNCNAME[@]} - 2; i >= 1; i--)); do where="${FUNCNAME[i]} < $where"; done
    note "ended by SIGTERM while in: $where"
    exit 143
}
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap ended_by_term TERM

# wait_for SECONDS COMMAND...: polls COMMAND every 50 ms until it succeeds;
# at the limit a note says what it waited for.
wait_for() {
    local limit=$1 deadline
    shift
    deadline=$(($(date +%s%N) + ${limit%.*} * 1000000000))
    while :; do
        "$@" && return 0
        if [ "$(date +%s%N)" -ge "$deadline" ]; then
            note "waited $limit s in vain for: $* (in ${FUNCNAME[1]:-the script})"
            return 1
        fi
        sleep 0.05
    done
}

# --- X server and tray host ---------------------------------------------------

start_display() {
    local fdfile=$E2E_TMP/display
    : >"$fdfile"
    # -displayfd: the server picks a free display and writes its number.
    spawn xvfb Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fdfile"
    E2E_XVFB=$SPAWNED
    if ! wait_for 10 grep -q '^[0-9][0-9]*$' "$fdfile"; then
        echo "Xvfb did not report a display" >&2
        return 1
    fi
    export DISPLAY=:$(head -n1 "$fdfile")
    # No session bus: otherwise every Qt process launches a daemon that
    # outlives it.
    export DBUS_SESSION_BUS_ADDRESS=disabled:
    unset WAYLAND_DISPLAY XDG_SESSION_TYPE QT_QPA_PLATFORM QT_QPA_PLATFORMTHEME
    wait_for 10 display_answers
}
display_answers() { xdpyinfo >/dev/null 2>&1; }

panel_up() { xwininfo -root -tree 2>/dev/null | grep -q '("panel" "trayer")'; }

# start_tray_host [LABEL]
start_tray_host() {
    spawn "${1:-trayer}" trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true
    E2E_TRAYER=$SPAWNED
    wait_for 10 panel_up
}

stop_tray_host() { stop "$E2E_TRAYER"; }

# --- The program ---------------------------------------------------------------

# new_home: a fresh HOME/XDG_CONFIG_HOME and two free ports. The program runs
# as on a Linux desktop, without APPDATA, so its folder is the XDG one.
# Sets HOME_DIR, APP_DIR (the program's folder), CFG (config.json), LOG
# (app.log), IN_PORT (where the program sends: our oscdump), OUT_PORT (where
# the program listens).
new_home() {
    HOME_DIR=$(mktemp -d -p "$E2E_TMP" home.XXXXXX)
    APP_DIR=$HOME_DIR/.config/Tessarune
    mkdir -p "$APP_DIR"
    CFG=$APP_DIR/config.json
    LOG=$APP_DIR/app.log
    read -r IN_PORT OUT_PORT < <("${E2E_HELPER[@]}" free-ports 2)
}

# write_config [KEY=JSON | links+=PARAM=TEXT | links=JSON]...: the default
# record with the ports of new_home and these changes, written to CFG; the
# form the program must rewrite it in goes to CFG_EXPECTED.
write_config() {
    CFG_EXPECTED=$HOME_DIR/expected.json
    "${E2E_HELPER[@]}" config-write "$CFG" "$CFG_EXPECTED" \
        "vrc_in_port=$IN_PORT" "vrc_out_port=$OUT_PORT" "$@" \
        <"$E2E_ROOT/tests/fixtures/config/defaults.json"
}

# start_osc_peer LABEL: oscdump on IN_PORT, printing to OSC_DUMP; returns once
# a probe message of our own has come through, so nothing sent later is lost.
start_osc_peer() {
    spawn "$1.oscdump" oscdump -L "$IN_PORT"
    OSC_PID=$SPAWNED
    OSC_DUMP=$E2E_LOGS/$1.oscdump.log
    wait_for 5 osc_probe
}
osc_probe() {
    oscsend 127.0.0.1 "$IN_PORT" /e2e/probe i 1 2>/dev/null
    grep -q '/e2e/probe' "$OSC_DUMP"
}

# start_app LABEL: the program with the private folders; APP_PID.
start_app() {
    APP_LABEL=$1
    spawn "$1.app" env -u APPDATA HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_CACHE_HOME="$HOME_DIR/.cache" \
        QT_LOGGING_RULES="qt.qpa.*=false" "$E2E_BIN"
    APP_PID=$SPAWNED
    E2E_HOMES+=("$1:$APP_DIR")
}

# log_has TEXT: a line of app.log ends with TEXT (line ends CRLF or LF).
log_has() { tr -d '\r' <"$LOG" 2>/dev/null | grep -q -- "$1\$"; }

# app_ready: the program is up and its listener bound (the log says so).
app_ready() {
    wait_for 10 grep -q "OSC listen 127.0.0.1:$OUT_PORT" "$LOG" 2>/dev/null
}

# why_not_running: a reason line for a program that is gone.
why_gone() {
    if running "$APP_PID"; then echo "still running"; return; fi
    wait "$APP_PID" 2>/dev/null
    echo "the program exited with code $? ($(tail -c 300 "$E2E_LOGS/$APP_LABEL.app.log" | tr '\n' ' '))"
}

# The absence of a window is an answer too: e2e.py's status 1, not a server
# that did not answer (124), so the "gone" checks cannot pass on a hang.
icon_geometry() { "${E2E_HELPER[@]}" docked "$E2E_APP" "$APP_PID"; }
icon_docked() { icon_geometry >/dev/null; }
icon_undocked() { icon_geometry >/dev/null; [ $? -eq 1 ]; }
wait_docked() { wait_for "${1:-10}" icon_docked; }
icon_centre() {
    local x y w h
    read -r x y w h < <(icon_geometry) || return 1
    echo "$((x + w / 2)) $((y + h / 2))"
}

# Viewable top-level windows of the program: ID X Y W H TYPE NAME.
app_windows() { "${E2E_HELPER[@]}" windows "$E2E_APP" "$APP_PID"; }

# The balloon: Qt draws it as a tool-tip window.
balloon_geometry() {
    app_windows | awk '$6 == "tooltip" { print $2, $3, $4, $5; found = 1; exit } END { exit !found }'
}
balloon_shown() { balloon_geometry >/dev/null; }
balloon_gone() { local windows; windows=$(app_windows) && ! awk '$6 == "tooltip" { found = 1 } END { exit !found }' <<<"$windows"; }

# Right click on the icon's centre; MENU_ID and MENU_GEOMETRY once it shows.
open_menu() {
    local before centre
    before=$(app_windows | awk '{ print $1 }')
    centre=$(icon_centre) || { MENU_WHY="the icon is not docked"; return 1; }
    # On a loaded machine a click now and then lands while the last menu is
    # still unmapping and opens nothing; a second click is what a person would do.
    local attempt
    for attempt in 1 2 3; do
        # shellcheck disable=SC2086
        xdotool mousemove $centre click 3
        wait_for 5 new_window "$before" && return 0
    done
    MENU_WHY="no menu window appeared after three right clicks at $centre"
    return 1
}
new_window() {
    local line
    line=$(app_windows | awk -v before="$1" 'BEGIN { n = split(before, b, "\n"); for (i = 1; i <= n; i++) seen[b[i]] = 1 }
        !($1 in seen) && $5 >= 60 && $6 != "tooltip" && $6 != "dialog" { print; exit }')
    [ -n "$line" ] || return 1
    MENU_ID=${line%% *}
    MENU_GEOMETRY=$(echo "$line" | awk '{ print $2, $3, $4, $5 }')
}
menu_closed() { local windows; windows=$(app_windows) && ! awk '{ print $1 }' <<<"$windows" | grep -qx "$MENU_ID"; }
# no_window_named REGEX: the server says no visible window has such a name
# (xdotool's status 1; 124 is no answer).
no_window_named() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; [ $? -eq 1 ]; }

# choose KEY...: keys in the open menu (Down from the top, Up from the bottom),
# then Return; waits for the menu to close.
choose() {
    local key
    for key in "$@"; do xdotool key "$key"; done
    xdotool key Return
    wait_for 5 menu_closed
}

clipboard() { bounded 5 xclip -o -selection clipboard 2>/dev/null; }
clipboard_is() { [ "$(clipboard)" = "$1" ]; }
# Puts TEXT on the clipboard from an xclip of ours that serves it until
# another program takes the clipboard over.
set_clipboard() {
    printf '%s' "$1" >"$E2E_TMP/clip"
    spawn xclip xclip -quiet -selection clipboard -i "$E2E_TMP/clip"
    wait_for 5 clipboard_is "$1"
}

screenshot() {
    mkdir -p "$E2E_OUT"
    import -window root "$E2E_OUT/$1.png" 2>/dev/null && note "screenshot: $E2E_OUT/$1.png"
}

osc_has() { grep -qF -- "$1" "$OSC_DUMP"; }
# Line number of the first dump line holding TEXT.
osc_line() { grep -nF -- "$1" "$OSC_DUMP" | head -n1 | cut -d: -f1; }

# config_value_is KEY JSON: config.json holds KEY with that value.
config_value_is() { [ "$("${E2E_HELPER[@]}" value "$CFG" "$1")" = "$2" ]; }

# Ends the step's output: the script's counts for the runner.
finish() {
    echo "$E2E_SCRIPT: $E2E_PASSED passed, $E2E_FAILED failed"
    [ "$E2E_FAILED" -eq 0 ]
}
