#!/usr/bin/env bash
# SIGKILL in the middle of a stream of saves: "有効" toggled from the real
# menu as fast as the program takes it, the program killed at a random
# moment, again and again. After every kill config.json is exactly the
# user's record with "enabled" true or false, never empty, partial or
# mixed, and the next start neither trips over leftovers nor sets the file
# aside.
# Usage: tests/faults/test_sigkill.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
faults_display

KILLS=${FAULTS_KILLS:-20}

new_home
user_config
ON=$CFG_EXPECTED
OFF=$(expected_with 'enabled=false')

intact=0 as_on=0 as_off=0 toggles=0 leftovers=0 restarts_ok=0 broken=0
leftover_names=()
for ((k = 1; k <= KILLS; k++)); do
    listens=$(listen_count)
    start_app "kill$k"
    if ! wait_for 10 listens_above "$listens" || ! wait_docked 10; then
        fail "sigkill_start_$k" "the program did not come up after kill $((k - 1)): $(why_gone)"
        break
    fi
    # The start itself rewrote the file: that must not have set it aside.
    if compgen -G "$APP_DIR/config.json.broken-*" >/dev/null; then
        broken=$((broken + 1))
    else
        restarts_ok=$((restarts_ok + 1))
    fi
    read -r -a geometry < <(icon_geometry)
    spawn "kill$k.toggler" "${XMENU[@]}" "${geometry[@]}" 100000 Down
    TOGGLER=$SPAWNED
    # Let the stream run a random 0.3 to 1.3 s: the kill falls wherever the
    # program happens to be.
    sleep "$(printf '0.%03d' $((RANDOM % 1000)))"
    sleep 0.3
    # (The shell's own "Killed" notice is no news here.)
    { kill -KILL "$APP_PID" && wait_exit "$APP_PID" 5; } 2>/dev/null
    stop "$TOGGLER"
    # Rounds the toggler finished: each was one save.
    n=$(awk '/^rounds/ { print $2 }' "$E2E_LOGS/kill$k.toggler.log")
    toggles=$((toggles + ${n:-0}))
    if which=$("${FPY[@]}" one-of "$CFG" on="$ON" off="$OFF"); then
        intact=$((intact + 1))
        [ "$which" = on ] && as_on=$((as_on + 1)) || as_off=$((as_off + 1))
    else
        fail "sigkill_config_intact_$k" "after kill $k (${n:-0} toggles): $which"
        cp "$CFG" "$E2E_LOGS/config-after-kill-$k.json" 2>/dev/null
    fi
    # A temporary file of the save, linked but not yet renamed over
    # config.json when the kill came: a save interrupted in its last step.
    for f in "$APP_DIR"/*; do
        name=$(basename "$f")
        # (The lock of the killed program is meant to stay: the next start takes it over.)
        case $name in config.json | app.log | tessarune.lock) continue ;; esac
        [[ " ${leftover_names[*]:-} " == *" $name "* ]] && continue
        leftovers=$((leftovers + 1))
        leftover_names+=("$name")
        note "after kill $k: $name left beside config.json ($(stat -c %s "$f") bytes; $("${FPY[@]}" one-of "$f" on="$ON" off="$OFF"))"
    done
done
note "kills: $KILLS; saves (toggles) in the streams: $toggles; configs intact: $intact of $KILLS ($as_on found enabled, $as_off disabled); temporary files left behind: $leftovers"
check sigkill_configs_intact "$intact of $KILLS intact" test "$intact" -eq "$KILLS"
check sigkill_saves_streamed "only $toggles toggles in all: the kills did not fall among saves" test "$toggles" -ge "$KILLS"
check sigkill_both_records_seen "found enabled $as_on times, disabled $as_off times: the saves did not alternate" \
    test "$as_on" -gt 0 -a "$as_off" -gt 0
check sigkill_never_set_aside "the file was set aside as damaged at $broken of the restarts" test "$broken" -eq 0
check sigkill_restarts_come_up "$restarts_ok of $KILLS restarts came up" test "$restarts_ok" -eq "$KILLS"

# Once more, and to the end: the user's record with 有効 on, a trigger
# answered. A half-written temporary file of an interrupted save lies
# beside config.json, whether or not one of the kills left one.
head -c 200 "$ON" >"$APP_DIR/config.json.Zq9x2K"
start_osc_peer final || note "oscdump did not answer the probe"
listens=$(listen_count)
start_app final
if wait_for 10 listens_above "$listens" && wait_docked 10; then
    if "${FPY[@]}" one-of "$CFG" on="$ON" off="$OFF" | grep -qx off; then
        menu_rounds 1 Down || note "toggling 有効: $MENU_WHY"
    fi
    enabled_saved() { config_is "$CFG" "$ON"; }
    check sigkill_final_config_is_users "$(config_is "$CFG" "$ON"; echo "$WHY")" wait_for 5 enabled_saved
    if trigger_answered "$USER_PARAM" "$USER_TEXT"; then pass sigkill_final_trigger_answered
    else fail sigkill_final_trigger_answered "$ANSWER_WHY"; fi
    check sigkill_leftover_not_loaded "a file was set aside at the final start: $(ls "$APP_DIR" | tr '\n' ' ')" \
        test -z "$(compgen -G "$APP_DIR/config.json.broken-*")"
    errors=$(error_count "$LOG")
    check sigkill_no_error_lines "$errors ERROR lines: $(errors_of "$LOG" | cut -c1-300)" test "$errors" -eq 0
    sigterm_exits_0 sigkill_final_sigterm_exits_0
else
    fail sigkill_final_start "the program did not come up: $(why_gone)"
fi
stop "$OSC_PID"
finish
