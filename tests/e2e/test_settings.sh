#!/usr/bin/env bash
# The settings dialog from outside: opened from the real menu, a row added by
# typing into it, saved; then the file, the menu and the restarted listener
# all know the new link.
# Usage: tests/e2e/test_settings.sh BUILD_DIR
set -uo pipefail
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_display || { fail settings_setup "no X server"; finish; exit; }
start_tray_host || { fail settings_setup "trayer's panel did not appear"; finish; exit; }

# ASCII only: xdotool types it through the keyboard map.
PARAM=e2eadded
TEXT=https://example.com/e2e/added-in-the-dialog
TITLE="Tessarune 設定"

new_home
write_config
start_osc_peer settings || note "oscdump did not answer the probe"
start_app settings
if ! app_ready || ! wait_docked 10; then
    fail settings_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
wait_for 5 balloon_gone

dialog_id() { xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null | head -n1; }
dialog_open() { [ -n "$(dialog_id)" ]; }
dialog_closed() { no_window_named "^$TITLE\$"; }

# "設定..." is fourth from the bottom: 終了, the folder, OSCを再起動, then it.
if ! open_menu; then
    fail settings_opens_from_menu "$MENU_WHY"
    finish
    exit
fi
choose Up Up Up Up
if ! wait_for 5 dialog_open; then
    screenshot settings-dialog
    fail settings_opens_from_menu "no window titled \"$TITLE\" within 5 s of choosing 設定... (is the settings dialog built yet?)"
    finish
    exit
fi
pass settings_opens_from_menu

dialog=$(dialog_id)
eval "$(xwininfo -id "$dialog" | awk '/Absolute upper-left X/ { print "dx=" $NF } /Absolute upper-left Y/ { print "dy=" $NF }
    /Width:/ { print "dw=" $NF } /Height:/ { print "dh=" $NF }')"
check settings_min_width "the dialog is ${dw} px wide" test "$dw" -ge 560

# "＋ 追加" is the lowest button at the dialog's left ("保存" and
# "キャンセル" sit at the right); find it in a picture of the dialog.
import -window "$dialog" "$E2E_LOGS/dialog-before.png"
if ! read -r bx by < <("${E2E_HELPER[@]}" button-row "$E2E_LOGS/dialog-before.png" 10 $((dw / 4))); then
    screenshot settings-dialog
    fail settings_add_row "no push button found at the dialog's lower left"
    finish
    exit
fi
xdotool mousemove $((dx + bx)) $((dy + by)) click 1
# Into the table (its middle is the dialog's middle), then to the last row's
# first cell: the row just added. Typing starts the edit; Tab moves to the
# text cell; Return commits it.
xdotool mousemove $((dx + dw / 2)) $((dy + dh / 2)) click 1
xdotool key ctrl+End Home
xdotool type --delay 20 "$PARAM"
xdotool key Tab
xdotool type --delay 20 "$TEXT"
xdotool key Return
screenshot settings-dialog
# Return again: the dialog's default button, "保存".
xdotool key Return
if wait_for 5 dialog_closed; then
    pass settings_saved_by_keyboard
else
    import -window root "$E2E_LOGS/dialog-not-closed.png"
    fail settings_saved_by_keyboard "the dialog is still open after Return"
    stop "$APP_PID"
    finish
    exit
fi

if wait_for 5 "${E2E_HELPER[@]}" has-link "$CFG" "$PARAM" "$TEXT" >/dev/null; then
    pass settings_file_has_new_link
else
    fail settings_file_has_new_link "$("${E2E_HELPER[@]}" has-link "$CFG" "$PARAM" "$TEXT")"
fi
# The default links stay in place and the new one comes last.
check settings_new_link_last "links now: $("${E2E_HELPER[@]}" links "$CFG" | tr '\n' ' ')" \
    test "$("${E2E_HELPER[@]}" links "$CFG" | tail -n1)" = "{\"param\": \"$PARAM\", \"text\": \"$TEXT\"}"

# The listener was restarted with the new table: a trigger for the new param.
oscsend 127.0.0.1 "$OUT_PORT" "/avatar/parameters/$PARAM" T
if wait_for 5 clipboard_is "$TEXT"; then pass settings_new_param_triggers
else fail settings_new_param_triggers "clipboard holds '$(clipboard)' after $PARAM T, not $TEXT"; fi
check settings_new_param_resets "no /avatar/parameters/$PARAM F at oscdump" \
    wait_for 5 osc_has "/avatar/parameters/$PARAM F"

# The menu has its entry: the last quick-copy entry, fifth from the bottom.
wait_for 5 balloon_gone
set_clipboard "e2e marker settings" || note "cannot set the clipboard marker"
if open_menu; then
    screenshot settings-menu-after-save
    choose Up Up Up Up Up
    if wait_for 5 clipboard_is "$TEXT"; then pass settings_menu_has_entry
    else fail settings_menu_has_entry "the last quick-copy entry copied '$(clipboard)', not $TEXT"; fi
else
    fail settings_menu_has_entry "$MENU_WHY"
fi

stop "$APP_PID"
finish
