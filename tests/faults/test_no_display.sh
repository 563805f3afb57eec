#!/usr/bin/env bash
# A display that is named but not there: a dead X server, an X server that
# accepts the connection and never answers, a Wayland socket nobody listens
# on or none at all. Each start ends within seconds with status 1 and the
# one-line bilingual message, never Qt's abort (status 134, "Reinstalling the
# application may fix this problem"), and writes nothing. A live display
# beside them still starts, so the check cannot pass by refusing them all.
# Every start runs in a network namespace of its own (an X server on a TCP
# port there reaches nobody else).
# Usage: tests/faults/test_no_display.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"

if ! netns_works; then
    fail no_display_setup "network namespaces are refused here (unshare -n): this test needs them"
    finish
    exit
fi

# A display number with no X server: no socket file, and none in the
# namespace's own abstract sockets (a new namespace has none).
DEAD=
for n in $(seq 170 199); do [ -e "/tmp/.X11-unix/X$n" ] || { DEAD=:$n; break; }; done
RUNTIME=$(mktemp -d -p "$E2E_TMP" runtime.XXXXXX)
chmod 700 "$RUNTIME"
# A socket file whose owner has gone: connect is refused.
"$PY" -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.close()' "$RUNTIME/stale-0"

# refused LABEL LIMIT SCRIPT VAR=VALUE...: the program started inside a fresh
# network namespace after the shell SCRIPT there (which may start a stand-in
# server), with only the display variables given; passes LABEL when it ends
# within LIMIT s with status 1, the one line and nothing written.
refused() {
    local label=$1 limit=$2 setup=$3 problems=() err
    shift 3
    new_home
    rmdir "$APP_DIR"
    err=$E2E_LOGS/$label.app.log
    # shellcheck disable=SC2016
    spawn "$label.app" unshare -n sh -c 'ip link set lo up && eval "$1" && shift && exec "$@"' sh "$setup" \
        env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u XDG_SESSION_TYPE -u QT_QPA_PLATFORM \
        -u APPDATA -u XDG_RUNTIME_DIR HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_CACHE_HOME="$HOME_DIR/.cache" "$@" "$E2E_BIN"
    local pid=$SPAWNED
    if ! wait_exit "$pid" "$limit"; then
        problems+=("still running after $limit s")
        stop "$pid"
    elif [ "$EXIT_CODE" -ne 1 ]; then
        problems+=("exit status $EXIT_CODE")
    fi
    # The stand-in server, when there is one, writes nothing to the output.
    grep -q 'needs a graphical desktop session with a system tray' "$err" ||
        problems+=("no word of a desktop session")
    [ "$(grep -c . "$err")" -eq 1 ] || problems+=("not one line")
    ! grep -qi 'Reinstalling\|platform plugin\|could not connect' "$err" || problems+=("Qt's own failure showed")
    [ -z "$(find "$HOME_DIR" -mindepth 1 -not -path "$HOME_DIR/.config")" ] ||
        problems+=("files were made: $(find "$HOME_DIR" -mindepth 1 | tr '\n' ' ')")
    if [ ${#problems[@]} -eq 0 ]; then pass "$label"
    else fail "$label" "$(IFS='; '; echo "${problems[*]}"): $(head -c 300 "$err" | tr '\n' '|')"; fi
}

# An X server on TCP that takes the connection and never sends its set-up
# reply; the program gives up on it after its limit of a few seconds.
# It lives as long as the program (its parent once sh has exec'ed it).
SILENT_X='python3 -c "
import os, socket, time
s = socket.socket(); s.bind((\"127.0.0.1\", 6057)); s.listen()
parent = os.getppid()
while os.getppid() == parent: time.sleep(0.1)
" </dev/null >/dev/null 2>&1 & sleep 0.3'

refused no_display_dead_x 10 : DISPLAY="$DEAD"
refused no_display_dead_x_chosen 10 : DISPLAY="$DEAD" QT_QPA_PLATFORM=xcb
refused no_display_silent_x 15 "$SILENT_X" DISPLAY=127.0.0.1:57
refused no_display_missing_wayland 10 : WAYLAND_DISPLAY=missing XDG_RUNTIME_DIR="$RUNTIME"
refused no_display_stale_wayland 10 : WAYLAND_DISPLAY=stale-0 XDG_RUNTIME_DIR="$RUNTIME"
refused no_display_wayland_session_only 10 : XDG_SESSION_TYPE=wayland XDG_RUNTIME_DIR="$RUNTIME"
refused no_display_neither_answers 10 : DISPLAY="$DEAD" WAYLAND_DISPLAY=missing XDG_RUNTIME_DIR="$RUNTIME"

# live LABEL SETUP VAR=VALUE...: the program started inside a fresh network
# namespace after the shell SCRIPT there, on the live X server; passes LABEL
# when its icon docks.
live() {
    local label=$1 setup=$2
    shift 2
    new_home
    user_config
    # shellcheck disable=SC2016
    spawn "$label.app" unshare -n sh -c 'ip link set lo up && eval "$1" && shift && exec "$@"' sh "$setup" \
        env -u APPDATA HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_CACHE_HOME="$HOME_DIR/.cache" \
        XDG_RUNTIME_DIR="$RUNTIME" QT_LOGGING_RULES="qt.qpa.*=false" "$@" "$E2E_BIN"
    APP_PID=$SPAWNED
    APP_LABEL=$label
    if app_ready && wait_docked 10; then pass "$label"
    else fail "$label" "$(why_gone)"; fi
    stop "$APP_PID"
}

faults_display
# A live X server (behind a dead Wayland name) still gets its tray icon.
live no_display_live_x_starts : WAYLAND_DISPLAY=missing
# One that hangs up on the first connection and answers the next (a loaded
# X server now and then does): asked again, not taken for gone.
HANGUP_X="python3 $FAULTS_DIR/hangup_once_x.py 6058 /tmp/.X11-unix/X${DISPLAY#:} </dev/null >/dev/null 2>&1 & sleep 0.3"
live no_display_hangup_once_x_starts "$HANGUP_X" DISPLAY=127.0.0.1:58
finish
