#!/usr/bin/env bash
# config.json edited by hand while the program has run out of file
# descriptors: its open-file limit (RLIMIT_NOFILE, what ulimit -n sets) is
# lowered with prlimit to the lowest descriptor it has free, so that every
# open() it makes fails with EMFILE, as a burst of sockets would leave it.
#  - the reload meets EMFILE: one WARNING "Config not read yet: ... Too many
#    open files; trying again"; the file is not set aside, not written, not
#    called unusable, and the settings in use stay;
#  - the limit raised again: the edit is read ("Config reloaded") and its new
#    link answers; nothing set aside, no ERROR line.
# Usage: tests/faults/test_descriptors.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
faults_display

reloads() { count_in "$LOG" ' INFO Config reloaded'; }
reloads_above() { [ "$(reloads)" -gt "$1" ]; }
retries() { count_in "$LOG" ' WARNING Config not read yet: '; }
retries_above() { [ "$(retries)" -gt "$1" ]; }
# The lowest descriptor number the program has free.
lowest_free_fd() {
    local n=0
    while [ -L "/proc/$APP_PID/fd/$n" ]; do n=$((n + 1)); done
    echo "$n"
}
soft_limit() { prlimit --pid "$APP_PID" --nofile --output SOFT --noheadings | tr -d ' '; }

new_home
user_config
start_osc_peer descriptors || note "oscdump did not answer the probe"
start_app descriptors
if ! app_ready || ! wait_docked 10; then
    fail descriptors_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
wait_for 5 balloon_gone

LIMIT=$(soft_limit)
FREE=$(lowest_free_fd)
if ! prlimit --pid "$APP_PID" --nofile="$FREE:"; then
    fail descriptors_setup "prlimit cannot lower the program's open-file limit"
    finish
    exit
fi
note "open-file limit lowered from $LIMIT to $FREE, the lowest descriptor free ($(ls "/proc/$APP_PID/fd" | wc -l) open)"

n=$(reloads)
r=$(retries)
NEW_PARAM=fdB NEW_TEXT=https://example.com/descriptors/added-while-out-of-descriptors
edit_in_place "links+=$NEW_PARAM=$NEW_TEXT"
check descriptors_reload_meets_emfile "no WARNING within 5 s: $(tail -n 2 "$LOG" | tr -d '\r' | tr '\n' '|')" \
    wait_for 5 retries_above "$r"
note "$(grep -a ' WARNING Config not read yet' "$LOG" | tail -n1 | tr -d '\r' | cut -d' ' -f3-)"
check descriptors_warning_gives_reason "the WARNING does not name EMFILE" \
    grep -aq ' WARNING Config not read yet: cannot be read for now: Too many open files; trying again' "$LOG"
# Several tries go by meanwhile (0.25 s, 0.5 s, 1 s, 2 s apart).
sleep 3
check descriptors_not_reloaded_meanwhile "a reload happened with no descriptor free" test "$(reloads)" -eq "$n"
check descriptors_never_called_unusable "$(grep -a ' WARNING Config not reloaded' "$LOG" | tr -d '\r' | tr '\n' '|')" \
    test "$(count_in "$LOG" ' WARNING Config not reloaded')" -eq 0
check descriptors_file_untouched "$(config_is "$CFG" "$EDITED"; echo "$WHY"); $(ls "$APP_DIR" | tr '\n' ' ')" \
    config_is "$CFG" "$EDITED"
check descriptors_not_set_aside "$(ls "$APP_DIR" | tr '\n' ' ')" test -z "$(compgen -G "$APP_DIR/config.json.broken-*")"
check descriptors_still_running "$(why_gone)" running "$APP_PID"

# Descriptors free again: the next try reads the edit.
prlimit --pid "$APP_PID" --nofile="$LIMIT:"
check descriptors_reloaded_once_free "no \"Config reloaded\" within 10 s of the limit raised: $(tail -n 2 "$LOG" | tr -d '\r' | tr '\n' '|')" \
    wait_for 10 reloads_above "$n"
if trigger_answered "$NEW_PARAM" "$NEW_TEXT"; then pass descriptors_edit_answers
else fail descriptors_edit_answers "$ANSWER_WHY"; fi
check descriptors_warned_once "$(($(retries) - r)) WARNING lines for one spell" test "$(($(retries) - r))" -eq 1
check descriptors_file_still_the_edit "$(config_is "$CFG" "$EDITED"; echo "$WHY")" config_is "$CFG" "$EDITED"
check descriptors_nothing_set_aside "$(ls "$APP_DIR" | tr '\n' ' ')" test -z "$(compgen -G "$APP_DIR/config.json.broken-*")"
errors=$(error_count "$LOG")
check descriptors_no_error_lines "$errors ERROR lines: $(errors_of "$LOG" | cut -c1-300)" test "$errors" -eq 0
sigterm_exits_0 descriptors_sigterm_exits_0
stop "$OSC_PID"
finish
