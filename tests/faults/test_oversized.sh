#!/usr/bin/env bash
# A config.json of 2 GB (sparse: the user's bytes, then a hole that costs no
# disk), which once took the program to 4 GB of memory and froze its tray:
#  - at start: set aside unread as config.json.broken-<stamp> with all its
#    bytes, a WARNING giving its size, the defaults written; the program's
#    memory stays small and a right click opens its menu;
#  - while it runs (the user's file grown to 2 GB in place): "Config not
#    reloaded" with the size, the settings in use kept (a trigger answers),
#    memory small, the menu opens; the next save (a toggle of "有効") sets
#    the file aside and writes the record.
# Usage: tests/faults/test_oversized.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"

BIG=$((2 * 1024 * 1024 * 1024))
# Far below what reading such a file takes, well above the program's own need.
MAX_PEAK_KB=$((200 * 1024))

# A 2 GB file must not outlive the test, nor be copied with the logs.
drop_big_files() { [ -n "${APP_DIR:-}" ] && find "$APP_DIR" -maxdepth 1 -size +100M -delete 2>/dev/null; }
trap 'drop_big_files; cleanup' EXIT

faults_display

DEFAULTS=$E2E_TMP/defaults.expected
"${E2E_HELPER[@]}" config-write /dev/null "$DEFAULTS" <"$DEFAULTS_JSON"

# The most memory the program has held (VmHWM), in KiB.
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$APP_PID/status" 2>/dev/null; }
memory_stayed_small() {
    local peak
    peak=$(peak_kb)
    note "$1: peak resident memory $((${peak:-0} / 1024)) MiB"
    check "$1" "peak resident memory ${peak:-?} KiB, more than $MAX_PEAK_KB" test "${peak:-999999999}" -le "$MAX_PEAK_KB"
}
broken_files() { compgen -G "$APP_DIR/config.json.broken-*"; }
set_aside_whole() { [ -n "$1" ] && [ "$(stat -c %s "$1")" -eq "$BIG" ]; }
started() { grep -aq ' INFO OSC listen \| ERROR OSC start failed' "$LOG" 2>/dev/null; }
started_or_gone() { started || ! running "$APP_PID"; }

# menu_opens NAME: a right click on the icon opens the menu; Escape closes it.
menu_opens() {
    local start ms
    start=$(date +%s%N)
    if open_menu; then
        ms=$((($(date +%s%N) - start) / 1000000))
        note "$1: the menu showed ${ms} ms after the first right click"
        xdotool key Escape
        wait_for 5 menu_closed
        pass "$1"
    else
        fail "$1" "$MENU_WHY"
    fi
}

# --- At start ------------------------------------------------------------------------
new_home
user_config
truncate -s "$BIG" "$CFG"
note_default_port
start_app_isolated oversized_start
if ! wait_for 20 started_or_gone || ! started; then
    exit_reason
    fail oversized_start_setup "no OSC line in app.log within 20 s: $REASON"
else
    aside=$(broken_files | head -n1)
    check oversized_start_set_aside_whole "set aside: '${aside##*/}' ($(ls -l "$APP_DIR" | tr '\n' '|'))" \
        set_aside_whole "$aside"
    check oversized_start_warned "no WARNING naming ${aside##*/}: $(grep -a ' WARNING ' "$LOG" | tr -d '\r' | tr '\n' '|')" \
        grep -aq " WARNING Config set aside as ${aside##*/}: larger than 4 MiB ($BIG bytes)" "$LOG"
    check oversized_start_defaults_written "$(config_is "$CFG" "$DEFAULTS"; echo "$WHY")" config_is "$CFG" "$DEFAULTS"
    if wait_docked 10; then
        wait_for 5 balloon_gone
        menu_opens oversized_start_menu_opens
    else
        fail oversized_start_menu_opens "the icon did not dock"
    fi
    memory_stayed_small oversized_start_memory_small
    if ! default_port_usable; then
        note "port 9001 is taken here and no network namespace is allowed: no trigger tried"
    elif trigger_answered url02 "$(default_text url02)" 9001; then pass oversized_start_answers
    else fail oversized_start_answers "$ANSWER_WHY"; fi
fi
sigterm_exits_0 oversized_start_sigterm_exits_0
drop_big_files

# --- While running ---------------------------------------------------------------------
new_home
user_config
start_osc_peer running || note "oscdump did not answer the probe"
start_app running
if ! app_ready || ! wait_docked 10; then
    fail oversized_running_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
wait_for 5 balloon_gone
warnings() { count_in "$LOG" ' WARNING Config not reloaded: '; }
warnings_above() { [ "$(warnings)" -gt "$1" ]; }
w=$(warnings)
reloads=$(count_in "$LOG" ' INFO Config reloaded')
# Grown in place, as a runaway writer would: the user's bytes, then 2 GB.
truncate -s "$BIG" "$CFG"
check oversized_running_warned "no WARNING within 10 s: $(tail -n 2 "$LOG" | tr -d '\r' | tr '\n' '|')" \
    wait_for 10 warnings_above "$w"
check oversized_running_warning_gives_size "$(grep -a ' WARNING Config not reloaded' "$LOG" | tail -n1 | tr -d '\r')" \
    grep -aq " WARNING Config not reloaded: larger than 4 MiB ($BIG bytes); the settings in use are kept and the file is set aside at the next save" "$LOG"
menu_opens oversized_running_menu_opens
if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass oversized_running_record_kept
else fail oversized_running_record_kept "$ANSWER_WHY"; fi
check oversized_running_not_reloaded "a reload happened" test "$(count_in "$LOG" ' INFO Config reloaded')" -eq "$reloads"
check oversized_running_file_kept "config.json is $(stat -c %s "$CFG") bytes; $(ls "$APP_DIR" | tr '\n' ' ')" \
    test "$(stat -c %s "$CFG")" -eq "$BIG" -a -z "$(broken_files)"
memory_stayed_small oversized_running_memory_small

# The next save: the 2 GB file goes aside whole, the record is written.
menu_rounds 1 Down || note "toggling 有効: $MENU_WHY"
OFF=$(expected_with 'enabled=false')
off_saved() { config_is "$CFG" "$OFF"; }
check oversized_running_next_save_writes_record "$(config_is "$CFG" "$OFF"; echo "$WHY")" wait_for 5 off_saved
aside=$(broken_files | head -n1)
check oversized_running_next_save_set_aside_whole "set aside: '${aside##*/}' ($(ls -l "$APP_DIR" | tr '\n' '|'))" \
    set_aside_whole "$aside"
check oversized_running_set_aside_warned "no WARNING naming ${aside##*/}" \
    grep -aq " WARNING Config set aside as ${aside##*/}: larger than 4 MiB ($BIG bytes)" "$LOG"
memory_stayed_small oversized_running_memory_small_after_save
errors=$(error_count "$LOG")
check oversized_running_no_error_lines "$errors ERROR lines: $(errors_of "$LOG" | cut -c1-300)" test "$errors" -eq 0
sigterm_exits_0 oversized_running_sigterm_exits_0
stop "$OSC_PID"
drop_big_files
finish
