#!/usr/bin/env bash
# config.json edited by hand while the program runs:
#  - written in place (a new link): loaded, "Config reloaded", the new link
#    answers at once;
#  - replaced the way editors save (a new file renamed over the old) with
#    another listening port: loaded, the listener moves to the new port;
#  - the program's own saves (a toggle of "有効") are not reloaded;
#  - an edit that cannot be parsed: a WARNING with the reason, the record in
#    memory stays in use, the file is not touched; the next save sets it
#    aside with its bytes and writes the record.
# Usage: tests/faults/test_live_edit.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
faults_display

reloads() { count_in "$LOG" ' INFO Config reloaded'; }
reloads_above() { [ "$(reloads)" -gt "$1" ]; }
# edit_by_rename CHANGES...: the same, saved as a new file renamed over it.
edit_by_rename() {
    local out
    out=$(expected_with "$@")
    cp "$out" "$APP_DIR/.config.json.swp" && mv "$APP_DIR/.config.json.swp" "$CFG"
}

new_home
user_config
start_osc_peer live || note "oscdump did not answer the probe"
start_app live
if ! app_ready || ! wait_docked 10; then
    fail live_edit_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
wait_for 5 balloon_gone

# --- In place: a new link ------------------------------------------------------------
LIVE_PARAM=liveB LIVE_TEXT=https://example.com/live/added-by-hand
n=$(reloads)
edit_in_place "links+=$LIVE_PARAM=$LIVE_TEXT"
check live_edit_in_place_reloaded "no \"Config reloaded\" within 5 s: $(tail -n 2 "$LOG" | tr -d '\r' | tr '\n' '|')" \
    wait_for 5 reloads_above "$n"
if trigger_answered "$LIVE_PARAM" "$LIVE_TEXT"; then pass live_edit_in_place_link_answers
else fail live_edit_in_place_link_answers "$ANSWER_WHY"; fi

# --- Renamed over: another port ---------------------------------------------------------
read -r NEW_OUT < <("${E2E_HELPER[@]}" free-ports 1)
n=$(reloads)
listens=$(count_in "$LOG" "INFO OSC listen 127.0.0.1:$NEW_OUT ")
edit_by_rename "links+=$LIVE_PARAM=$LIVE_TEXT" "vrc_out_port=$NEW_OUT"
check live_edit_replaced_reloaded "no \"Config reloaded\" within 5 s: $(tail -n 2 "$LOG" | tr -d '\r' | tr '\n' '|')" \
    wait_for 5 reloads_above "$n"
moved() { [ "$(count_in "$LOG" "INFO OSC listen 127.0.0.1:$NEW_OUT ")" -gt "$listens" ]; }
check live_edit_replaced_listener_moved "no \"OSC listen 127.0.0.1:$NEW_OUT\": $(tail -n 2 "$LOG" | tr -d '\r' | tr '\n' '|')" \
    wait_for 5 moved
if trigger_answered "$USER_PARAM" "$USER_TEXT" "$NEW_OUT"; then pass live_edit_replaced_answers_on_new_port
else fail live_edit_replaced_answers_on_new_port "$ANSWER_WHY"; fi
# A second edit after the rename is still seen: the watch follows the new file.
n=$(reloads)
edit_in_place "links+=$LIVE_PARAM=$LIVE_TEXT-2" "vrc_out_port=$NEW_OUT"
check live_edit_after_rename_still_watched "no \"Config reloaded\" within 5 s" wait_for 5 reloads_above "$n"
if trigger_answered "$LIVE_PARAM" "$LIVE_TEXT-2" "$NEW_OUT"; then pass live_edit_after_rename_answers
else fail live_edit_after_rename_answers "$ANSWER_WHY"; fi
OUT_PORT=$NEW_OUT

# --- The program's own save ---------------------------------------------------------------
n=$(reloads)
menu_rounds 1 Down || note "toggling 有効: $MENU_WHY"
OFF=$(expected_with "links+=$LIVE_PARAM=$LIVE_TEXT-2" "vrc_out_port=$NEW_OUT" 'enabled=false')
off_saved() { config_is "$CFG" "$OFF"; }
check live_edit_toggle_saved "$(config_is "$CFG" "$OFF"; echo "$WHY")" wait_for 5 off_saved
sleep 1.5
check live_edit_own_save_not_reloaded "$(($(reloads) - n)) reloads after the program's own save" test "$(reloads)" -eq "$n"
menu_rounds 1 Down || note "toggling 有効: $MENU_WHY"
ON=$(expected_with "links+=$LIVE_PARAM=$LIVE_TEXT-2" "vrc_out_port=$NEW_OUT")
on_saved() { config_is "$CFG" "$ON"; }
wait_for 5 on_saved

# --- An edit that cannot be parsed --------------------------------------------------------
warnings() { count_in "$LOG" ' WARNING Config not reloaded: '; }
warnings_above() { [ "$(warnings)" -gt "$1" ]; }
w=$(warnings)
n=$(reloads)
# Half of the file, as if the editor had been stopped half-way.
head -c "$(($(stat -c %s "$CFG") / 2))" "$ON" >"$HOME_DIR/half.json"
cp "$HOME_DIR/half.json" "$CFG.swp" && mv "$CFG.swp" "$CFG"
check live_edit_unusable_warned "no WARNING within 5 s: $(tail -n 2 "$LOG" | tr -d '\r' | tr '\n' '|')" wait_for 5 warnings_above "$w"
note "$(grep -a ' WARNING Config not reloaded' "$LOG" | tail -n1 | tr -d '\r' | cut -d' ' -f3-)"
check live_edit_unusable_gives_reason "the WARNING has no reason" grep -aq ' WARNING Config not reloaded: not valid JSON' "$LOG"
sleep 1
check live_edit_unusable_not_overwritten "config.json is no longer the half edit" cmp -s "$CFG" "$HOME_DIR/half.json"
check live_edit_unusable_not_reloaded "a reload happened" test "$(reloads)" -eq "$n"
check live_edit_unusable_not_set_aside_yet "$(ls "$APP_DIR" | tr '\n' ' ')" \
    test -z "$(compgen -G "$APP_DIR/config.json.broken-*")"
# The record in memory is still the one in use.
if trigger_answered "$LIVE_PARAM" "$LIVE_TEXT-2"; then pass live_edit_unusable_record_kept
else fail live_edit_unusable_record_kept "$ANSWER_WHY"; fi
# The next save: the half edit goes aside with its bytes, the record is written.
menu_rounds 1 Down || note "toggling 有効: $MENU_WHY"
check live_edit_next_save_writes_record "$(config_is "$CFG" "$OFF"; echo "$WHY")" wait_for 5 off_saved
aside=$(compgen -G "$APP_DIR/config.json.broken-*" | head -n1)
check live_edit_next_save_set_aside "$(ls "$APP_DIR" | tr '\n' ' ')" cmp -s "${aside:-/nonexistent}" "$HOME_DIR/half.json"
check live_edit_set_aside_warned "no WARNING naming ${aside##*/}" grep -aq " WARNING Config set aside as ${aside##*/}: not valid JSON" "$LOG"
errors=$(error_count "$LOG")
check live_edit_no_error_lines "$errors ERROR lines: $(errors_of "$LOG" | cut -c1-300)" test "$errors" -eq 0
sigterm_exits_0 live_edit_sigterm_exits_0
stop "$OSC_PID"
finish
