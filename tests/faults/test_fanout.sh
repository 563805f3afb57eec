#!/usr/bin/env bash
# One datagram that fans out: a bundle repeating the pattern "/*/*/*" 4,093
# times, at a program with 300 links, each of which the pattern selects.
# The work it causes is bounded (at most 64 copies for the datagram, the rest
# dropped and counted in one WARNING line), the program stays responsive,
# and SIGTERM ends it within a second while a stream of such datagrams is
# still in flight.
# Usage: tests/faults/test_fanout.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
faults_display
OSCPY=("$PY" "$FAULTS_DIR/osc_faults.py")

new_home
links=()
for ((i = 0; i < 300; i++)); do links+=("links+=fan$i=fan text $i"); done
user_config "${links[@]}"
start_osc_peer fanout || note "oscdump did not answer the probe"
start_app fanout
if ! app_ready || ! wait_docked 10; then
    fail fanout_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
copies() { count_in "$LOG" "INFO Copied by OSC: "; }
warnings() { count_in "$LOG" "WARNING OSC triggers dropped: "; }
warned() { [ "$(warnings)" -ge 1 ]; }

"${OSCPY[@]}" fanout "$OUT_PORT" 1 >"$E2E_LOGS/fanout-one.out"
note "one datagram: $(tr '\n' ' ' <"$E2E_LOGS/fanout-one.out")"
wait_for 10 warned
sleep 1.5 # anything still to come would come now
n=$(copies)
note "copies: $n; $(grep -a 'WARNING' "$LOG" | tr -d '\r' | tail -n 3 | tr '\n' '|')"
check fanout_copies_bounded "$n copies for one datagram" test "$n" -ge 1 -a "$n" -le 64
check fanout_one_warning "$(warnings) WARNING lines" test "$(warnings)" -eq 1
check fanout_warning_has_count "$(grep -a WARNING "$LOG" | tr -d '\r')" \
    grep -aqE "WARNING OSC triggers dropped: [0-9]+ " "$LOG"
if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass fanout_trigger_answered_after
else fail fanout_trigger_answered_after "$ANSWER_WHY"; fi

# A stream of them, then SIGTERM while they are still being handled.
"${OSCPY[@]}" fanout "$OUT_PORT" 200 >"$E2E_LOGS/fanout-many.out"
sigterm_exits_within_1s fanout 5 "with 200 fan-out datagrams sent just before"
errors=$(error_count "$LOG")
check fanout_no_error_lines "$errors ERROR lines: $(errors_of "$LOG" | cut -c1-300)" test "$errors" -eq 0
stop "$OSC_PID"
finish
