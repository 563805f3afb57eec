#!/usr/bin/env bash
# A StatusNotifier tray (KDE Plasma, GNOME with AppIndicator, Xfce, LXQt,
# waybar), seen from its side of a private session bus: a stand-in watcher
# with a host registered and a stand-in notification service
# (tests/e2e/sni_host.py). The program registers its item; the menu it
# exports over dbusmenu reads exactly as its own (params and texts with "_"
# and "&"); an entry clicked there copies its text; every balloon reaches the
# notification service at once, and the program keeps its few bus
# connections instead of opening new ones while it runs.
# The whole script runs in a network namespace of its own, bus and X server
# included.
# Usage: tests/e2e/test_statusnotifier.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/own_netns.sh" statusnotifier "$@"
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SNI=("$PY" "$E2E_DIR/sni_host.py")

start_display || { fail statusnotifier_setup "no X server"; finish; exit; }

# A session bus of our own (start_display turned the bus off for the others).
spawn bus dbus-daemon --session --nofork --print-address=1
BUS_LOG=$E2E_LOGS/bus.log
if ! wait_for 10 grep -q '^unix:' "$BUS_LOG"; then
    fail statusnotifier_setup "dbus-daemon gave no address: $(head -c 300 "$BUS_LOG")"
    finish
    exit
fi
DBUS_SESSION_BUS_ADDRESS=$(grep -m1 '^unix:' "$BUS_LOG")
export DBUS_SESSION_BUS_ADDRESS
spawn host "${SNI[@]}" both
HOST_PID=$SPAWNED
HOST_LOG=$E2E_LOGS/host.log
wait_for 10 grep -q '^ready' "$HOST_LOG" || { fail statusnotifier_setup "the stand-in host did not come up: $(head -c 300 "$HOST_LOG")"; finish; exit; }
sni() { bounded 10 "${SNI[@]}" "$@"; }

# Params and texts that a dbusmenu host would mangle.
P1=url_01 T1='https://x.test/?a=1&b_c=2'
P2='Tom & Jerry' T2='a&&b'
P3=__ T3=x_y
links=$("$PY" -c 'import json, sys
pairs = list(zip(sys.argv[1::2], sys.argv[2::2]))
print(json.dumps([{"param": p, "text": t} for p, t in pairs]))' "$P1" "$T1" "$P2" "$T2" "$P3" "$T3")

new_home
write_config "links=$links"
start_app sni
app_ready || { fail statusnotifier_setup "the program did not come up: $(why_gone)"; finish; exit; }
if ! wait_for 10 grep -q '^item ' "$HOST_LOG"; then
    fail statusnotifier_setup "no item registered with the watcher: $(why_gone)"
    finish
    exit
fi
ITEM=$(awk '/^item / { print $2; exit }' "$HOST_LOG")
check statusnotifier_one_item "more than one item registered: $(grep '^item ' "$HOST_LOG" | tr '\n' '|')" \
    test "$(grep -c '^item ' "$HOST_LOG")" -eq 1

# --- Balloons as notifications -------------------------------------------------

RUNNING='タスクトレーで動作中。設定からテキストを登録/編集できます。'
# notified BODY: a Notify from Tessarune with that body and an icon.
notified() {
    grep '^{' "$HOST_LOG" | "$PY" -c 'import json, sys
want = sys.argv[1]
for line in sys.stdin:
    n = json.loads(line)
    if n["summary"] == "Tessarune" and n["body"] == want and n["app_icon"] == "io.github.tessarune.Tessarune" and "image-data" in n["hints"]:
        sys.exit(0)
sys.exit(1)' "$1"
}
check statusnotifier_startup_balloon "no Notify with the start-up text: $(grep '^{' "$HOST_LOG" | head -c 400)" \
    wait_for 5 notified "$RUNNING"

# Connections: the bus numbers each new one, so the number a new connection
# of ours gets tells how many were opened meanwhile.
SERIAL_BEFORE=$(sni serial)
sleep 3
SERIAL_AFTER=$(sni serial)
check statusnotifier_no_new_connections \
    "$((SERIAL_AFTER - SERIAL_BEFORE - 1)) connections opened in 3 s while idle" \
    test "$((SERIAL_AFTER - SERIAL_BEFORE - 1))" -eq 0
HELD=$(sni connections "$APP_PID")
# Qt's shared session connection, which the item, its menu and the
# notifications all use.
check statusnotifier_one_connection "the program holds $HELD connections" test "${HELD:-99}" -eq 1

# --- The exported menu's labels ------------------------------------------------

LABELS=$E2E_LOGS/labels.tsv
sni labels "$ITEM" >"$LABELS" 2>"$E2E_LOGS/labels.err"
# label NAME SHOWN: an entry of the exported menu shows SHOWN.
label() {
    check "statusnotifier_label_$1" "no entry shows \"$2\": $(cut -f3 "$LABELS" | tr '\n' '|')" \
        awk -F '\t' -v want="$2" '$3 == want { found = 1 } END { exit !found }' "$LABELS"
}
label underscore "[$P1] $T1"
label ampersands "[$P2] $T2"
label underscores_only "[$P3] $T3"
# The fixed entries (no "[param]") read as exported, without a mnemonic.
check statusnotifier_fixed_labels "a fixed entry has a mnemonic: $(cut -f2 "$LABELS" | tr '\n' '|')" \
    awk -F '\t' 'substr($3, 1, 1) != "[" && $2 != $3 { bad = 1 } END { exit bad || NR < 5 }' "$LABELS"

# A left click shows Qt's own drawing of the same menu; the exported labels
# stay as they are meanwhile and after.
EXPORTED_P1="[url__01] https://x.test/?a=1&b__c=2"
exported_is() { [ "$(sni labels "$ITEM" | awk -F '\t' -v want="$1" '$2 == want { n++ } END { print n + 0 }')" -eq 1 ]; }
before_click=$(app_windows | awk '{ print $1 }')
if sni activate "$ITEM" && wait_for 5 new_window "$before_click" && exported_is "$EXPORTED_P1"; then
    pass statusnotifier_left_click_menu
else
    fail statusnotifier_left_click_menu "no menu of Qt's, or exported meanwhile: $(sni labels "$ITEM" | cut -f2 | head -n 3 | tr '\n' '|')"
fi
xdotool key Escape
check statusnotifier_exported_labels_after_click "exported after the menu closed: $(sni labels "$ITEM" | cut -f2 | head -n 3 | tr '\n' '|')" \
    exported_is "$EXPORTED_P1"

# --- An entry clicked in the exported menu ------------------------------------

ID=$(awk -F '\t' -v want="[$P1] $T1" '$3 == want { print $1; exit }' "$LABELS")
if [ -n "$ID" ] && sni click "$ITEM" "$ID"; then
    if wait_for 5 clipboard_is "$T1"; then pass statusnotifier_click_copies
    else fail statusnotifier_click_copies "the clipboard holds \"$(clipboard | head -c 100)\""; fi
else
    fail statusnotifier_click_copies "could not click entry \"$ID\""
fi
check statusnotifier_copied_balloon "no Notify after the copy: $(grep '^{' "$HOST_LOG" | tail -n 2 | head -c 400)" \
    wait_for 5 grep -q '"body": "コピーしました' "$HOST_LOG"
SERIAL_BEFORE=$(sni serial)
sleep 3
SERIAL_AFTER=$(sni serial)
check statusnotifier_no_new_connections_after_copy \
    "$((SERIAL_AFTER - SERIAL_BEFORE - 1)) connections opened in 3 s after a copy" \
    test "$((SERIAL_AFTER - SERIAL_BEFORE - 1))" -eq 0

stop "$APP_PID"

# --- A watcher that comes after the program ----------------------------------

# No tray of either kind at the start (a Wayland login, or an X session whose
# only tray speaks StatusNotifier): the start-up balloon waits, and once a
# watcher with a host comes, the item registers and the balloon goes out.
stop "$HOST_PID"
new_home
write_config "links=$links"
start_app late
app_ready || { fail statusnotifier_late_setup "the program did not come up: $(why_gone)"; finish; exit; }
sleep 1
spawn late-host "${SNI[@]}" both
HOST_LOG=$E2E_LOGS/late-host.log
wait_for 10 grep -q '^ready' "$HOST_LOG" || { fail statusnotifier_late_setup "the stand-in did not come up again"; finish; exit; }
check statusnotifier_late_watcher_registers "no item registered with the later watcher: $(head -c 300 "$HOST_LOG")" \
    wait_for 10 grep -q "^item org\.kde\.StatusNotifierItem-$APP_PID-1 " "$HOST_LOG"
check statusnotifier_late_watcher_startup_balloon "the start-up balloon did not follow: $(grep '^{' "$HOST_LOG" | head -c 400)" \
    wait_for 5 notified "$RUNNING"
ITEM=$(awk '/^item / { print $2; exit }' "$HOST_LOG")
LATE_LABELS=$(sni labels "$ITEM" 2>/dev/null)
check statusnotifier_late_watcher_menu "the exported menu lacks \"[$P1] $T1\"" \
    awk -F '\t' -v want="[$P1] $T1" '$3 == want { found = 1 } END { exit !found }' <<<"$LATE_LABELS"
stop "$APP_PID"
finish
