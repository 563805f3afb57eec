#!/usr/bin/env bash
# A start/stop storm: "OSCを再起動" chosen from the real menu over and over
# while triggers keep arriving. Every restart binds again (one "OSC listen"
# line each), nothing goes wrong on the way (no ERROR line, no crash), and
# a trigger is answered at the end.
# Usage: tests/faults/test_storm.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
faults_display

RESTARTS=${FAULTS_RESTARTS:-200}

new_home
user_config
start_osc_peer storm || note "oscdump did not answer the probe"
start_app storm
if ! app_ready || ! wait_docked 10; then
    fail storm_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi

# A trigger every 2 ms from another process, all through the storm.
spawn storm.triggers "${FPY[@]}" triggers "$OUT_PORT" 2 "$USER_PARAM"
TRIGGERS=$SPAWNED
copies_before=$(grep -ac "Copied by OSC: $USER_PARAM" "$LOG")
start=$(date +%s%N)
# "OSCを再起動" is third from the bottom; each round waits for its "OSC listen" line.
menu_rounds "$RESTARTS" Up Up Up -- "$LOG" "INFO OSC listen 127.0.0.1:$OUT_PORT "
ms=$((($(date +%s%N) - start) / 1000000))
stop "$TRIGGERS"
triggers_sent=$(awk '/^sent/ { print $2 }' "$E2E_LOGS/storm.triggers.log")
copies=$(($(grep -ac "Copied by OSC: $USER_PARAM" "$LOG") - copies_before))
note "restarts done: ${ROUNDS:-0} of $RESTARTS in $ms ms; triggers sent meanwhile: ${triggers_sent:-?}, copied: $copies, resets at oscdump: $(grep -c "/avatar/parameters/$USER_PARAM F" "$OSC_DUMP")"

check storm_all_restarts_done "${ROUNDS:-0} of $RESTARTS: ${MENU_WHY:-}" test "${ROUNDS:-0}" -eq "$RESTARTS"
check storm_survived "$(why_gone)" running "$APP_PID"
listens=$(listen_count)
check storm_one_listen_line_per_start "$listens \"OSC listen\" lines for 1 start and ${ROUNDS:-0} restarts" \
    test "$listens" -eq $((1 + ${ROUNDS:-0}))
errors=$(error_count "$LOG")
check storm_no_error_lines "$errors ERROR lines: $(errors_of "$LOG" | cut -c1-300)" test "$errors" -eq 0
check storm_copied_during "no trigger was copied during the storm" test "$copies" -gt 0
if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass storm_trigger_answered_after
else fail storm_trigger_answered_after "$ANSWER_WHY"; fi
check storm_config_intact "$(config_is "$CFG" "$CFG_EXPECTED"; echo "$WHY")" config_is "$CFG" "$CFG_EXPECTED"
sigterm_exits_0 storm_sigterm_exits_0
stop "$OSC_PID"
finish
