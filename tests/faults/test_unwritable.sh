#!/usr/bin/env bash
# The configuration folder cannot be written. Permissions stop nothing when
# the tests run as root, so a plain file stands where the folder should be:
#  - at start (the folder never existed): the program runs on the defaults,
#    listens, and ends normally;
#  - at a toggle of "有効" (the folder was moved away and a file put in its
#    place): "Failed to save config" is logged, nothing is lost;
#  - at "保存" in the settings dialog: the warning box "保存" appears, the
#    dialog stays open, an ERROR line is logged; cancelling keeps the file.
# Usage: tests/faults/test_unwritable.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
faults_display

# block: the folder moved to Tessarune.away (the program's open log follows
# it there) and a file in its place. unblock: the other way round.
block() {
    mv "$APP_DIR" "$APP_DIR.away" &&
        printf 'a file where the folder should be\n' >"$APP_DIR" &&
        cp "$APP_DIR" "$HOME_DIR/in-the-way.copy"
    AWAY_LOG=$APP_DIR.away/app.log
}
unblock() { rm -f "$APP_DIR" && mv "$APP_DIR.away" "$APP_DIR"; }
in_the_way_kept() { cmp -s "$APP_DIR" "$HOME_DIR/in-the-way.copy"; }
# Only the file, the log and the running program's lock in the folder: no
# temporary file left over.
folder_clean() { [ "$(ls -A "$APP_DIR" | grep -vx tessarune.lock | sort | tr '\n' ' ')" = "app.log config.json " ]; }
error_line() { grep -aq " ERROR $2" "$1" 2>/dev/null; }

# --- (a) At start --------------------------------------------------------------
new_home
rmdir "$APP_DIR"
printf 'a file where the folder should be\n' >"$APP_DIR"
cp "$APP_DIR" "$HOME_DIR/in-the-way.copy"
unset OSC_DUMP
note_default_port
start_app_isolated at_start
if wait_docked 10; then pass unwritable_at_start_runs
else fail unwritable_at_start_runs "no icon within 10 s: $(why_gone)"; fi
url02=$(default_text url02)
if ! default_port_usable; then
    note "port 9001 is taken on this machine and no network namespace is allowed: the defaults' listener is not tried"
elif trigger_answered url02 "$url02" 9001; then
    pass unwritable_at_start_listens_on_defaults
else
    fail unwritable_at_start_listens_on_defaults "$ANSWER_WHY"
fi
check unwritable_at_start_file_kept "the file standing in the folder's place was changed" in_the_way_kept
# The log's own folder is the one that cannot be made, so the failure to
# save can only be told on the program's standard error.
check unwritable_at_start_reported "the program said nothing about the folder (no app.log can exist; standard error: $(grep -v XDG_RUNTIME "$E2E_LOGS/at_start.app.log" | tr '\n' '|' | cut -c1-200))" \
    grep -q 'Failed to save config' "$E2E_LOGS/at_start.app.log"
sigterm_exits_0 unwritable_at_start_sigterm_exits_0

# --- (b) At a toggle of "有効" ----------------------------------------------------
new_home
user_config
start_osc_peer toggle || note "oscdump did not answer the probe"
start_app toggle
if ! app_ready || ! wait_docked 10; then
    fail unwritable_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
wait_for 5 balloon_gone
block
# "有効" is the first item.
menu_rounds 1 Down || note "toggling 有効: $MENU_WHY"
if wait_for 5 error_line "$AWAY_LOG" "Failed to save config"; then
    pass unwritable_toggle_error_logged
    note "logged: $(grep -a -A1 ' ERROR Failed to save config' "$AWAY_LOG" | tr -d '\r' | tr '\n' '|')"
else
    fail unwritable_toggle_error_logged "no \"Failed to save config\": $(tail -n 3 "$AWAY_LOG" | tr -d '\r' | tr '\n' '|')"
fi
check unwritable_toggle_survived "$(why_gone)" running "$APP_PID"
check unwritable_toggle_file_kept "the file standing in the folder's place was changed" in_the_way_kept
unblock
check unwritable_toggle_config_intact "$(config_is "$CFG" "$CFG_EXPECTED"; echo "$WHY")" config_is "$CFG" "$CFG_EXPECTED"
check unwritable_toggle_no_leftovers "the folder holds: $(ls -A "$APP_DIR" | tr '\n' ' ')" folder_clean
# The folder is back: 有効 on again saves, and triggers are copied again.
menu_rounds 1 Down || note "toggling 有効: $MENU_WHY"
enabled_saved() { config_is "$CFG" "$CFG_EXPECTED"; }
check unwritable_toggle_saves_again "after the folder came back: $(config_is "$CFG" "$CFG_EXPECTED"; echo "$WHY")" \
    wait_for 5 enabled_saved
if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass unwritable_toggle_trigger_answered
else fail unwritable_toggle_trigger_answered "$ANSWER_WHY"; fi

# --- (c) At "保存" in the settings dialog -------------------------------------------

wait_for 5 balloon_gone
errors_before=$(error_count "$LOG")
block
# "設定..." is fourth from the bottom.
menu_rounds 1 Up Up Up Up || note "choosing 設定...: $MENU_WHY"
if ! wait_for 5 dialog_open; then
    screenshot unwritable-no-dialog
    fail unwritable_settings_dialog_opens "no window titled \"$TITLE\""
    unblock
    finish
    exit
fi
dialog=$(window_id "^$TITLE\$")
eval "$(xwininfo -id "$dialog" | awk '/Absolute upper-left X/ { print "dx=" $NF } /Absolute upper-left Y/ { print "dy=" $NF }
    /Width:/ { print "dw=" $NF } /Height:/ { print "dh=" $NF }')"
# Into the table (the dialog's middle) for the keyboard focus; Return is
# the dialog's default button, "保存".
xdotool mousemove $((dx + dw / 2)) $((dy + dh / 2)) click 1
xdotool key Return
if wait_for 5 warning_open; then
    screenshot unwritable-settings-warning
    pass unwritable_settings_warning_shown
    box=$(window_id '^保存$')
    note "warning box $(xwininfo -id "$box" | awk '/-geometry/ { print $2 }') over the dialog at ${dx},${dy} ${dw}x${dh}"
else
    screenshot unwritable-settings-warning
    fail unwritable_settings_warning_shown "no window titled \"保存\" within 5 s of 保存"
fi
check unwritable_settings_dialog_stays "the settings dialog closed although nothing was saved" dialog_open
new_errors=$(($(error_count "$AWAY_LOG") - errors_before))
check unwritable_settings_error_logged "$new_errors new ERROR lines: $(tail -n 3 "$AWAY_LOG" | tr -d '\r' | tr '\n' '|')" \
    test "$new_errors" -ge 1
note "logged: $(tail -n 2 "$AWAY_LOG" | tr -d '\r' | tr '\n' '|')"
check unwritable_settings_file_kept "the file standing in the folder's place was changed" in_the_way_kept
# The box takes the keyboard: Return is its OK. Then the folder comes back
# and the dialog is cancelled.
if warning_open; then
    xdotool key Return
    wait_for 5 warning_closed || { box=$(window_id '^保存$'); xdotool windowfocus "$box" key Escape; wait_for 5 warning_closed; }
fi
check unwritable_settings_warning_closes "the warning box does not close" warning_closed
unblock
if dialog_open; then
    xdotool key Escape
    wait_for 5 dialog_closed
fi
check unwritable_settings_cancelled "the dialog is still open after Escape" dialog_closed
check unwritable_settings_config_intact "$(config_is "$CFG" "$CFG_EXPECTED"; echo "$WHY")" config_is "$CFG" "$CFG_EXPECTED"
check unwritable_settings_no_leftovers "the folder holds: $(ls -A "$APP_DIR" | tr '\n' ' ')" folder_clean
check unwritable_settings_survived "$(why_gone)" running "$APP_PID"
if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass unwritable_settings_trigger_answered
else fail unwritable_settings_trigger_answered "$ANSWER_WHY"; fi
sigterm_exits_0 unwritable_sigterm_exits_0
stop "$OSC_PID"
finish
