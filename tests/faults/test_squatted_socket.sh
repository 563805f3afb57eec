#!/usr/bin/env bash
# Another local user squatting the single-instance channel. The test makes
# two users with useradd (removed at the end, however the script ends): the
# victim, who runs the program, and the squatter, who first binds sockets
# where the victim's channel could be looked for in the temporary folder
# they share: the name the channel once had there (a predictable file), and
# the victim's fallback folder there (made first by the squatter, open to
# all). Every connection the squatter receives is recorded (and answered as
# the running program would).
#  - With XDG_RUNTIME_DIR (a folder of the victim's alone): the program
#    listens there; a later start reaches it and hands over; the squatter
#    receives nothing and cannot call the victim's channel.
#  - Without it: the squatted fallback is passed over with a WARNING naming
#    its owner, the channel goes to the victim's cache folder; a later start
#    reaches its own program; the squatter receives nothing.
# Usage: tests/faults/test_squatted_socket.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
source "$FAULTS_DIR/instance_lib.sh"

VICTIM=tvictim$$
SQUATTER=tsquat$$
SHARED=$(mktemp -d /tmp/tessarune-squat.XXXXXX)
USERS=()
users_gone() {
    local user
    for user in "${USERS[@]}"; do userdel "$user" 2>/dev/null; done
    rm -rf "$SHARED"
}
# The harness ends every process first (a user with processes cannot go).
trap 'cleanup; users_gone' EXIT
faults_display

for user in "$VICTIM" "$SQUATTER"; do
    if ! useradd --system --no-create-home --shell /usr/sbin/nologin "$user"; then
        fail squatted_setup "useradd $user failed"
        finish
        exit
    fi
    USERS+=("$user")
done
VICTIM_UID=$(id -u "$VICTIM")
SQUATTER_UID=$(id -u "$SQUATTER")
as_victim=(setpriv --reuid="$VICTIM" --regid="$VICTIM" --clear-groups)
as_squatter=(setpriv --reuid="$SQUATTER" --regid="$SQUATTER" --clear-groups)

# The shared temporary folder (sticky, like /tmp), the victim's home, its
# runtime folder, and a folder of the squatter's for its record.
chmod 0755 "$SHARED"
SHARED_TMP=$SHARED/tmp
mkdir -m 1777 "$SHARED_TMP"
HOME_DIR=$SHARED/victim
APP_DIR=$HOME_DIR/.config/Tessarune
CFG=$APP_DIR/config.json
LOG=$APP_DIR/app.log
RUNTIME=$SHARED/run-victim
mkdir -p "$APP_DIR" "$RUNTIME"
read -r IN_PORT OUT_PORT < <("${E2E_HELPER[@]}" free-ports 2)
user_config
chown -R "$VICTIM:" "$HOME_DIR" "$RUNTIME"
chmod 0700 "$HOME_DIR" "$RUNTIME"
SQUAT_DIR=$SHARED/squatter
mkdir "$SQUAT_DIR" && chown "$SQUATTER:" "$SQUAT_DIR"
SQUAT_LOG=$SQUAT_DIR/received.log

# The channel's key: the folder's canonical path, hashed.
KEY=$("$PY" -c 'import hashlib, os, sys
print(hashlib.sha256(os.path.realpath(sys.argv[1]).encode()).hexdigest()[:32])' "$APP_DIR")
OLD_NAME=$SHARED_TMP/tessarune-$KEY
FALLBACK=$SHARED_TMP/tessarune-$VICTIM_UID
spawn squatter "${as_squatter[@]}" "$PY" -c 'import os, select, socket, sys
log = open(sys.argv[1], "a", buffering=1)
os.mkdir(sys.argv[2])
os.chmod(sys.argv[2], 0o777)
socks = []
for path in sys.argv[3:]:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    os.chmod(path, 0o777)
    s.listen(16)
    socks.append(s)
print("listening", flush=True)
while True:
    ready, _, _ = select.select(socks, [], [])
    for s in ready:
        c, _ = s.accept()
        log.write("connection on %s\n" % s.getsockname())
        try:
            c.sendall(b"tessarune\n")
        except OSError:
            pass
        c.close()' "$SQUAT_LOG" "$FALLBACK" "$OLD_NAME" "$FALLBACK/tessarune-$KEY"
SQUAT_PID=$SPAWNED
if ! wait_for 5 grep -q listening "$E2E_LOGS/squatter.log"; then
    fail squatted_setup "the squatter does not listen: $(tail -c 300 "$E2E_LOGS/squatter.log")"
    finish
    exit
fi
received() { [ -s "$SQUAT_LOG" ] && tr '\n' '|' <"$SQUAT_LOG"; }

# start_victim LABEL ENV=VALUE...: the program as the victim.
start_victim() {
    APP_LABEL=$1
    shift
    spawn "$APP_LABEL.app" "${as_victim[@]}" env -u APPDATA HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_CACHE_HOME="$HOME_DIR/.cache" \
        TMPDIR="$SHARED_TMP" QT_LOGGING_RULES="qt.qpa.*=false" "$@" "$E2E_BIN"
    APP_PID=$SPAWNED
    E2E_HOMES+=("$APP_LABEL:$APP_DIR")
}
# socket_of_victim PATH: a socket owned by the victim, in a folder of its alone.
socket_of_victim() {
    [ -S "$1" ] && [ "$(stat -c %u "$1")" = "$VICTIM_UID" ] &&
        [ "$(stat -c '%u %a' "$(dirname "$1")")" = "$VICTIM_UID 700" ]
}
# squatter_calls PATH: the squatter connects to PATH; prints the error it met.
squatter_calls() {
    "${as_squatter[@]}" "$PY" -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(2)
try:
    s.connect(sys.argv[1])
    print("connected")
except OSError as e:
    print(type(e).__name__)' "$1"
}

# case PREFIX SOCKET ENV...: the program as the victim with ENV, its channel
# expected at SOCKET.
run_case() {
    local prefix=$1 socket=$2
    shift 2
    local env=("$@")
    : >"$SQUAT_LOG"
    START_AS=("${as_victim[@]}")
    start_osc_peer "$prefix" || note "oscdump did not answer the probe"
    start_victim "$prefix" "${env[@]}"
    if ! app_ready || ! wait_docked 10; then
        fail "${prefix}_comes_up" "the program did not come up: $(why_gone)"
        stop "$OSC_PID"
        return
    fi
    pass "${prefix}_comes_up"
    check "${prefix}_channel_private" "$(ls -la "$(dirname "$socket")" 2>&1 | tr '\n' '|')" socket_of_victim "$socket"
    hands_over "${prefix}_later_start_reaches_its_own" TMPDIR="$SHARED_TMP" "${env[@]}"
    if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass "${prefix}_answers"
    else fail "${prefix}_answers" "$ANSWER_WHY"; fi
    check "${prefix}_squatter_receives_nothing" "the squatter received: $(received)" test ! -s "$SQUAT_LOG"
    local met
    met=$(squatter_calls "$socket")
    check "${prefix}_squatter_cannot_call" "the squatter's call: $met" test "$met" = PermissionError
    check "${prefix}_no_error" "$(errors_of "$LOG" | cut -c1-300)" test "$(error_count "$LOG")" -eq 0
    sigterm_exits_0 "${prefix}_sigterm_exits_0"
    stop "$OSC_PID"
}

run_case squatted_runtime_dir "$RUNTIME/tessarune-$KEY" XDG_RUNTIME_DIR="$RUNTIME"

: >"$LOG"
run_case squatted_no_runtime_dir "$HOME_DIR/.cache/Tessarune/tessarune-$KEY"
passed_over() { tr -d '\r' <"$LOG" | grep -A1 ' WARNING Single-instance channel not put in a place$' | tail -n1; }
check squatted_fallback_passed_over "the WARNING lines: $(passed_over)" \
    test "$(passed_over)" = "$FALLBACK (temporary folder): belongs to user $SQUATTER_UID"
check squatted_squatter_still_there "the squatter is gone" running "$SQUAT_PID"
finish
