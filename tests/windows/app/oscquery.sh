# The Windows build beside the stand-in VR client (tests/oscquery/standin.js,
# a Linux Node process in the same private namespace: Wine's sockets and
# Node's share its loopback and its multicast group). Sourced by run, after the
# desktop and the prefix are up; uses its helpers.
#  - "always": listens on a free port, never 9001; both DNS-SD services are
#    found, the stand-in reads the tree and HOST_INFO, sends url02 T to the
#    advertised port; the clipboard gets the text; the reset and the
#    announcement reach the stand-in's own port, nothing reaches 9000; the log
#    names the VR client found; 終了 sends the goodbye the stand-in sees.
#  - "auto" with 9001 held by a Linux program: the same on a free port, and
#    the log says 9001 is taken.

oscquery_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
oscquery_peers=$oscquery_here/../../oscquery

# oscquery_standin LABEL: the stand-in, driven through fd 7; STANDIN_LOG, STANDIN_PORT.
oscquery_standin() {
    rm -f "$E2E_TMP/$1.in"
    mkfifo "$E2E_TMP/$1.in"
    exec 7<>"$E2E_TMP/$1.in"
    spawn "$1.standin" node "$oscquery_peers/standin_cli.js" "StandIn-$1" "$E2E_TMP/$1.in"
    STANDIN_PID=$SPAWNED
    STANDIN_LOG=$E2E_LOGS/$1.standin.log
    wait_for 10 grep -q '^ready osc ' "$STANDIN_LOG" || return 1
    STANDIN_PORT=$(sed -n 's/^ready osc //p' "$STANDIN_LOG")
}
standin_saw() { grep -q -- "$1" "$STANDIN_LOG"; }
# The listen line in app.log, CR removed.
listen_line() { tr -d '\r' 2>/dev/null <"$LOG" | grep -aE "$1"; }

# oscquery_case MODE: one program in MODE beside a fresh stand-in.
oscquery_case() {
    local mode=$1 label=oscquery-$1 holder='' pattern line port name
    wine_home
    IN_PORT=9000 OUT_PORT=9001 write_config 'send_chatbox=true' "oscquery=\"$mode\""
    # A program on the VR client's input port, to see that nothing goes there.
    spawn "$label.port9000" oscdump -L 9000
    local dump9000=$E2E_LOGS/$label.port9000.log dump_pid=$SPAWNED
    if [ "$mode" = auto ]; then
        spawn "$label.holder" "$PY" "$oscquery_here/../../faults/faults.py" hold-port 9001
        holder=$SPAWNED
        wait_for 5 grep -q '^bound' "$E2E_LOGS/$label.holder.log" || note "the holder of 9001 did not report"
        pattern="OSC listen 127\.0\.0\.1:[0-9]+ \(port 9001 is taken; advertised through OSCQuery as Tessarune-[0-9a-f]{6}\) / send 127\.0\.0\.1:9000\$"
    else
        pattern="OSC listen 127\.0\.0\.1:[0-9]+ \(advertised through OSCQuery as Tessarune-[0-9a-f]{6}\) / send 127\.0\.0\.1:9000\$"
    fi
    if ! oscquery_standin "$label"; then
        fail "windows_oscquery_${mode}_setup" "the stand-in did not start: $(tr '\n' '|' <"$STANDIN_LOG")"
        stop "$dump_pid"
        [ -n "$holder" ] && stop "$holder"
        return
    fi
    # The marker goes on the clipboard before the program starts: Wine takes
    # in a change of the X clipboard a moment after it happens, and one taken
    # in after the program's copy would stand in its place.
    set_clipboard "before $mode" || note "cannot set the clipboard marker"
    start_wine_app "$label" "$wexe"
    if wait_for 20 listen_line "$pattern" >/dev/null; then
        pass "windows_oscquery_${mode}_listen_logged"
        line=$(listen_line "$pattern" | tail -n1)
        port=$(sed -E 's/.*OSC listen 127\.0\.0\.1:([0-9]+) .*/\1/' <<<"$line")
        name=$(sed -E 's/.* as (Tessarune-[0-9a-f]{6})\).*/\1/' <<<"$line")
        note "$mode: listening on $port as $name"
        check "windows_oscquery_${mode}_port_not_9001" "listening on $port" test "$port" != 9001
    else
        fail "windows_oscquery_${mode}_listen_logged" \
            "no such listen line in 20 s: $(tr -d '\r' <"$LOG" 2>/dev/null | tr '\n' '|'); $(why_gone)"
        port=none name=none
    fi
    # The OSC service, looked up by a second, independent DNS-SD client.
    local osc_found
    osc_found=$(bounded 20 node "$oscquery_here/mdns_lookup.js" _osc._udp.local "$name" 10 2>&1)
    check "windows_oscquery_${mode}_osc_service" "_osc._udp lookup of $name: $osc_found" \
        test "$osc_found" = "found $name at 127.0.0.1:$port"
    # The stand-in lists a service only after reading its tree and HOST_INFO:
    # the name and OSC port here are HOST_INFO's.
    check "windows_oscquery_${mode}_found_by_standin" \
        "the stand-in did not list $name at 127.0.0.1:$port: $(tr '\n' '|' <"$STANDIN_LOG")" \
        wait_for 15 standin_saw "^service $name osc 127.0.0.1:$port params [1-9]"
    check "windows_oscquery_${mode}_vr_client_found" \
        "no \"VR client found: StandIn-$label at 127.0.0.1:$STANDIN_PORT\": $(tail -n 3 "$LOG" | tr -d '\r' | tr '\n' '|')" \
        wait_for 15 log_has "INFO VR client found: StandIn-$label at 127.0.0.1:$STANDIN_PORT"

    local url02
    url02=$("${E2E_HELPER[@]}" link-text "$CFG_EXPECTED" url02)
    echo "send url02 T" >&7
    check "windows_oscquery_${mode}_trigger_copies" "clipboard holds '$(clipboard)' after url02 T from the stand-in, not $url02" \
        wait_for 5 clipboard_is "$url02"
    check "windows_oscquery_${mode}_reset_to_standin" \
        "no reset of url02 at the stand-in's port $STANDIN_PORT: $(tr '\n' '|' <"$STANDIN_LOG")" \
        wait_for 5 standin_saw '^osc /avatar/parameters/url02 F'
    check "windows_oscquery_${mode}_announcement_to_standin" "no /chatbox/input with $url02 at the stand-in's port" \
        wait_for 5 standin_saw "^osc /chatbox/input .*$url02"
    check "windows_oscquery_${mode}_nothing_to_9000" "9000 received: $(tr '\n' '|' <"$dump9000")" \
        bash -c "! grep -q -e /avatar -e /chatbox '$dump9000'"

    # 終了 from the tray menu, as a user ends it: the goodbye comes before the
    # program is gone.
    if wait_docked 20 && quit_by_menu; then
        check "windows_oscquery_${mode}_goodbye" "no goodbye for $name: $(tr '\n' '|' <"$STANDIN_LOG")" \
            wait_for 5 standin_saw "^goodbye $name._oscjson._tcp.local"
    else
        fail "windows_oscquery_${mode}_goodbye" "${MENU_WHY:-still running 10 s after 終了}"
    fi
    stop "$APP_PID"
    # The next case starts from a fresh folder: keep this one's log.
    cp "$LOG" "$E2E_LOGS/$label.app-log.txt" 2>/dev/null
    stop "$STANDIN_PID"
    exec 7>&-
    stop "$dump_pid"
    [ -n "$holder" ] && stop "$holder"
}

oscquery_cases() {
    oscquery_case always
    oscquery_case auto
}
