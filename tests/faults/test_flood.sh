#!/usr/bin/env bash
# A flood of hostile datagrams at the running listener: random bytes,
# truncated messages, bundles nested a thousand deep, bundles and blobs that
# claim gigabytes, unknown type tags on mapped addresses, address patterns
# that are costly to match. Afterwards the program answers triggers as
# before, has written no ERROR line for any of it, and the user's file is
# untouched.
# Usage: tests/faults/test_flood.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
faults_display

FLOOD=${FAULTS_FLOOD_COUNT:-100000}
SEED=${FAULTS_SEED:-$RANDOM}
AFTER=20

new_home
user_config
start_osc_peer flood || note "oscdump did not answer the probe"
start_app flood
if ! app_ready; then
    fail flood_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
lines_before=$(wc -l <"$LOG")
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$APP_PID/status" 2>/dev/null; }
# Datagrams the kernel dropped for the listener's socket (its queue was full).
udp_drops() { awk -v port="$(printf ':%04X' "$OUT_PORT")" '$2 ~ port"$" { print $NF; found = 1 } END { if (!found) print 0 }' /proc/net/udp; }
threads() { awk '/^Threads/ { print $2 }' "/proc/$APP_PID/status" 2>/dev/null; }
rss_before=$(rss)
drops_before=$(udp_drops)

note "flood: $FLOOD datagrams, seed $SEED (FAULTS_SEED=$SEED repeats it)"
start=$(date +%s%N)
"${FPY[@]}" flood "$OUT_PORT" "$FLOOD" "$SEED" 60 >"$E2E_LOGS/flood-sender.out"
ms=$((($(date +%s%N) - start) / 1000000))
sent=$(awk '/^sent/ { print $2 }' "$E2E_LOGS/flood-sender.out")
note "sent ${sent:-0} in $ms ms: $(grep '^kinds' "$E2E_LOGS/flood-sender.out")"
check flood_all_sent "only ${sent:-0} of $FLOOD datagrams went out: $(tail -n1 "$E2E_LOGS/flood-sender.out")" \
    test "${sent:-0}" -eq "$FLOOD"
check flood_survived "$(why_gone)" running "$APP_PID"
# Settled: the queue is read to its end before a trigger gets through.
note "dropped by the kernel (listener queue full): $(($(udp_drops) - ${drops_before:-0})) of ${sent:-0}"

# Triggers afterwards, one by one: each must be copied and reset. The first
# may wait behind what is still queued from the flood.
answered=0
for ((i = 1; i <= AFTER; i++)); do
    trigger_answered "$USER_PARAM" "$USER_TEXT" || break
    answered=$((answered + 1))
done
note "answered after the flood: $answered of $AFTER triggers"
check flood_triggers_answered "$answered of $AFTER answered; then: ${ANSWER_WHY:-}" test "$answered" -eq "$AFTER"

errors=$(error_count "$LOG")
added=$(($(wc -l <"$LOG") - lines_before))
note "log: $errors ERROR lines, $added lines added; VmRSS ${rss_before:-?} kB before, $(rss) kB after; $(threads) threads"
check flood_no_error_lines "$errors ERROR lines: $(errors_of "$LOG" | cut -c1-300)" test "$errors" -eq 0
# The triggers' own "Copied by OSC" lines are all that may have come.
check flood_log_not_filled "$added lines added to app.log: $(tail -n 3 "$LOG" | tr '\r\n' '  ')" \
    test "$added" -le "$AFTER"
check flood_config_intact "$(config_is "$CFG" "$CFG_EXPECTED"; echo "$WHY")" config_is "$CFG" "$CFG_EXPECTED"
sigterm_exits_0 flood_sigterm_exits_0
stop "$OSC_PID"
finish
