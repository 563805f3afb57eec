#!/usr/bin/env bash
# The real program beside the stand-in VR client, inside the private network
# namespace of tests/oscquery/run (X server and tray host started in it too):
#  - "auto" with 9001 held by another program: listens on a free port, is
#    found by the stand-in, copies on url02 T from it, and the reset and the
#    announcement reach the stand-in's own port (nothing reaches 9000); its
#    goodbye is seen at stop;
#  - "always": never takes 9001, is advertised; two programs on two folders
#    get two instance names; a link added by hand shows in the tree, under
#    the same name and port;
#  - "never" with 9001 held: the start fails as before, nothing advertised.
# Usage: tests/oscquery/test_program.sh BUILD_DIR
set -uo pipefail
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FPY=("$PY" "$HERE/../faults/faults.py")

if ! start_display; then fail program_setup "no X server"; finish; exit; fi
if ! start_tray_host; then fail program_setup "trayer's panel did not appear"; finish; exit; fi

URL02=https://example.com/album

# new_case LABEL MODE: a fresh home whose record listens on 9001 and sends to
# 9000, the ports the VR client uses, with "oscquery" MODE.
new_case() {
    new_home
    IN_PORT=9000 OUT_PORT=9001 write_config 'send_chatbox=true' "oscquery=\"$2\""
}

# start_standin LABEL: the stand-in, driven through STANDIN_IN; STANDIN_LOG.
start_standin() {
    mkfifo "$E2E_TMP/$1.in"
    exec 7<>"$E2E_TMP/$1.in"
    spawn "$1.standin" node "$HERE/standin_cli.js" "StandIn-$1" "$E2E_TMP/$1.in"
    STANDIN_PID=$SPAWNED
    STANDIN_LOG=$E2E_LOGS/$1.standin.log
    wait_for 10 grep -q '^ready osc ' "$STANDIN_LOG"
    STANDIN_PORT=$(sed -n 's/^ready osc //p' "$STANDIN_LOG")
}
standin_saw() { grep -q -- "$1" "$STANDIN_LOG"; }

# A program on the VR client's input port, to see that nothing goes there.
spawn port9000.oscdump oscdump -L 9000
DUMP9000=$E2E_LOGS/port9000.oscdump.log

# --- auto, 9001 held ---------------------------------------------------------
spawn port9001.holder "${FPY[@]}" hold-port 9001
HOLDER=$SPAWNED
wait_for 5 grep -q '^bound' "$E2E_LOGS/port9001.holder.log" || note "the holder of 9001 did not report"
if ! start_standin auto; then fail program_setup "the stand-in did not start: $(tr '\n' '|' <"$STANDIN_LOG")"; finish; exit; fi
new_case auto auto
start_app auto
taken_line() { grep -aqE "INFO OSC listen 127\.0\.0\.1:[0-9]+ \(port 9001 is taken; advertised through OSCQuery as Tessarune-[0-9a-f]{6}\) / send 127\.0\.0\.1:9000" "$LOG"; }
if wait_for 10 taken_line; then
    pass auto_taken_port_logged
    line=$(grep -aE 'OSC listen 127\.0\.0\.1:[0-9]+ \(port 9001' "$LOG" | tr -d '\r')
    AUTO_PORT=$(sed -E 's/.*OSC listen 127\.0\.0\.1:([0-9]+) .*/\1/' <<<"$line")
    AUTO_NAME=$(sed -E 's/.* as (Tessarune-[0-9a-f]{6})\).*/\1/' <<<"$line")
    note "listening on $AUTO_PORT as $AUTO_NAME"
else
    fail auto_taken_port_logged "no fallback line in 10 s: $(tr -d '\r' <"$LOG" 2>/dev/null | tr '\n' '|'); $(why_gone)"
    AUTO_PORT=none AUTO_NAME=none
fi
check auto_found_by_standin "the stand-in did not list $AUTO_NAME at port $AUTO_PORT: $(tr '\n' '|' <"$STANDIN_LOG")" \
    wait_for 10 standin_saw "^service $AUTO_NAME osc 127.0.0.1:$AUTO_PORT params "
check auto_found_standin "no \"VR client found: StandIn-auto at 127.0.0.1:$STANDIN_PORT\": $(tail -n 3 "$LOG" | tr -d '\r' | tr '\n' '|')" \
    wait_for 10 log_has "INFO VR client found: StandIn-auto at 127.0.0.1:$STANDIN_PORT"
set_clipboard "before"
echo "send url02 T" >&7
check auto_trigger_copied "clipboard is '$(clipboard)' after url02 T from the stand-in" wait_for 5 clipboard_is "$URL02"
check auto_reset_to_standin "no reset of url02 at the stand-in's port: $(tr '\n' '|' <"$STANDIN_LOG")" \
    wait_for 5 standin_saw '^osc /avatar/parameters/url02 F'
check auto_announcement_to_standin "no /chatbox/input at the stand-in's port" \
    wait_for 5 standin_saw "^osc /chatbox/input .*$URL02"
check auto_nothing_to_9000 "9000 received: $(tr '\n' '|' <"$DUMP9000")" \
    bash -c "! grep -q -e /avatar -e /chatbox '$DUMP9000'"
# Stop: the goodbye reaches the stand-in before the program is gone.
kill -TERM "$APP_PID"
wait_exit "$APP_PID" 10 || note "the program did not end in 10 s"
check auto_goodbye_seen "no goodbye for $AUTO_NAME: $(tr '\n' '|' <"$STANDIN_LOG")" \
    wait_for 5 standin_saw "^goodbye $AUTO_NAME._oscjson._tcp.local"
stop "$HOLDER"

# --- always: 9001 left free; two folders, two names ---------------------------
new_case always1 always
start_app always1
LOG1=$LOG CFG1=$CFG
new_case always2 always
start_app always2
LOG2=$LOG
always_line() { grep -aqE "INFO OSC listen 127\.0\.0\.1:[0-9]+ \(advertised through OSCQuery as Tessarune-[0-9a-f]{6}\) / send 127\.0\.0\.1:9000" "$1"; }
name_of() { grep -aoE 'advertised through OSCQuery as Tessarune-[0-9a-f]{6}' "$1" | tail -n1 | awk '{print $NF}'; }
port_of() { grep -aoE 'OSC listen 127\.0\.0\.1:[0-9]+ \(advertised' "$1" | tail -n1 | sed -E 's/.*:([0-9]+) .*/\1/'; }
if wait_for 10 always_line "$LOG1" && wait_for 10 always_line "$LOG2"; then
    pass always_advertised_logged
    N1=$(name_of "$LOG1") N2=$(name_of "$LOG2") P1=$(port_of "$LOG1") P2=$(port_of "$LOG2")
    note "always: $N1 on $P1, $N2 on $P2"
    check always_port_not_9001 "listening on $P1 and $P2" test "$P1" != 9001 -a "$P2" != 9001
    check always_9001_left_free "9001 cannot be bound beside them" "${FPY[@]}" port-free 9001
    # Both are found; a rename after a clash shows up as a later name in the log.
    found_both() { N1=$(name_of "$LOG1"); N2=$(name_of "$LOG2"); standin_saw "^service $N1 osc 127.0.0.1:$P1 " && standin_saw "^service $N2 osc 127.0.0.1:$P2 "; }
    check always_both_found "the stand-in did not list both: $(tr '\n' '|' <"$STANDIN_LOG")" wait_for 10 found_both
    check always_two_names "one name for both: $N1" test "$N1" != "$N2"
    # A hand edit that adds a link: the tree follows, name and port stay.
    "${E2E_HELPER[@]}" config-write "$E2E_TMP/edited.json" "$E2E_TMP/edited.expected" "vrc_in_port=9000" \
        "vrc_out_port=9001" 'send_chatbox=true' 'oscquery="always"' "links+=extra01=https://example.com/extra" \
        <"$E2E_ROOT/tests/fixtures/config/defaults.json"
    mv "$E2E_TMP/edited.json" "$CFG1"
    check always_tree_follows_links "no tree of 9 parameters from $N1 at $P1: $(tr '\n' '|' <"$STANDIN_LOG")" \
        wait_for 10 standin_saw "^service $N1 osc 127.0.0.1:$P1 params 9\$"
else
    fail always_advertised_logged "$(tr -d '\r' <"$LOG1" | tr '\n' '|') // $(tr -d '\r' <"$LOG2" | tr '\n' '|')"
fi

# --- never, 9001 held: as before ----------------------------------------------
spawn port9001.holder2 "${FPY[@]}" hold-port 9001
HOLDER=$SPAWNED
wait_for 5 grep -q '^bound' "$E2E_LOGS/port9001.holder2.log" || note "the holder of 9001 did not report"
services_before=$(grep -c '^service ' "$STANDIN_LOG")
new_case never never
start_app never
check never_start_failed "no \"OSC start failed\": $(tr -d '\r' <"$LOG" 2>/dev/null | tr '\n' '|')" \
    wait_for 10 grep -aq ' ERROR OSC start failed' "$LOG"
check never_reason_is_port "$(grep -a -A1 ' ERROR OSC start failed' "$LOG" | tr -d '\r' | tr '\n' '|')" \
    bash -c "grep -a -A1 ' ERROR OSC start failed' '$LOG' | grep -q 'cannot listen on 127.0.0.1:9001'"
sleep 2
check never_not_advertised "new services: $(tail -n +$((services_before + 1)) "$STANDIN_LOG" | grep '^service ' | tr '\n' '|')" \
    bash -c "! grep -a 'OSCQuery' '$LOG' && [ \$(grep -c '^service ' '$STANDIN_LOG') -eq $services_before ]"
stop "$HOLDER"
finish
