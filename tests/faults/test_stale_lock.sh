#!/usr/bin/env bash
# The configuration folder's tessarune.lock as a program may find it:
#  - left behind empty (a power cut while it was written), holding garbage,
#    or holding a PID under another host name (a restored backup, a renamed
#    PC; the PID gone, or one that runs here as something else): the start
#    takes it over ("Lock left behind taken over"), comes up, answers a
#    trigger, turns a later start away, and removes its lock at exit;
#  - a folder in its place, or a lock file that cannot be removed (made
#    immutable): a message box, an ERROR line naming the file, no listener,
#    status 1 once the box is closed, and the folder left as it was;
#  - the lock of a process that runs but never answers (it holds the file
#    with flock, as a running program does): never broken; the same box and
#    status 1, the file untouched.
# Usage: tests/faults/test_stale_lock.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
source "$FAULTS_DIR/instance_lib.sh"

# immutable FILE on|off: the file system's immutable flag (no unlink, even
# by root), set through the ioctl chattr uses.
IMMUTABLE=()
immutable() {
    "$PY" -c 'import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
flags = struct.unpack("i", fcntl.ioctl(fd, 0x80086601, struct.pack("i", 0)))[0]
flags = flags | 0x10 if sys.argv[2] == "on" else flags & ~0x10
fcntl.ioctl(fd, 0x40086602, struct.pack("i", flags))' "$1" "$2" 2>/dev/null
}
# The flag comes off before the harness removes its folder, however the script ends.
release_immutable() { local f; for f in "${IMMUTABLE[@]}"; do immutable "$f" off; done; }
trap 'release_immutable; cleanup' EXIT
faults_display

# A PID that ran a moment ago and is gone now.
sleep 0 &
DEAD_PID=$!
wait "$DEAD_PID"

# --- Left behind: taken over ----------------------------------------------------------
for kind in empty garbage foreign_dead foreign_live; do
    new_home
    user_config
    lock=$APP_DIR/$LOCK_NAME
    case $kind in
    empty) : >"$lock" ;;
    garbage) printf 'x\377\000 not a lock\n\n\001%s' "$(head -c 64 /dev/urandom | base64 -w0)" >"$lock" ;;
    foreign_dead) printf '%s\nTessarune\nother-pc.example\n' "$DEAD_PID" >"$lock" ;;
    # PID 1 runs here: under another host name it proves nothing.
    foreign_live) printf '1\nTessarune\nother-pc.example\n{5f1c0d2e}\n' >"$lock" ;;
    esac
    start_osc_peer "$kind" || note "oscdump did not answer the probe"
    start_app "$kind"
    if ! app_ready || ! wait_docked 10; then
        fail "stale_lock_${kind}_comes_up" "the program did not come up: $(why_gone)"
        stop "$OSC_PID"
        continue
    fi
    pass "stale_lock_${kind}_comes_up"
    check "stale_lock_${kind}_taken_over_logged" "$(grep -a 'Lock left behind' "$LOG" | head -n1 | tr -d '\r')" \
        grep -aq " INFO Lock left behind taken over: $lock (" "$LOG"
    check "stale_lock_${kind}_lock_is_its_own" "the lock holds '$(lock_pid)', the program is $APP_PID" lock_is_first
    check "stale_lock_${kind}_no_error" "$(errors_of "$LOG" | cut -c1-300)" test "$(error_count "$LOG")" -eq 0
    if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass "stale_lock_${kind}_answers"
    else fail "stale_lock_${kind}_answers" "$ANSWER_WHY"; fi
    hands_over "stale_lock_${kind}_later_start_hands_over"
    sigterm_exits_0 "stale_lock_${kind}_sigterm_exits_0"
    check "stale_lock_${kind}_lock_released" "the lock is still there after a normal exit" test ! -e "$lock"
    stop "$OSC_PID"
done

# --- Cannot be taken over ------------------------------------------------------------------
for kind in folder immutable silent_holder; do
    new_home
    user_config
    lock=$APP_DIR/$LOCK_NAME
    holder=
    case $kind in
    folder)
        mkdir "$lock" && echo kept >"$lock/inside"
        why="a folder is in its place"
        ;;
    immutable)
        printf '%s\nTessarune\nother-pc.example\n' "$DEAD_PID" >"$lock"
        if ! immutable "$lock" on; then
            fail stale_lock_immutable_setup "the file system refuses the immutable flag on $lock"
            continue
        fi
        IMMUTABLE+=("$lock")
        why="left behind and cannot be removed: Operation not permitted"
        ;;
    silent_holder)
        # Holds the lock like a running program, and never answers.
        spawn holder "$PY" -c 'import fcntl, sys, time
f = open(sys.argv[1], "w")
fcntl.flock(f, fcntl.LOCK_EX)
f.write("424242\nTessarune\nthis-host\n")
f.flush()
print("held", flush=True)
time.sleep(120)' "$lock"
        holder=$SPAWNED
        wait_for 5 grep -q held "$E2E_LOGS/holder.log"
        why="held by a running process that does not answer"
        ;;
    esac
    before=$(ls -la --time-style=+ "$lock" 2>/dev/null; cat "$lock" 2>/dev/null | od -c | head -n4)
    start_app "$kind"
    refused "stale_lock_$kind" "$why"
    after=$(ls -la --time-style=+ "$lock" 2>/dev/null; cat "$lock" 2>/dev/null | od -c | head -n4)
    check "stale_lock_${kind}_left_as_it_was" "before: $before; after: $after" test "$before" = "$after"
    if [ -n "$holder" ]; then
        check "stale_lock_${kind}_holder_still_runs" "the process holding the lock is gone" running "$holder"
        stop "$holder"
    fi
    if [ "$kind" = immutable ]; then immutable "$lock" off; fi
done
finish
