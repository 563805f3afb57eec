#!/usr/bin/env bash
# No tray host yet at start, as when the program is started at login before
# the panel: no error, no balloon in a corner of the screen while there is
# nowhere to dock; when the tray comes up two seconds later the icon docks
# and the start-up balloon shows beside it. A panel that restarts gets the
# icon back.
# Usage: tests/faults/test_late_tray.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
if ! start_display; then fail late_tray_setup "no X server"; finish; exit; fi

new_home
user_config
start_osc_peer late || note "oscdump did not answer the probe"
start_app late
if ! app_ready; then
    fail late_tray_setup "the program did not come up without a tray: $(why_gone)"
    finish
    exit
fi

# Two seconds without a tray host, watched all along: a balloon now could
# only be placed in a corner.
early=
watch_balloon() { balloon_shown && early=$(balloon_geometry); false; }
wait_for 2 watch_balloon
[ -n "$early" ] && screenshot late-tray-early-balloon
check late_tray_no_balloon_before_tray "a balloon at $early while no tray existed" test -z "$early"
check late_tray_running_without_tray "$(why_gone)" running "$APP_PID"

start=$(date +%s%N)
start_tray_host || { fail late_tray_setup "trayer's panel did not appear"; finish; exit; }
if wait_docked 10; then
    pass late_tray_icon_docks
    note "docked $((($(date +%s%N) - start) / 1000000)) ms after trayer started, at $(icon_geometry)"
else
    fail late_tray_icon_docks "no icon under trayer's panel 10 s after it came up: $(why_gone)"
fi

# distance X Y W H X Y W H: pixels between two rectangles (0 when they touch).
distance() {
    awk -v ax="$1" -v ay="$2" -v aw="$3" -v ah="$4" -v bx="$5" -v by="$6" -v bw="$7" -v bh="$8" 'BEGIN {
        dx = (bx > ax + aw) ? bx - ax - aw : ((ax > bx + bw) ? ax - bx - bw : 0)
        dy = (by > ay + ah) ? by - ay - ah : ((ay > by + bh) ? ay - by - bh : 0)
        print int(sqrt(dx * dx + dy * dy)) }'
}
if wait_for 5 balloon_shown; then
    screenshot late-tray-balloon
    read -r bx by bw bh < <(balloon_geometry)
    read -r ix iy iw ih < <(icon_geometry)
    gap=$(distance "$bx" "$by" "$bw" "$bh" "$ix" "$iy" "$iw" "$ih")
    note "balloon at ${bx},${by} ${bw}x${bh}; icon at ${ix},${iy} ${iw}x${ih}; ${gap} px apart"
    check late_tray_balloon_beside_icon "balloon ${gap} px from the icon (balloon ${bx},${by} ${bw}x${bh}, icon ${ix},${iy})" \
        test "$gap" -le 40
else
    screenshot late-tray-balloon
    fail late_tray_balloon_beside_icon "no start-up balloon within 5 s of docking"
fi

errors=$(error_count "$LOG")
check late_tray_no_error_lines "$errors ERROR lines: $(errors_of "$LOG" | cut -c1-300)" test "$errors" -eq 0
if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass late_tray_trigger_answered
else fail late_tray_trigger_answered "$ANSWER_WHY"; fi

# The panel goes away and comes back (a desktop restarting its panel).
stop_tray_host
start_tray_host || { fail late_tray_setup "trayer's panel did not come back"; finish; exit; }
check late_tray_redocks_after_panel_restart "no icon under the new panel within 10 s: $(why_gone)" wait_docked 10

check late_tray_config_intact "$(config_is "$CFG" "$CFG_EXPECTED"; echo "$WHY")" config_is "$CFG" "$CFG_EXPECTED"
sigterm_exits_0 late_tray_sigterm_exits_0
stop "$OSC_PID"
finish
