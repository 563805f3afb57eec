#!/usr/bin/env bash
# The settings dialog of the real program through AT-SPI (avatar_dialog.py),
# beside the stand-in VR client with an avatar of Bool, Int and Float
# parameters, inside the private network namespace of tests/oscquery/run. The
# program listens on 9001 itself ("auto", 9001 free) and advertises nothing:
# no multicast DNS socket at rest, one while the dialog is open, none again
# after 保存. While open: the tree's Bool params and one seen on the stream are
# offered, the params the tree lacks are marked, a press learned fills the
# selected row, /avatar/change reads the tree again, and 保存 writes the row.
#
# AVATAR_SHOT=PATH.png: also the picture of the dialog with the list open.
# Usage: tests/oscquery/test_avatar_dialog.sh BUILD_DIR
set -uo pipefail
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DRIVER=("$PY" "$HERE/avatar_dialog.py")

if ! start_display; then fail avatar_setup "no X server"; finish; exit; fi
if ! start_tray_host; then fail avatar_setup "trayer's panel did not appear"; finish; exit; fi

# A session bus of our own, and the accessibility bus that at-spi's launcher
# starts beside it; both end with the script.
export XDG_RUNTIME_DIR=$E2E_TMP/runtime
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
spawn session.bus dbus-daemon --session --nofork --print-address
wait_for 5 grep -q '^unix:' "$E2E_LOGS/session.bus.log" || { fail avatar_setup "no session bus"; finish; exit; }
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$E2E_LOGS/session.bus.log")
spawn a11y.bus /usr/libexec/at-spi-bus-launcher --launch-immediately
a11y_up() { bounded 5 gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress >/dev/null 2>&1; }
wait_for 10 a11y_up || { fail avatar_setup "at-spi's bus launcher did not answer"; finish; exit; }
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

mkfifo "$E2E_TMP/standin.in"
exec 7<>"$E2E_TMP/standin.in"
spawn standin node "$HERE/standin_cli.js" StandIn-avatar "$E2E_TMP/standin.in" \
    'url01:T,url02:F,FT/v2/Blink:T,Hat:T,Voice:f,GestureLeft:i'
STANDIN_LOG=$E2E_LOGS/standin.log
wait_for 10 grep -q '^ready osc ' "$STANDIN_LOG" || { fail avatar_setup "the stand-in did not start"; finish; exit; }

new_home
IN_PORT=9000 OUT_PORT=9001
write_config
start_app avatar
if ! app_ready || ! wait_docked 10; then
    fail avatar_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
wait_for 5 balloon_gone
sleep 1
check no_search_at_rest "$("${DRIVER[@]}" mdns-sockets "$APP_PID") mDNS sockets before the dialog opened" \
    test "$("${DRIVER[@]}" mdns-sockets "$APP_PID")" -eq 0

# "設定..." is fourth from the bottom of the menu.
if ! open_menu; then fail avatar_dialog_opens "$MENU_WHY"; finish; exit; fi
choose Up Up Up Up
# Its PASS and FAIL lines count as this script's.
timeout -k 5 120 "${DRIVER[@]}" run "$APP_PID" "$E2E_TMP/standin.in" "$CFG" "$LOG" "$E2E_ROOT/src/tray/texts.cpp" 9001 \
    ${AVATAR_SHOT:+"$AVATAR_SHOT"} | tee "$E2E_LOGS/round.out"
status=${PIPESTATUS[0]}
E2E_PASSED=$((E2E_PASSED + $(grep -c '^PASS ' "$E2E_LOGS/round.out")))
E2E_FAILED=$((E2E_FAILED + $(grep -c '^FAIL ' "$E2E_LOGS/round.out")))
case $status in
    0) ;;
    124 | 137) fail avatar_round "the AT-SPI round did not end within 120 s" ;;
    *) grep -q '^FAIL ' "$E2E_LOGS/round.out" || fail avatar_round "the AT-SPI round ended with status $status" ;;
esac
[ "$status" -eq 0 ] || screenshot avatar-dialog-failed
finish
