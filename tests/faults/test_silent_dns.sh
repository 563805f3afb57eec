#!/usr/bin/env bash
# "vrc_in_ip" is a host name and the name server never answers: a real
# silent name server inside a network and mount namespace of the program's
# own, with a private resolv.conf bound over /etc/resolv.conf. The tray comes
# up at once and its menu keeps working ("OSCを再起動" starts another lookup
# without freezing it); the start fails with "OSC start failed" and the
# reason once the lookup times out; SIGTERM during a lookup ends the program
# within a second.
# Usage: tests/faults/test_silent_dns.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
faults_display
OSCPY=("$PY" "$FAULTS_DIR/osc_faults.py")
HOST=vr-pc.lan

if ! unshare -n -m sh -c 'ip link set lo up && mount --bind /dev/null /dev/null' 2>/dev/null; then
    fail silent_dns_setup "network and mount namespaces are refused here (unshare -n -m): this test needs them"
    finish
    exit
fi

new_home
user_config "vrc_in_ip=\"$HOST\""
RESOLV=$HOME_DIR/resolv.conf
echo "nameserver 127.0.0.1" >"$RESOLV"
DNS_LOG=$E2E_LOGS/silent-dns.queries
: >"$DNS_LOG"
# The name server starts first and the program only once it listens, in the
# same namespaces; the shell then becomes the program, so APP_PID is its PID.
APP_LABEL=dns
spawn dns.app unshare -n -m sh -c '
    mount --bind "$1" /etc/resolv.conf && ip link set lo up || exit 97
    "$2" "$3" silent-dns 127.0.0.1 53 "$4" &
    echo $! >"$5"
    i=0; until grep -q listening "$4"; do i=$((i + 1)); [ $i -lt 100 ] || exit 98; sleep 0.05; done
    shift 5
    exec "$@"' sh "$RESOLV" "$PY" "$FAULTS_DIR/osc_faults.py" "$DNS_LOG" "$HOME_DIR/dns.pid" \
    env -u APPDATA HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_CACHE_HOME="$HOME_DIR/.cache" \
    QT_LOGGING_RULES="qt.qpa.*=false" "$E2E_BIN"
APP_PID=$SPAWNED
E2E_HOMES+=("dns:$HOME_DIR")
stop_dns() { [ -s "$HOME_DIR/dns.pid" ] && kill -TERM "$(cat "$HOME_DIR/dns.pid")" 2>/dev/null; }

start=$(date +%s%N)
if ! wait_docked 10; then
    fail silent_dns_setup "the program did not come up: $(why_gone)"
    stop_dns
    finish
    exit
fi
docked_ms=$((($(date +%s%N) - start) / 1000000))
note "icon docked ${docked_ms} ms after the start (the lookup times out after 5 s)"
check silent_dns_tray_up_at_once "the icon took ${docked_ms} ms" test "$docked_ms" -lt 3000
check silent_dns_name_asked "the name server saw: $(tr '\n' ' ' <"$DNS_LOG")" grep -q "query $HOST" "$DNS_LOG"

# "OSCを再起動" twice from the real menu while the lookup is under way: each
# round returns at once and starts another lookup.
start=$(date +%s%N)
menu_rounds 2 Up Up Up
ms=$((($(date +%s%N) - start) / 1000000))
note "two restarts from the menu took ${ms} ms: ${MENU_WHY:-}"
check silent_dns_menu_responsive "${ROUNDS:-0} of 2 rounds in ${ms} ms: ${MENU_WHY:-}" \
    test "${ROUNDS:-0}" -eq 2 -a "$ms" -lt 3000
check silent_dns_no_failure_yet "$(errors_of "$LOG")" test "$(error_count "$LOG")" -eq 0

if wait_for 9 grep -aq "ERROR OSC start failed" "$LOG"; then
    reason=$(grep -a -A1 "ERROR OSC start failed" "$LOG" | tr -d '\r' | sed -n 2p)
    note "reason: $reason"
    check silent_dns_reason "$reason" test "$reason" = "cannot resolve \"$HOST\": no answer within 5 s"
    # The two restarts replaced the first lookup and then the second: one failure only.
    check silent_dns_one_failure "$(error_count "$LOG") ERROR lines" test "$(error_count "$LOG")" -eq 1
else
    fail silent_dns_reason "no \"OSC start failed\" 9 s after the last restart: $(tail -n 3 "$LOG" | tr '\r\n' '  ')"
fi
check silent_dns_not_listening "$(grep -a 'OSC listen' "$LOG")" test "$(count_in "$LOG" 'OSC listen')" -eq 0

# SIGTERM while a lookup is under way.
menu_rounds 1 Up Up Up
sleep 0.3
sigterm_exits_within_1s silent_dns 15 "during a lookup"
stop_dns
finish
