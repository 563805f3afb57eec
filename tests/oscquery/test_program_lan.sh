#!/usr/bin/env bash
# The real program on a PC whose namespace has loopback and a veth to the
# stand-in LAN host (tests/oscquery/run), X server and tray host started in it:
#  - a change of "oscquery" in config.json while running is applied: "never"
#    -> "always" restarts the listener advertised, back to "never" withdraws
#    it (the stand-in sees the goodbye) and listens on the configured port again;
#  - a VR client whose name holds a line break reaches app.log on one line,
#    escaped, and no forged record appears.
# Usage: tests/oscquery/test_program_lan.sh BUILD_DIR
set -uo pipefail
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if ! start_display; then fail program_lan_setup "no X server"; finish; exit; fi
if ! start_tray_host; then fail program_lan_setup "trayer's panel did not appear"; finish; exit; fi

FORGED=$'Evil\r\n2030-01-01 00:00:00,000 ERROR forged'
mkfifo "$E2E_TMP/forged.in"
exec 7<>"$E2E_TMP/forged.in"
spawn forged.standin node "$HERE/standin_cli.js" "$FORGED" "$E2E_TMP/forged.in"
STANDIN_LOG=$E2E_LOGS/forged.standin.log
if ! wait_for 10 grep -q '^ready osc ' "$STANDIN_LOG"; then
    fail program_lan_setup "the stand-in did not start: $(tr '\n' '|' <"$STANDIN_LOG")"; finish; exit
fi
STANDIN_PORT=$(sed -n 's/^ready osc //p' "$STANDIN_LOG")
standin_saw() { grep -q -- "$1" "$STANDIN_LOG"; }

# edit MODE: a hand edit of config.json that sets "oscquery" to MODE.
edit() {
    "${E2E_HELPER[@]}" config-write "$E2E_TMP/edited.json" "$E2E_TMP/edited.expected" "vrc_in_port=9000" \
        "vrc_out_port=9001" "oscquery=\"$1\"" <"$E2E_ROOT/tests/fixtures/config/defaults.json"
    mv "$E2E_TMP/edited.json" "$CFG"
}
advertised() { grep -aqE "INFO OSC listen 127\.0\.0\.1:[0-9]+ \(advertised through OSCQuery as Tessarune-[0-9a-f]{6}\) / send 127\.0\.0\.1:9000" "$LOG"; }

new_home
IN_PORT=9000 OUT_PORT=9001 write_config 'oscquery="never"'
start_app lan
check lan_never_listens_on_9001 "no plain listen line: $(tr -d '\r' <"$LOG" 2>/dev/null | tr '\n' '|'); $(why_gone)" \
    wait_for 10 bash -c "[ \$(tr -d '\r' <'$LOG' | grep -ac 'INFO OSC listen 127.0.0.1:9001 / send 127.0.0.1:9000\$') -ge 1 ]"

# "never" -> "always" by hand: the listener restarts, advertised.
edit always
check lan_oscquery_change_applied "no advertised listen line after the edit: $(tr -d '\r' <"$LOG" | tr '\n' '|')" \
    wait_for 10 advertised
NAME=$(grep -aoE 'advertised through OSCQuery as Tessarune-[0-9a-f]{6}' "$LOG" | tail -n1 | awk '{print $NF}')
check lan_found_by_standin "the stand-in did not list $NAME: $(tr '\n' '|' <"$STANDIN_LOG")" \
    wait_for 10 standin_saw "^service $NAME osc 127.0.0.1:"

# The stand-in's name reaches the log on one line, its CR and LF escaped.
# (log_has takes a basic regular expression, where two backslashes stand for one)
check lan_name_escaped "no escaped found line: $(tr -d '\r' <"$LOG" | grep -a 'VR client' | tr '\n' '|')" \
    wait_for 10 log_has 'INFO VR client found: Evil\\x0d\\x0a2030-01-01 00:00:00,000 ERROR forged at 127.0.0.1:'"$STANDIN_PORT"
check lan_no_forged_record "a forged record: $(grep -a '^2030-' "$LOG" | tr '\n' '|')" \
    bash -c "! grep -aq '^2030-' '$LOG'"

# Back to "never": withdrawn (goodbye), and on 9001 again.
edit never
check lan_oscquery_back_to_never "no second plain listen line: $(tr -d '\r' <"$LOG" | tr '\n' '|')" \
    wait_for 10 bash -c "[ \$(tr -d '\r' <'$LOG' | grep -ac 'INFO OSC listen 127.0.0.1:9001 / send 127.0.0.1:9000\$') -ge 2 ]"
check lan_goodbye_seen "no goodbye for $NAME: $(tr '\n' '|' <"$STANDIN_LOG")" \
    wait_for 5 standin_saw "^goodbye $NAME._oscjson._tcp.local"
finish
