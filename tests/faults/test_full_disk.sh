#!/usr/bin/env bash
# A full disk: a 64 KiB tmpfs over the configuration folder and another over
# the autostart folder, filled up while the program runs.
#  - at start the autostart entry cannot be rewritten: its old bytes stay,
#    "Failed to set run at login" is logged;
#  - a toggle of "有効" cannot be saved: config.json keeps its old bytes,
#    "Failed to save config" names the full disk, nothing is reloaded or set
#    aside;
#  - "保存" in the settings dialog shows the warning box "保存", the dialog
#    stays open, the file is untouched;
#  - space freed, the next toggle saves and triggers are answered.
# Mounting needs root; where it is refused the script FAILS, it does not skip.
# Usage: tests/faults/test_full_disk.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"

MOUNTS=()
# The mounts go before the harness's cleanup removes the homes they sit in.
full_disk_cleanup() {
    local m
    [ -n "${APP_PID:-}" ] && stop "$APP_PID"
    for m in "${MOUNTS[@]}"; do umount -l "$m" 2>/dev/null; done
    cleanup
}
trap full_disk_cleanup EXIT

# small_fs DIR: a 64 KiB tmpfs mounted over DIR, holding what DIR held.
small_fs() {
    local dir=$1 keep
    keep=$(mktemp -d -p "$E2E_TMP" keep.XXXXXX)
    cp -a "$dir/." "$keep/" 2>/dev/null
    local why
    if ! why=$(mount -t tmpfs -o size=64k,mode=0755 tmpfs "$dir" 2>&1); then
        fail full_disk_setup "cannot mount a tmpfs over $dir (${why:-mount refused}; this test needs root and must not be skipped)"
        finish
        exit 1
    fi
    MOUNTS+=("$dir")
    cp -a "$keep/." "$dir/"
}
# fill DIR: every byte of DIR's file system taken by a filler file.
fill() {
    dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null
    dd if=/dev/zero of="$1/filler-tail" bs=1 2>/dev/null
    [ "$(df --output=avail -B1 "$1" | tail -n1 | tr -d ' ')" -eq 0 ]
}
unfill() { rm -f "$1/filler" "$1/filler-tail"; }
error_line() { grep -aq " ERROR $1" "$LOG" 2>/dev/null; }

faults_display
new_home
user_config
AUTOSTART=$HOME_DIR/.config/autostart
mkdir -p "$AUTOSTART"
# An entry of the user's own making: nobody's bytes but theirs.
printf '[Desktop Entry]\nType=Application\nName=Tessarune\nExec=/opt/mine/tessarune --my-own-flag\n' >"$AUTOSTART/io.github.tessarune.Tessarune.desktop"
ENTRY=$AUTOSTART/io.github.tessarune.Tessarune.desktop
cp "$ENTRY" "$HOME_DIR/entry.copy"
small_fs "$APP_DIR"
small_fs "$AUTOSTART"
check full_disk_autostart_filled "the autostart tmpfs still has room: $(df -h "$AUTOSTART" | tail -n1)" fill "$AUTOSTART"

start_osc_peer full || note "oscdump did not answer the probe"
start_app full
if ! app_ready || ! wait_docked 10; then
    fail full_disk_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi

# --- At start: the autostart entry -------------------------------------------
check full_disk_autostart_entry_kept "the entry is now $(stat -c %s "$ENTRY" 2>/dev/null || echo no) bytes: $(head -c 120 "$ENTRY" 2>/dev/null | tr '\n' '|')" \
    cmp -s "$ENTRY" "$HOME_DIR/entry.copy"
check full_disk_autostart_error_logged "no \"Failed to set run at login\": $(errors_of "$LOG" | cut -c1-300)" \
    wait_for 5 error_line "Failed to set run at login"
note "logged: $(grep -a -A1 ' ERROR Failed to set run at login' "$LOG" | tr -d '\r' | tr '\n' '|')"
check full_disk_autostart_no_leftovers "the autostart folder holds: $(ls -A "$AUTOSTART" | tr '\n' ' ')" \
    test "$(ls -A "$AUTOSTART" | grep -v '^filler' | tr '\n' ' ')" = "$(basename "$ENTRY") "
unfill "$AUTOSTART"

# --- A toggle of "有効" on a full disk ----------------------------------------------
wait_for 5 balloon_gone
cp "$CFG" "$HOME_DIR/before.copy"
check full_disk_config_filled "the configuration tmpfs still has room: $(df -h "$APP_DIR" | tail -n1)" \
    fill "$APP_DIR"
errors_before=$(error_count "$LOG")
# "有効" is the first item.
menu_rounds 1 Down || note "toggling 有効: $MENU_WHY"
check full_disk_toggle_error_logged "no \"Failed to save config\": $(tail -n 3 "$LOG" | tr -d '\r' | tr '\n' '|')" \
    wait_for 5 error_line "Failed to save config"
note "logged: $(grep -a -A1 ' ERROR Failed to save config' "$LOG" | tr -d '\r' | tr '\n' '|')"
check full_disk_toggle_names_the_cause "the error does not say the disk is full: $(errors_of "$LOG" | cut -c1-300)" \
    grep -aq 'No space left on device' "$LOG"
# Give a reload every chance to happen before looking for one.
sleep 1
check full_disk_toggle_config_intact "config.json is now $(stat -c %s "$CFG") bytes, $(cmp "$CFG" "$HOME_DIR/before.copy" 2>&1)" \
    cmp -s "$CFG" "$HOME_DIR/before.copy"
check full_disk_toggle_not_reloaded "the program reloaded its own failed save" test "$(count_in "$LOG" 'Config reloaded')" -eq 0
check full_disk_toggle_not_set_aside "set aside: $(ls "$APP_DIR" | grep broken | tr '\n' ' ')" \
    test -z "$(compgen -G "$APP_DIR/config.json.broken-*")"
check full_disk_toggle_no_leftovers "the folder holds: $(ls -A "$APP_DIR" | tr '\n' ' ')" \
    test "$(ls -A "$APP_DIR" | grep -v -e '^filler' -e '^tessarune.lock$' | sort | tr '\n' ' ')" = "app.log config.json "
check full_disk_toggle_survived "$(why_gone)" running "$APP_PID"

# --- "保存" in the settings dialog on a full disk --------------------------------------
wait_for 5 balloon_gone
# "設定..." is fourth from the bottom.
menu_rounds 1 Up Up Up Up || note "choosing 設定...: $MENU_WHY"
if wait_for 5 dialog_open; then
    dialog=$(window_id "^$TITLE\$")
    eval "$(xwininfo -id "$dialog" | awk '/Absolute upper-left X/ { print "dx=" $NF } /Absolute upper-left Y/ { print "dy=" $NF }
        /Width:/ { print "dw=" $NF } /Height:/ { print "dh=" $NF }')"
    # Into the table for the keyboard focus; Return is the dialog's "保存".
    xdotool mousemove $((dx + dw / 2)) $((dy + dh / 2)) click 1
    xdotool key Return
    if wait_for 5 warning_open; then
        screenshot full-disk-settings-warning
        pass full_disk_settings_warning_shown
    else
        screenshot full-disk-settings-warning
        fail full_disk_settings_warning_shown "no window titled \"保存\" within 5 s of 保存"
    fi
    check full_disk_settings_dialog_stays "the settings dialog closed although nothing was saved" dialog_open
    check full_disk_settings_error_logged "$(tail -n 3 "$LOG" | tr -d '\r' | tr '\n' '|')" \
        wait_for 5 error_line "Failed to save settings"
    if warning_open; then
        xdotool key Return
        wait_for 5 warning_closed || { box=$(window_id '^保存$'); xdotool windowfocus "$box" key Escape; wait_for 5 warning_closed; }
    fi
    if dialog_open; then
        xdotool key Escape
        wait_for 5 dialog_closed
    fi
    check full_disk_settings_cancelled "the dialog is still open after Escape" dialog_closed
else
    screenshot full-disk-no-dialog
    fail full_disk_settings_dialog_opens "no window titled \"$TITLE\""
fi
sleep 1
check full_disk_settings_config_intact "config.json is now $(stat -c %s "$CFG") bytes, $(cmp "$CFG" "$HOME_DIR/before.copy" 2>&1)" \
    cmp -s "$CFG" "$HOME_DIR/before.copy"
check full_disk_settings_not_reloaded "a reload happened" test "$(count_in "$LOG" 'Config reloaded')" -eq 0

# --- Space again --------------------------------------------------------------------
unfill "$APP_DIR"
# 有効 was switched off in memory only; on again, and this time it is saved.
menu_rounds 1 Down || note "toggling 有効: $MENU_WHY"
enabled_saved() { config_is "$CFG" "$CFG_EXPECTED"; }
check full_disk_saves_again "after space was freed: $(config_is "$CFG" "$CFG_EXPECTED"; echo "$WHY")" wait_for 5 enabled_saved
if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass full_disk_trigger_answered
else fail full_disk_trigger_answered "$ANSWER_WHY"; fi
sigterm_exits_0 full_disk_sigterm_exits_0
stop "$OSC_PID"
finish
