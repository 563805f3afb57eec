#!/usr/bin/env bash
# The tray shell from outside: docking, the files it writes, an OSC trigger
# end to end, the real menu, and the ways the program ends.
# Usage: tests/e2e/test_tray.sh BUILD_DIR
set -uo pipefail
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_display || { fail tray_setup "no X server"; finish; exit; }
start_tray_host || { fail tray_setup "trayer's panel did not appear"; finish; exit; }

# --- Start-up with the stored defaults, "send_chatbox" off -----------------------
new_home
write_config
start_osc_peer start || note "oscdump did not answer the probe"
start_app start

if ! wait_docked 10; then
    fail tray_icon_docked "no window of $E2E_APP under trayer's panel after 10 s; $(why_gone)"
    finish
    exit
fi
pass tray_icon_docked

if wait_for 5 balloon_shown; then
    read -r bx by bw bh < <(balloon_geometry)
    read -r ix iy _ _ < <(icon_geometry)
    screenshot tray-startup-balloon
    # Qt points the balloon at the icon: it must sit in the icon's corner of the
    # screen, not at the origin where a balloon shown before docking lands.
    check tray_startup_balloon "balloon at ${bx},${by} ${bw}x${bh}, icon at ${ix},${iy}" \
        test $((bx + bw)) -ge $((ix - 50)) -a "$by" -ge $((iy - 300))
else
    screenshot tray-startup-balloon
    fail tray_startup_balloon "no balloon window within 5 s of docking"
fi

if wait_for 5 "${E2E_HELPER[@]}" same-bytes "$CFG" "$CFG_EXPECTED" >/dev/null; then
    pass tray_config_rewritten
else
    fail tray_config_rewritten "config.json not in the program's form: $("${E2E_HELPER[@]}" same-bytes "$CFG" "$CFG_EXPECTED")"
fi

if app_ready; then
    check tray_log_started "app.log has no \"INFO App started\"" log_has ' INFO App started'
    check tray_log_listen "app.log lacks \"OSC listen 127.0.0.1:$OUT_PORT / send 127.0.0.1:$IN_PORT\"" \
        log_has " INFO OSC listen 127\.0\.0\.1:$OUT_PORT / send 127\.0\.0\.1:$IN_PORT"
else
    fail tray_log_started "app.log has no OSC listen line after 10 s: $(tail -n 3 "$LOG" 2>/dev/null | tr '\n' '|')"
    fail tray_log_listen "see tray_log_started"
fi

URL02=$("${E2E_HELPER[@]}" link-text "$CFG_EXPECTED" url02)
oscsend 127.0.0.1 "$OUT_PORT" /avatar/parameters/url02 T
if wait_for 5 clipboard_is "$URL02"; then pass tray_osc_trigger_copies
else fail tray_osc_trigger_copies "clipboard holds '$(clipboard)' 5 s after url02 T, not $URL02"; fi
if wait_for 5 osc_has "/avatar/parameters/url02 F"; then pass tray_osc_trigger_resets
else fail tray_osc_trigger_resets "no /avatar/parameters/url02 F at oscdump: $(grep -v probe "$OSC_DUMP" | tr '\n' '|')"; fi
check tray_osc_no_chatbox_when_off "a /chatbox/input arrived with send_chatbox false" \
    test -z "$(osc_line /chatbox/input)"

if open_menu; then
    pass tray_menu_opens
    screenshot tray-menu
    # The last item is "終了": Up from the bottom selects it.
    choose Up
    if wait_exit "$APP_PID" 5; then
        check tray_quit_from_menu "exit code $EXIT_CODE after 終了" test "$EXIT_CODE" -eq 0
    else
        fail tray_quit_from_menu "still running 5 s after 終了 was chosen"
    fi
    check tray_icon_gone_after_quit "the icon is still docked after the program ended" wait_for 3 icon_undocked
else
    screenshot tray-menu
    fail tray_menu_opens "$MENU_WHY"
    fail tray_quit_from_menu "no menu"
fi
stop "$APP_PID"; stop "$OSC_PID"

# --- "send_chatbox" on: the announcement first, then the reset; signals ---------
new_home
write_config 'send_chatbox=true'
start_osc_peer chat || note "oscdump did not answer the probe"
start_app chat
if app_ready; then
    oscsend 127.0.0.1 "$OUT_PORT" /avatar/parameters/url02 T
    if wait_for 5 osc_has "/avatar/parameters/url02 F"; then
        announce=$(osc_line "/chatbox/input sTF")
        reset=$(osc_line "/avatar/parameters/url02 F")
        if [ -z "$announce" ]; then
            fail tray_osc_announces_before_reset "no /chatbox/input sTF: $(grep -v probe "$OSC_DUMP" | tr '\n' '|')"
        elif [ "$announce" -ge "$reset" ]; then
            fail tray_osc_announces_before_reset "the reset came first: $(grep -v probe "$OSC_DUMP" | tr '\n' '|')"
        else
            check tray_osc_announces_before_reset "announcement without the text: $(sed -n "${announce}p" "$OSC_DUMP")" \
                grep -q "/chatbox/input sTF \".*$URL02\" #T #F" <(sed -n "${announce}p" "$OSC_DUMP")
        fi
    else
        fail tray_osc_announces_before_reset "no reset at oscdump: $(grep -v probe "$OSC_DUMP" | tr '\n' '|')"
    fi

    # "OSCを再起動" is third from the bottom (終了, the folder, then it).
    listen_lines() { grep -c "OSC listen 127.0.0.1:$OUT_PORT" "$LOG"; }
    listen_lines_above() { [ "$(listen_lines)" -gt "$1" ]; }
    listens=$(listen_lines)
    if open_menu; then
        choose Up Up Up
        if wait_for 5 listen_lines_above "$listens"; then
            oscsend 127.0.0.1 "$OUT_PORT" /avatar/parameters/url03 T
            check tray_restart_osc "no url03 reset after the restart" \
                wait_for 5 osc_has "/avatar/parameters/url03 F"
        else
            fail tray_restart_osc "no new OSC listen line after OSCを再起動: $(tail -n 2 "$LOG" | tr '\n' '|')"
        fi
    else
        fail tray_restart_osc "$MENU_WHY"
    fi

    # Unchecking "有効" (the first item) saves the switch and stops copying on
    # OSC at once; checking it again brings copying back.
    if open_menu && choose Down && wait_for 5 config_value_is enabled false; then
        oscsend 127.0.0.1 "$OUT_PORT" /avatar/parameters/url01 T
        if open_menu && choose Down && wait_for 5 config_value_is enabled true; then
            oscsend 127.0.0.1 "$OUT_PORT" /avatar/parameters/image01 T
            if wait_for 5 osc_has "/avatar/parameters/image01 F"; then
                check tray_toggle_enabled "url01 was handled while 有効 was off" \
                    test -z "$(osc_line /avatar/parameters/url01)"
            else
                fail tray_toggle_enabled "no image01 reset after 有効 was checked again"
            fi
        else
            fail tray_toggle_enabled "checking 有効 again did not store \"enabled\": true (now $("${E2E_HELPER[@]}" value "$CFG" enabled))"
        fi
    else
        fail tray_toggle_enabled "unchecking 有効 did not store \"enabled\": false (now $("${E2E_HELPER[@]}" value "$CFG" enabled)) ${MENU_WHY:-}"
    fi
else
    fail tray_osc_announces_before_reset "not ready: $(why_gone)"
    fail tray_restart_osc "not ready"
    fail tray_toggle_enabled "not ready"
fi
kill -TERM "$APP_PID" 2>/dev/null
if wait_exit "$APP_PID" 5; then check tray_sigterm_exits_0 "exit code $EXIT_CODE after SIGTERM" test "$EXIT_CODE" -eq 0
else fail tray_sigterm_exits_0 "still running 5 s after SIGTERM"; fi
stop "$APP_PID"; stop "$OSC_PID"

# --- No tray host at start: the icon (and its balloon) come when it does ---------
stop_tray_host
new_home
write_config
start_app late
if app_ready && running "$APP_PID"; then
    start_tray_host trayer-late
    if wait_docked 10; then
        pass tray_late_host_docks
        if wait_for 5 balloon_shown; then
            read -r bx by bw bh < <(balloon_geometry)
            read -r ix iy _ _ < <(icon_geometry)
            screenshot tray-late-host-balloon
            check tray_late_host_balloon "balloon at ${bx},${by} ${bw}x${bh}, icon at ${ix},${iy}" \
                test $((bx + bw)) -ge $((ix - 50)) -a "$by" -ge $((iy - 300))
        else
            screenshot tray-late-host-balloon
            fail tray_late_host_balloon "no start-up balloon once the icon docked"
        fi
    else
        fail tray_late_host_docks "the icon did not dock once trayer came up; $(why_gone)"
        fail tray_late_host_balloon "no icon"
    fi
else
    fail tray_late_host_docks "not ready without a tray host: $(why_gone)"
    fail tray_late_host_balloon "not ready"
fi
for sig in INT HUP; do
    # Docked means the event loop runs, and with it the signal handling.
    [ "$sig" = HUP ] && { new_home; write_config; start_app hup; wait_docked 10; }
    kill -"$sig" "$APP_PID" 2>/dev/null
    if wait_exit "$APP_PID" 5; then
        name=$(echo "$sig" | tr A-Z a-z)
        check "tray_sig${name}_exits_0" "exit code $EXIT_CODE after SIG$sig" test "$EXIT_CODE" -eq 0
    else
        fail "tray_sig$(echo "$sig" | tr A-Z a-z)_exits_0" "still running 5 s after SIG$sig"
    fi
    stop "$APP_PID"
done

finish
