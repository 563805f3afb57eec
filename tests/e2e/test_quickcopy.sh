#!/usr/bin/env bash
# The quick-copy entries from outside: three links, chosen from the real menu
# by keyboard; the clipboard gets the full text, the chat box the
# announcement, and no reset message goes out.
# Usage: tests/e2e/test_quickcopy.sh BUILD_DIR
set -uo pipefail
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_display || { fail quickcopy_setup "no X server"; finish; exit; }
start_tray_host || { fail quickcopy_setup "trayer's panel did not appear"; finish; exit; }

# Three links with texts; the other built-in params kept with empty texts so
# that the stored table is not refilled and they make no entries.
FIRST="https://example.com/quick/first-entry-whose-path-is-longer-than-forty-characters"
SECOND="second entry"
THIRD="https://example.com/quick/third"
links=$("$PY" -c 'import json, sys
filled = dict(zip(["url01", "url02", "url03"], sys.argv[1:]))
params = ["url01", "url02", "url03", "playlist01", "playlist02", "image01", "image02", "image03"]
print(json.dumps([{"param": p, "text": filled.get(p, "")} for p in params]))' "$FIRST" "$SECOND" "$THIRD")

new_home
write_config 'send_chatbox=true' "links=$links"
start_osc_peer quick || note "oscdump did not answer the probe"
start_app quick
if ! app_ready || ! wait_docked 10; then
    fail quickcopy_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
# The start-up balloon would cover the menu in the screenshot.
wait_for 5 balloon_gone

# pick NAME KEYS... EXPECTED: opens the menu, chooses by KEYS, and checks the
# clipboard holds EXPECTED, over a marker put there first.
pick() {
    local name=$1 expected=${*: -1} keys=("${@:2:$#-2}")
    set_clipboard "e2e marker $name" || { fail "$name" "cannot set the clipboard marker"; return 1; }
    if ! open_menu; then fail "$name" "$MENU_WHY"; return 1; fi
    [ -n "${SHOT:-}" ] && screenshot "$SHOT"
    choose "${keys[@]}" || { fail "$name" "the menu did not close"; return 1; }
    if wait_for 5 clipboard_is "$expected"; then pass "$name"
    else fail "$name" "clipboard holds '$(clipboard)', expected '$expected'"; fi
}

# Down from the top: 有効, then the entries (separators are skipped).
SHOT=quickcopy-menu pick quickcopy_first_entry_copies_full_text Down Down "$FIRST"
if wait_for 5 osc_has "/chatbox/input sTF"; then
    check quickcopy_announces "announcement without the text: $(grep chatbox "$OSC_DUMP")" \
        grep -qF "$FIRST\" #T #F" "$OSC_DUMP"
else
    fail quickcopy_announces "no /chatbox/input at oscdump: $(grep -v probe "$OSC_DUMP" | tr '\n' '|')"
fi

pick quickcopy_third_from_top Down Down Down Down "$THIRD"
# Up from the bottom: 終了, the folder, OSCを再起動, 設定..., then the last
# entry. The same entry as the third from the top: exactly three entries.
pick quickcopy_last_from_bottom Up Up Up Up Up "$THIRD"

# A real trigger as a marker: once its reset is there, any reset the menu's
# copies had sent would be there too.
oscsend 127.0.0.1 "$OUT_PORT" /avatar/parameters/url02 T
if wait_for 5 osc_has "/avatar/parameters/url02 F"; then
    check quickcopy_sends_no_reset "a reset after a copy from the menu: $(grep -E 'url0[13]' "$OSC_DUMP" | tr '\n' '|')" \
        test -z "$(grep -E '/avatar/parameters/url0[13] ' "$OSC_DUMP")"
else
    fail quickcopy_sends_no_reset "the marker trigger got no reset: $(grep -v probe "$OSC_DUMP" | tr '\n' '|')"
fi
check quickcopy_logged "app.log lacks \"Copied from tray: $FIRST\"" grep -qF "INFO Copied from tray: $FIRST" "$LOG"

stop "$APP_PID"
finish
