# shellcheck shell=bash
# Helpers of the fault tests, on top of the end-to-end harness's own (its
# X server, tray host, private homes, spawn/stop by PID, polling waits, the
# bounded X and OSC tools).
# Source it from a test script with the build folder as argument.
#
# Everything a test leaves behind (logs, screenshots, each program's
# config.json and app.log) goes to BUILD/faults.

FAULTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FAULTS_BUILD=$(cd "${1:?build folder}" && pwd)
export TESSARUNE_E2E_BIN=${TESSARUNE_E2E_BIN:-$FAULTS_BUILD/src/tessarune}
# The harness files its output under E2E_BUILD/e2e; point it at our folder and
# move its output up one level, leaving the end-to-end step's folder alone.
E2E_BUILD=$FAULTS_BUILD/faults
# shellcheck source=../e2e/lib.sh
source "$FAULTS_DIR/../e2e/lib.sh"
rmdir "$E2E_LOGS" "$E2E_OUT/logs" "$E2E_OUT" 2>/dev/null
E2E_OUT=$FAULTS_BUILD/faults
E2E_LOGS=$E2E_OUT/logs/$E2E_SCRIPT
mkdir -p "$E2E_LOGS"

FPY=("$PY" "$FAULTS_DIR/faults.py")
XMENU=("$PY" "$FAULTS_DIR/xmenu.py")
DEFAULTS_JSON=$E2E_ROOT/tests/fixtures/config/defaults.json

# The display and tray host every test needs; a FAIL line and the end of the
# script when they do not come up.
faults_display() {
    if ! start_display; then fail "${E2E_SCRIPT}_setup" "no X server"; finish; exit; fi
    if ! start_tray_host; then fail "${E2E_SCRIPT}_setup" "trayer's panel did not appear"; finish; exit; fi
}

# A link of the user's own, beside the stored defaults: what every test
# triggers and expects to find intact in config.json afterwards.
USER_PARAM=faultA
USER_TEXT=https://example.com/fault/users-own-link
user_config() { write_config "links+=$USER_PARAM=$USER_TEXT" "$@"; }

# ERROR records in a log (each line starts with the date and time).
count_in() { local n; n=$(grep -ac -- "$2" "$1" 2>/dev/null); echo "${n:-0}"; }
error_count() { count_in "$1" '^[0-9-]* [0-9:,]* ERROR '; }
errors_of() { grep -a -A1 '^[0-9-]* [0-9:,]* ERROR ' "$1" 2>/dev/null | tr -d '\r' | tr '\n' '|'; }
listen_count() { count_in "$LOG" "INFO OSC listen 127.0.0.1:$OUT_PORT "; }
# listens_above N: more than N "OSC listen" lines on our port (a start done).
listens_above() { [ "$(listen_count)" -gt "$1" ]; }

# The expected file of the user's record with CHANGES, in the program's form,
# for the home of new_home: prints its path.
expected_with() {
    local out
    out=$(mktemp -p "$HOME_DIR" expected.XXXXXX)
    "${E2E_HELPER[@]}" config-write /dev/null "$out" "vrc_in_port=$IN_PORT" "vrc_out_port=$OUT_PORT" \
        "links+=$USER_PARAM=$USER_TEXT" "$@" <"$DEFAULTS_JSON"
    echo "$out"
}
# edit_in_place CHANGES...: the user's record with CHANGES, written over
# config.json's own bytes (truncated and rewritten, as a plain editor does);
# EDITED names the file with the bytes written.
edit_in_place() {
    local out
    out=$(expected_with "$@")
    "$PY" -c 'import sys
data = open(sys.argv[2], "rb").read()
with open(sys.argv[1], "r+b") as f:
    f.truncate(0)
    f.write(data)' "$CFG" "$out"
    EDITED=$out
}

# config_is FILE EXPECTED: the same bytes; WHY says where they differ.
config_is() { WHY=$("${E2E_HELPER[@]}" same-bytes "$1" "$2"); }

# menu_rounds COUNT KEY... [-- LOG TEXT]: COUNT times the real menu by a right
# click on the icon and KEYs then Return (xmenu.py); ROUNDS is how many
# completed, MENU_WHY what stopped it. MENU_SPOT carries the spot of the
# next click from one call to the next, so that no two calls' clicks make a
# double click.
MENU_SPOT=0
menu_rounds() {
    local geometry out
    geometry=$(icon_geometry) || { ROUNDS=0; MENU_WHY="the icon is not docked"; return 1; }
    # shellcheck disable=SC2086
    out=$("${XMENU[@]}" --spot="$MENU_SPOT" $geometry "$@")
    local status=$?
    MENU_SPOT=$(echo "$out" | awk '/^spot/ { print $2 }')
    MENU_SPOT=${MENU_SPOT:-0}
    ROUNDS=$(echo "$out" | awk '/^rounds/ { print $2 }')
    MENU_WHY=$(echo "$out" | sed -n 's/^stuck: //p')
    return $status
}

# trigger_answered PARAM TEXT [PORT]: a marker on the clipboard, then
# "PARAM T" to the listener; true once the clipboard holds TEXT and, with an
# OSC peer running, the reset has arrived. ANSWER_WHY says what was missing.
trigger_answered() {
    local param=$1 text=$2 port=${3:-$OUT_PORT} resets=0
    set_clipboard "fault marker $param $RANDOM" || { ANSWER_WHY="cannot set the clipboard marker"; return 1; }
    [ -n "${OSC_DUMP:-}" ] && resets=$(grep -c "/avatar/parameters/$param F" "$OSC_DUMP")
    osc_send "$port" "/avatar/parameters/$param" T
    if ! wait_for 10 clipboard_is "$text"; then
        ANSWER_WHY="clipboard holds '$(clipboard)' 10 s after $param T to port $port, not '$text'"
        return 1
    fi
    if [ -n "${OSC_DUMP:-}" ] && ! wait_for 5 resets_above "$param" "$resets"; then
        ANSWER_WHY="no new /avatar/parameters/$param F at oscdump"
        return 1
    fi
}
resets_above() { [ "$(grep -c "/avatar/parameters/$1 F" "$OSC_DUMP")" -gt "$2" ]; }

# --- A network of the program's own ----------------------------------------------
#
# A program that fell back to the defaults listens on 9001 and sends to 9000,
# ports that other programs on a shared machine may use. Where the kernel
# allows it, such a program runs in a network namespace of its own (with
# only a loopback), and the triggers are sent from inside it. The X server is
# reached through its socket file, which the namespace does not hide.

netns_works() {
    [ -n "${NETNS_OK:-}" ] || { unshare -n sh -c 'ip link set lo up' 2>/dev/null && NETNS_OK=yes || NETNS_OK=no; }
    [ "$NETNS_OK" = yes ]
}

# start_app_isolated LABEL: like start_app, in a network of its own when the
# machine allows; APP_NETNS tells which.
start_app_isolated() {
    APP_LABEL=$1
    if netns_works; then
        APP_NETNS=yes
        # unshare and sh exec the program: APP_PID is the program's PID.
        spawn "$1.app" unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
            env -u APPDATA HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_CACHE_HOME="$HOME_DIR/.cache" \
            QT_LOGGING_RULES="qt.qpa.*=false" "$E2E_BIN"
        APP_PID=$SPAWNED
    else
        APP_NETNS=no
        start_app "$1"
    fi
}

# osc_send PORT ADDRESS TYPES...: oscsend into the program's network.
osc_send() {
    if [ "${APP_NETNS:-no}" = yes ] && running "$APP_PID"; then
        bounded "$X_LIMIT" nsenter -t "$APP_PID" -n oscsend 127.0.0.1 "$@" 2>/dev/null
    else
        oscsend 127.0.0.1 "$@" 2>/dev/null
    fi
}

# The default port can be used for a trigger: the program has a network of
# its own, or 9001 was free before it started (DEFAULT_PORT_FREE).
default_port_usable() { [ "${APP_NETNS:-no}" = yes ] || [ "${DEFAULT_PORT_FREE:-no}" = yes ]; }
note_default_port() {
    DEFAULT_PORT_FREE=no
    [ "${APP_NETNS:-no}" = yes ] && return
    "${FPY[@]}" port-free 9001 && DEFAULT_PORT_FREE=yes
}

default_text() { "$PY" -c 'import json, sys
print(next(l["text"] for l in json.load(open(sys.argv[1]))["links"] if l["param"] == sys.argv[2]))' "$DEFAULTS_JSON" "$1"; }

# exit_reason: REASON says why the program is gone (its exit code and the
# end of its standard error). Run it in the script's own shell, not in $(),
# so that the exit code is the program's.
exit_reason() {
    if running "$APP_PID"; then REASON="still running"; return; fi
    wait "$APP_PID" 2>/dev/null
    local code=$?
    REASON="the program exited with code $code ($(grep -v XDG_RUNTIME_DIR "$E2E_LOGS/$APP_LABEL.app.log" 2>/dev/null | tail -c 300 | tr '\n' ' '))"
}

# sigterm_exits_0 NAME: SIGTERM ends the program with exit code 0.
sigterm_exits_0() {
    kill -TERM "$APP_PID" 2>/dev/null
    if wait_exit "$APP_PID" 5; then
        check "$1" "exit code $EXIT_CODE after SIGTERM" test "$EXIT_CODE" -eq 0
    else
        fail "$1" "still running 5 s after SIGTERM"
        stop "$APP_PID"
    fi
}

# sigterm_exits_within_1s PREFIX WAIT WHAT: SIGTERM ends the program with exit
# code 0 within a second (checks PREFIX_sigterm_exits_0 and
# PREFIX_sigterm_within_1s); after WAIT seconds it counts as stuck. WHAT ends
# the note, e.g. "during a lookup".
sigterm_exits_within_1s() {
    local prefix=$1 limit=$2 what=$3 start ms
    kill -TERM "$APP_PID"
    start=$(date +%s%N)
    if wait_exit "$APP_PID" "$limit"; then
        ms=$((($(date +%s%N) - start) / 1000000))
        note "exit $EXIT_CODE ${ms} ms after SIGTERM $what"
        check "${prefix}_sigterm_exits_0" "exit code $EXIT_CODE" test "$EXIT_CODE" -eq 0
        check "${prefix}_sigterm_within_1s" "${ms} ms" test "$ms" -le 1000
    else
        fail "${prefix}_sigterm_within_1s" "still running $limit s after SIGTERM"
        stop "$APP_PID"
    fi
}

# The settings dialog and its "保存" warning box, found by their titles.
TITLE="Tessarune 設定"
window_id() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }
dialog_open() { [ -n "$(window_id "^$TITLE\$")" ]; }
dialog_closed() { no_window_named "^$TITLE\$"; }
warning_open() { [ -n "$(window_id '^保存$')" ]; }
warning_closed() { no_window_named '^保存$'; }
