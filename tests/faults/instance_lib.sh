# shellcheck shell=bash
# Helpers of the fault tests of the single-instance guard (the lock file and
# the channel a later start calls), on top of lib.sh. Source it after lib.sh.

LOCK_NAME=tessarune.lock

# first_log: the log the program APP_PID writes, read through its open file,
# so that a log that went with its folder (still written, no longer named)
# is read too.
first_log() {
    local fd
    for fd in /proc/"$APP_PID"/fd/*; do
        case $(readlink "$fd" 2>/dev/null) in
        */app.log | */app.log\ \(deleted\)) tr -d '\r' <"$fd" 2>/dev/null; return ;;
        esac
    done
}
first_log_count() { local n; n=$(first_log | grep -ac -- "$1"); echo "${n:-0}"; }
first_log_above() { [ "$(first_log_count "$1")" -gt "$2" ]; }

# lock_pid: the first line of the folder's lock file (its process).
lock_pid() { head -n1 "$APP_DIR/$LOCK_NAME" 2>/dev/null | tr -d '\r'; }
lock_is_first() { [ "$(lock_pid)" = "$APP_PID" ]; }

# later_start LABEL [ENV=VALUE...]: one more start on HOME_DIR; SECOND_PID.
# START_AS (a command prefix, e.g. setpriv) runs it as another user.
START_AS=()
later_start() {
    local label=$1
    shift
    spawn "$label.app" "${START_AS[@]}" env -u APPDATA HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_CACHE_HOME="$HOME_DIR/.cache" \
        QT_LOGGING_RULES="qt.qpa.*=false" "$@" "$E2E_BIN"
    SECOND_PID=$SPAWNED
}

# hands_over LABEL [ENV=VALUE...]: a later start on HOME_DIR while APP_PID
# runs; passes LABEL when it ends with status 0 within 10 s, the running
# program heard it (its log and its balloon) and still runs.
hands_over() {
    local label=$1 told problems=()
    shift
    told=$(first_log_count 'Second start turned away')
    wait_for 5 balloon_gone
    later_start "$label" "$@"
    if ! wait_exit "$SECOND_PID" 10; then
        problems+=("the later start still runs after 10 s")
        stop "$SECOND_PID"
    elif [ "$EXIT_CODE" -ne 0 ]; then
        problems+=("the later start ended with status $EXIT_CODE ($(tail -c 200 "$E2E_LOGS/$label.app.log" | tr '\n' ' '))")
    fi
    wait_for 5 first_log_above 'Second start turned away' "$told" ||
        problems+=("the running program did not hear of it: $(first_log | tail -n 2 | tr '\n' '|')")
    if wait_for 5 balloon_shown; then screenshot "$label"
    else problems+=("no balloon on the running program"); fi
    running "$APP_PID" || problems+=("the running program is gone: $(why_gone)")
    if [ ${#problems[@]} -eq 0 ]; then pass "$label"
    else fail "$label" "$(IFS='; '; echo "${problems[*]}")"; fi
}

# The message box of a start that cannot take the lock over, by its title.
box_id() { xdotool search --all --onlyvisible --pid "$APP_PID" --name '^Tessarune$' 2>/dev/null | head -n1; }
box_open() { [ -n "$(box_id)" ]; }

# close_box: OK on the box, as a person would (a click to focus it, Return).
close_box() {
    local id X=0 Y=0 WIDTH=0 HEIGHT=0 WINDOW SCREEN
    id=$(box_id)
    [ -n "$id" ] || return 1
    eval "$(xdotool getwindowgeometry --shell "$id")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 3)) click 1
    xdotool key Return
    wait_for 3 box_gone && return 0
    xdotool windowfocus "$id" key Escape
    wait_for 3 box_gone
}
box_gone() { ! box_open; }

# refused PREFIX WHY: the start APP_PID cannot take the lock over: a box,
# the ERROR line naming the lock file and WHY, no listener, status 1 once
# the box is closed (PREFIX_box, PREFIX_error_logged, PREFIX_not_listening,
# PREFIX_exits_1).
refused() {
    local prefix=$1 why=$2 lock=$APP_DIR/$LOCK_NAME
    if wait_for 15 box_open; then
        pass "${prefix}_box"
        screenshot "$prefix-box"
    else
        fail "${prefix}_box" "no message box within 15 s: $(why_gone)"
    fi
    local logged
    logged=$(tr -d '\r' <"$LOG" | grep -a -A1 ' ERROR Cannot take over the lock$' | tail -n1)
    check "${prefix}_error_logged" "the ERROR lines: $(errors_of "$LOG" | cut -c1-300)" \
        test "$logged" = "$lock: $why"
    check "${prefix}_not_listening" "it listens: $(grep -a 'OSC listen' "$LOG" | head -n1)" \
        test "$(count_in "$LOG" 'OSC listen')" -eq 0
    close_box
    if wait_exit "$APP_PID" 5; then
        check "${prefix}_exits_1" "exit code $EXIT_CODE" test "$EXIT_CODE" -eq 1
    else
        fail "${prefix}_exits_1" "still running 5 s after the box was closed"
        stop "$APP_PID"
    fi
}
