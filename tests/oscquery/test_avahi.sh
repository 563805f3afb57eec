#!/usr/bin/env bash
# Avahi (an independent responder and browser) sees our service: a system
# bus and avahi-daemon of its own in the namespace, then
# avahi-browse -rpt _oscjson._tcp while the peer runs.
# Runs inside the namespace of tests/oscquery/run (network and mounts private).
# Usage: test_avahi.sh PATH/TO/oscquery_peer
set -uo pipefail
peer=$1
work=$(mktemp -d)
trap 'kill $(cat "$work"/pids 2>/dev/null) 2>/dev/null; rm -rf "$work"' EXIT

# Private /run: the daemons' sockets and pid files stay in this namespace.
mount -t tmpfs tmpfs /run || { echo "cannot mount a private /run"; exit 1; }
mkdir -p /run/dbus /run/avahi-daemon
# Every question to a daemon or the peer has a time limit: a daemon that
# does not answer fails the case instead of holding it.
timeout -k 2 10 dbus-daemon --system --fork --print-pid >"$work/pids" || { echo "dbus-daemon failed"; exit 1; }
cat >"$work/avahi.conf" <<'CONF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
ratelimit-interval-usec=0
[publish]
publish-workstation=no
publish-hinfo=no
[reflector]
[rlimits]
CONF
avahi-daemon --file="$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits >"$work/avahi.log" 2>&1 &
echo $! >>"$work/pids"
for _ in $(seq 50); do timeout -k 1 2 avahi-browse -at -p >/dev/null 2>&1 && break; sleep 0.1; done

coproc PEER { "$peer" url01 url02; }
# Bash unsets PEER_PID once the peer has ended.
peer_pid=$PEER_PID
echo "$peer_pid" >>"$work/pids"
label=""
while read -r -t 10 line <&"${PEER[0]}"; do
  case $line in announced*) label=$(echo "$line" | cut -d' ' -f2); break ;; esac
done
[ -n "$label" ] || { echo "the peer did not announce"; cat "$work/avahi.log"; exit 1; }
sleep 1
out=$(timeout -k 2 15 avahi-browse -rpt _oscjson._tcp 2>&1)
echo "$out" | grep "$label" | sed 's/^/   /'
echo "$out" | grep -qE "^=;lo;IPv4;$label;_oscjson\._tcp;local;$label\.local;127\.0\.0\.1;[0-9]+;" ||
  { echo "avahi-browse did not resolve $label:"; echo "$out"; tail -20 "$work/avahi.log"; exit 1; }
out=$(timeout -k 2 15 avahi-browse -rpt _osc._udp 2>&1)
echo "$out" | grep -qE "^=;lo;IPv4;$label;_osc\._udp;local;$label\.local;127\.0\.0\.1;[0-9]+;" ||
  { echo "avahi-browse did not resolve the OSC service of $label:"; echo "$out"; exit 1; }
echo quit >&"${PEER[1]}"
# The peer ends on "quit"; the trap ends one that does not.
for _ in $(seq 100); do kill -0 "$peer_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$peer_pid" 2>/dev/null && { echo "the peer did not end on quit"; exit 1; }
echo "ok - avahi-browse resolves $label on both service types"
