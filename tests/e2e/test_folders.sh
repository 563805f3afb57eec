#!/usr/bin/env bash
# Where the real program keeps its files on Linux, and a start without any
# desktop. The XDG folder itself is what every other script here uses.
# Usage: tests/e2e/test_folders.sh BUILD_DIR
set -uo pipefail
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# --- No desktop: one line, status 1, nothing written --------------------------

new_home
rmdir "$APP_DIR"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u APPDATA HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_CACHE_HOME="$HOME_DIR/.cache" \
    timeout 10 "$E2E_BIN" >"$E2E_LOGS/nodesktop.out" 2>"$E2E_LOGS/nodesktop.err"
status=$?
check nodesktop_exit_status_1 "exit status $status: $(head -c 300 "$E2E_LOGS/nodesktop.err" | tr '\n' '|')" test "$status" -eq 1
check nodesktop_one_line "stderr is not one line: $(head -c 300 "$E2E_LOGS/nodesktop.err" | tr '\n' '|')" \
    test "$(wc -l <"$E2E_LOGS/nodesktop.err")" -eq 1
check nodesktop_says_why "no word of a desktop session with a system tray" \
    grep -q 'needs a graphical desktop session with a system tray' "$E2E_LOGS/nodesktop.err"
check nodesktop_no_qt_abort "Qt's platform plugin message appeared" \
    bash -c "! grep -qi 'platform plugin' '$E2E_LOGS/nodesktop.err'"
check nodesktop_writes_nothing "files were made: $(find "$HOME_DIR" -mindepth 1 | tr '\n' ' ')" \
    test -z "$(find "$HOME_DIR" -mindepth 1 -not -path "$HOME_DIR/.config")"

# --- An earlier version's ~/Tessarune stays in use -----------------------------

start_display || { fail folders_setup "no X server"; finish; exit; }
start_tray_host || { fail folders_setup "trayer's panel did not appear"; finish; exit; }

new_home
rmdir "$APP_DIR"
EARLIER=$HOME_DIR/Tessarune
APP_DIR=$EARLIER
mkdir -p "$EARLIER"
CFG=$EARLIER/config.json
LOG=$EARLIER/app.log
write_config "links+=earlier=https://example.com/kept-from-before"
printf '2026-01-01 00:00:00,000 INFO App started\r\n' >"$LOG"
cp "$LOG" "$HOME_DIR/log.before"
start_app earlier
if app_ready && wait_docked 10; then
    check earlier_folder_logged "app.log lacks the line naming $EARLIER" \
        grep -q " INFO Config folder: $EARLIER (the folder of an earlier version" "$LOG"
    check earlier_log_continued "the earlier log was not kept at its start" \
        cmp -s "$HOME_DIR/log.before" <(head -c "$(stat -c %s "$HOME_DIR/log.before")" "$LOG")
    check earlier_settings_used "the earlier link is not in the rewritten config.json" \
        "${E2E_HELPER[@]}" has-link "$CFG" earlier https://example.com/kept-from-before
    check earlier_no_second_folder "a second folder appeared: $(ls -A "$HOME_DIR/.config" | tr '\n' ' ')" \
        test ! -e "$HOME_DIR/.config/Tessarune"
else
    fail earlier_folder_logged "the program did not come up: $(why_gone)"
fi
stop "$APP_PID"
finish
