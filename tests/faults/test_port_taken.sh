#!/usr/bin/env bash
# The listening port held by another program at start, with "oscquery"
# "never": "OSC start failed"
# with the reason, the tray still works (its quick copy still announces, as
# the sender was made before the bind failed); once the port is free,
# "OSCを再起動" from the real menu listens and triggers are answered.
# Usage: tests/faults/test_port_taken.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
faults_display

new_home
# "never": the old behaviour, a start that fails; the fallback is tested
# beside the stand-in VR client in a private network (tests/oscquery).
user_config 'send_chatbox=true' 'oscquery="never"'
spawn port.holder "${FPY[@]}" hold-port "$OUT_PORT"
HOLDER=$SPAWNED
if ! wait_for 5 grep -q '^bound' "$E2E_LOGS/port.holder.log"; then
    fail port_setup "cannot hold 127.0.0.1:$OUT_PORT: $(cat "$E2E_LOGS/port.holder.log")"
    finish
    exit
fi
start_osc_peer port || note "oscdump did not answer the probe"
start_app port
start_failed() { grep -aq ' ERROR OSC start failed' "$LOG" 2>/dev/null; }
if wait_for 10 start_failed; then
    pass port_taken_start_failed_logged
    # The reason is on the next line.
    reason=$(grep -a -A1 ' ERROR OSC start failed' "$LOG" | sed -n 2p | tr -d '\r')
    note "reason logged: $reason"
    check port_taken_reason_logged "the line after \"OSC start failed\" is '$reason'" \
        grep -q "$OUT_PORT" <<<"$reason"
else
    fail port_taken_start_failed_logged "no \"OSC start failed\" in 10 s: $(tr -d '\r' <"$LOG" 2>/dev/null | tr '\n' '|'); $(why_gone)"
fi
check port_taken_no_listen_line "an \"OSC listen\" line although the port is held" test "$(listen_count)" -eq 0
if wait_docked 10; then pass port_taken_tray_shown
else fail port_taken_tray_shown "no icon in 10 s: $(why_gone)"; fi

# The quick copy's announcement goes out through the sender that start kept.
# Down from the top: 有効, then the first entry (url01 of the defaults).
if menu_rounds 1 Down Down -- "$LOG" "INFO Copied from tray: "; then
    check port_taken_sender_kept "no /chatbox/input at oscdump after a quick copy" \
        wait_for 5 osc_has "/chatbox/input"
else
    fail port_taken_sender_kept "quick copy from the menu: $MENU_WHY"
fi

stop "$HOLDER"
if menu_rounds 1 Up Up Up -- "$LOG" "INFO OSC listen 127.0.0.1:$OUT_PORT "; then
    pass port_freed_restart_listens
else
    fail port_freed_restart_listens "after OSCを再起動: $MENU_WHY; log: $(tail -n 3 "$LOG" | tr -d '\r' | tr '\n' '|')"
fi
if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass port_freed_trigger_answered
else fail port_freed_trigger_answered "$ANSWER_WHY"; fi
errors=$(error_count "$LOG")
check port_taken_one_error "$errors ERROR records, 1 expected: $(errors_of "$LOG" | cut -c1-300)" test "$errors" -eq 1
check port_config_intact "$(config_is "$CFG" "$CFG_EXPECTED"; echo "$WHY")" config_is "$CFG" "$CFG_EXPECTED"
sigterm_exits_0 port_sigterm_exits_0
stop "$OSC_PID"
finish
