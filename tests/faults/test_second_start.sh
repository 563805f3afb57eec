#!/usr/bin/env bash
# Two starts on one configuration folder (autostart plus a start by hand):
#  - the second tells the first and ends with status 0, never listening or
#    saving; the first shows its balloon and logs the hand-over;
#  - the first, killed with SIGKILL, leaves its lock behind: the next start
#    takes it over, comes up and turns a later start away in its turn;
#  - a program on another folder runs beside it.
# Usage: tests/faults/test_second_start.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
faults_display

handed_over() { [ "$(count_in "$LOG" 'Second start turned away')" -gt "$1" ]; }

# second_start LABEL: one more start on HOME_DIR while APP_PID runs; passes
# LABEL when it ends with status 0 within 10 s and the running one heard it.
second_start() {
    local label=$1 first=$APP_PID told listens errors problems=()
    told=$(count_in "$LOG" 'Second start turned away')
    listens=$(listen_count)
    errors=$(error_count "$LOG")
    wait_for 5 balloon_gone
    spawn "$label.app" env -u APPDATA HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_CACHE_HOME="$HOME_DIR/.cache" \
        QT_LOGGING_RULES="qt.qpa.*=false" "$E2E_BIN"
    local second=$SPAWNED
    if ! wait_exit "$second" 10; then
        problems+=("the second start still runs after 10 s")
        stop "$second"
    elif [ "$EXIT_CODE" -ne 0 ]; then
        problems+=("the second start ended with status $EXIT_CODE")
    fi
    wait_for 5 handed_over "$told" || problems+=("the running program did not hear of it: $(tail -n 2 "$LOG" | tr -d '\r' | tr '\n' '|')")
    if wait_for 5 balloon_shown; then
        screenshot "$label-already-running"
    else
        problems+=("no balloon on the running program")
    fi
    [ "$(listen_count)" -eq "$listens" ] || problems+=("the second start opened a listener too")
    [ "$(error_count "$LOG")" -eq "$errors" ] || problems+=("new ERROR lines: $(errors_of "$LOG" | cut -c1-300)")
    running "$first" || problems+=("the first program is gone: $(why_gone)")
    if [ ${#problems[@]} -eq 0 ]; then pass "$label"
    else fail "$label" "$(IFS='; '; echo "${problems[*]}")"; fi
}

new_home
user_config
start_osc_peer first || note "oscdump did not answer the probe"
start_app first
if ! app_ready || ! wait_docked 10; then
    fail second_start_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
second_start second_start_turned_away
# The first one goes on as before: a toggle saves, a trigger is answered.
wait_for 5 balloon_gone
menu_rounds 1 Down || note "toggling 有効: $MENU_WHY"
OFF=$(expected_with 'enabled=false')
off_saved() { config_is "$CFG" "$OFF"; }
check second_start_first_still_saves "$(config_is "$CFG" "$OFF"; echo "$WHY")" wait_for 5 off_saved
menu_rounds 1 Down || note "toggling 有効: $MENU_WHY"
on_saved() { config_is "$CFG" "$CFG_EXPECTED"; }
wait_for 5 on_saved
if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass second_start_first_still_answers
else fail second_start_first_still_answers "$ANSWER_WHY"; fi

# --- A program on another folder is another instance -------------------------------
FIRST_HOME=$HOME_DIR FIRST_PID=$APP_PID FIRST_LOG=$LOG FIRST_OUT=$OUT_PORT FIRST_IN=$IN_PORT
new_home
user_config
start_app other_folder
check second_start_other_folder_runs "$(why_gone)" app_ready
stop "$APP_PID"
HOME_DIR=$FIRST_HOME APP_DIR=$FIRST_HOME/.config/Tessarune APP_PID=$FIRST_PID LOG=$FIRST_LOG OUT_PORT=$FIRST_OUT IN_PORT=$FIRST_IN
CFG=$APP_DIR/config.json CFG_EXPECTED=$HOME_DIR/expected.json APP_LABEL=first

# --- Killed: the lock it leaves never blocks a start ----------------------------------
{ kill -KILL "$APP_PID" && wait_exit "$APP_PID" 5; } 2>/dev/null
check second_start_lock_left_behind "no lock file after SIGKILL: $(ls -A "$APP_DIR" | tr '\n' ' ')" \
    test -e "$APP_DIR/tessarune.lock"
listens=$(listen_count)
start_app after_kill
if wait_for 10 listens_above "$listens" && wait_docked 10; then
    pass second_start_after_sigkill_comes_up
    if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass second_start_after_sigkill_answers
    else fail second_start_after_sigkill_answers "$ANSWER_WHY"; fi
    second_start second_start_after_sigkill_turned_away
    sigterm_exits_0 second_start_sigterm_exits_0
else
    fail second_start_after_sigkill_comes_up "the start after the kill did not come up: $(why_gone)"
fi
# Ended normally, it leaves no lock.
check second_start_lock_released "the lock is still there after a normal exit" test ! -e "$APP_DIR/tessarune.lock"
stop "$OSC_PID"
finish
