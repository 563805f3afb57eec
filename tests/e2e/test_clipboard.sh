#!/usr/bin/env bash
# The clipboard as other X programs see it while the program owns it: every
# text target reads back the copied text (STRING only when Latin-1 holds it),
# others are refused, a text of several megabytes arrives whole, another
# owner takes it over and a trigger takes it back, at exit a clipboard
# manager gets the text, so it can still be pasted afterwards (the stand-in
# that answers the save request, and the real xfce4-clipman, which never
# does), and a paste into the program's own settings dialog gets the
# program's copy at once.
# Usage: tests/e2e/test_clipboard.sh BUILD_DIR
set -uo pipefail
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_display || { fail clipboard_setup "no X server"; finish; exit; }
start_tray_host || { fail clipboard_setup "trayer's panel did not appear"; finish; exit; }
MANAGER_BIN=$E2E_TMP/clipboard_manager
g++ -std=c++20 -O1 -Wall -Wextra "$E2E_DIR/clipboard_manager.cpp" -o "$MANAGER_BIN" -lxcb ||
    { fail clipboard_setup "cannot build the clipboard manager"; finish; exit; }

LATIN="Café Ünïcode résumé"
JAPANESE="日本語のテキスト https://example.com/パス"
BIG_FILE=$E2E_TMP/big.txt
# 1.3 MB of numbered lines: more than one piece of the writer carries (1 MiB),
# well inside the largest config.json the program reads (4 MiB), and every
# part of it different, so a piece out of order shows. No line end at the
# end: the program trims a link's text.
"$PY" -c 'import sys; sys.stdout.write("\n".join("line %07d 日本語 abcdefghij" % i for i in range(40000)))' >"$BIG_FILE"

read_target() { timeout 5 xclip -o -selection clipboard -t "$1" 2>/dev/null; }
target_is() { [ "$(read_target "$1")" = "$2" ]; }
trigger() { oscsend 127.0.0.1 "$OUT_PORT" "/avatar/parameters/$1" T; }

new_home
write_config "links+=url01=$LATIN" "links+=url02=$JAPANESE" "links+=url03=BIG"
# The large text goes in after the helper: a command line cannot carry it.
"$PY" - "$CFG" "$BIG_FILE" <<'PYEOF'
import json, sys
cfg = json.load(open(sys.argv[1], encoding="utf-8"))
big = open(sys.argv[2], encoding="utf-8").read()
for link in cfg["links"]:
    if link["param"] == "url03":
        link["text"] = big
json.dump(cfg, open(sys.argv[1], "w", encoding="utf-8"), ensure_ascii=False)
PYEOF
start_app clip
if ! app_ready; then
    fail clipboard_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi

# --- Every text target, a Latin-1 text -----------------------------------------
trigger url01
if wait_for 5 target_is UTF8_STRING "$LATIN"; then
    targets=$(read_target TARGETS | sort | tr '\n' ' ')
    check clipboard_offers_text_targets "TARGETS: $targets" \
        test "$targets" = "MULTIPLE STRING TARGETS TEXT TIMESTAMP UTF8_STRING text/plain text/plain;charset=utf-8 "
    bad=
    for target in UTF8_STRING TEXT text/plain "text/plain;charset=utf-8"; do
        target_is "$target" "$LATIN" || bad+=" $target='$(read_target "$target")'"
    done
    check clipboard_text_targets_read_back "wrong:$bad" test -z "$bad"
    check clipboard_string_is_latin1 "STRING is $(read_target STRING | xxd -p | head -c 80)" \
        test "$(read_target STRING | xxd -p)" = "$(printf '%s' "$LATIN" | iconv -f UTF-8 -t LATIN1 | xxd -p)"
    check clipboard_timestamp_answered "no TIMESTAMP" test -n "$(read_target TIMESTAMP | xxd -p)"
    check clipboard_other_target_refused "image/png gave $(read_target image/png | head -c 40 | xxd -p)" \
        test -z "$(read_target image/png)"
else
    fail clipboard_offers_text_targets "after a trigger the clipboard holds '$(read_target UTF8_STRING)'"
fi

# --- A text Latin-1 cannot hold ------------------------------------------------
trigger url02
if wait_for 5 target_is UTF8_STRING "$JAPANESE"; then
    check clipboard_japanese_reads_back "text/plain is '$(read_target text/plain)'" target_is text/plain "$JAPANESE"
    check clipboard_no_string_for_japanese "TARGETS $(read_target TARGETS | tr '\n' ' '); STRING gave '$(read_target STRING)'" \
        sh -c '! timeout 5 xclip -o -selection clipboard -t TARGETS | grep -qx STRING && \
               [ -z "$(timeout 5 xclip -o -selection clipboard -t STRING 2>/dev/null)" ]'
else
    fail clipboard_japanese_reads_back "the clipboard holds '$(read_target UTF8_STRING)'"
fi

# --- Megabytes, in pieces ------------------------------------------------------
trigger url03
big_arrived() { read_target UTF8_STRING >"$E2E_TMP/big.read" && cmp -s "$E2E_TMP/big.read" "$BIG_FILE"; }
if wait_for 15 big_arrived; then pass clipboard_large_text_whole
else fail clipboard_large_text_whole "read $(wc -c <"$E2E_TMP/big.read") of $(wc -c <"$BIG_FILE") bytes"; fi

# --- Another owner takes it; a trigger takes it back ------------------------
trigger url01
wait_for 5 target_is UTF8_STRING "$LATIN"
if set_clipboard "another program's text"; then
    OTHER_PID=$SPAWNED
    trigger url01
    check clipboard_trigger_takes_it_back "the clipboard holds '$(clipboard)'" wait_for 5 clipboard_is "$LATIN"
    # xclip serves until it loses the clipboard, then ends by itself.
    check clipboard_other_owner_was_told "xclip still runs after the take-back" wait_exit "$OTHER_PID" 5
else
    fail clipboard_trigger_takes_it_back "xclip could not take the clipboard: '$(clipboard)'"
fi

# --- At exit, the clipboard manager keeps it --------------------------------------
spawn manager "$MANAGER_BIN"
MANAGER_PID=$SPAWNED
MANAGER_LOG=$E2E_LOGS/manager.log
wait_for 5 grep -qx ready "$MANAGER_LOG"
trigger url01
wait_for 5 target_is UTF8_STRING "$LATIN"
stop "$APP_PID"
check clipboard_exit_is_clean "exit code ${EXIT_CODE:-none}" test "${EXIT_CODE:-x}" = 0
check clipboard_exit_asks_manager "the manager saw: $(tr '\n' '|' <"$MANAGER_LOG")" grep -q '^save from ' "$MANAGER_LOG"
check clipboard_manager_gets_each_target "the manager saw: $(grep multiple "$MANAGER_LOG")" \
    grep -qx "multiple UTF8_STRING=$(printf '%s' "$LATIN" | xxd -p | tr -d '\n') STRING=$(printf '%s' "$LATIN" | iconv -f UTF-8 -t LATIN1 | xxd -p | tr -d '\n') image/png=refused" "$MANAGER_LOG"
check clipboard_text_survives_exit "after exit the clipboard holds '$(clipboard)'" clipboard_is "$LATIN"
check clipboard_exit_logs_no_error "app.log: $(grep -E 'WARNING|ERROR' "$LOG" | head -3 | tr '\n' '|')" \
    sh -c "! grep -qE 'WARNING|ERROR' '$LOG'"

# --- Not the owner at exit: nothing to hand over ---------------------------------
# The manager serves the first program's text now: this one copies another.
SECOND_TEXT="second program's text"
new_home
write_config "links+=url01=$SECOND_TEXT"
start_app clip_not_owner
if app_ready; then
    trigger url01
    wait_for 5 target_is UTF8_STRING "$SECOND_TEXT" || note "the second program's trigger did not reach the clipboard"
    set_clipboard "taken before exit" || note "xclip could not take the clipboard"
    saves_before=$(grep -c '^save from ' "$MANAGER_LOG")
    stop "$APP_PID"
    check clipboard_no_hand_off_when_not_owner "the manager was asked $(($(grep -c '^save from ' "$MANAGER_LOG") - saves_before)) times" \
        test "$(grep -c '^save from ' "$MANAGER_LOG")" = "$saves_before"
    check clipboard_other_owner_keeps_it "the clipboard holds '$(clipboard)'" clipboard_is "taken before exit"
else
    fail clipboard_no_hand_off_when_not_owner "the program did not come up: $(why_gone)"
fi

# --- A paste into the program itself ------------------------------------------------
# The program's copy, pasted into its own settings dialog: once copied
# before the dialog opened, once while it has the focus. A paste that asked
# the program's own X connection would wait for the GUI thread that asks,
# and paste nothing.
stop "$MANAGER_PID"
TITLE="Tessarune 設定"
dialog_id() { xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null | head -n1; }
dialog_open() { [ -n "$(dialog_id)" ]; }
dialog_closed() { no_window_named "^$TITLE\$"; }
# Only the two links have texts, so the rows the pastes land in had none.
paste_links=$("$PY" -c 'import json, sys
print(json.dumps([{"param": "url01", "text": sys.argv[1]}, {"param": "url02", "text": sys.argv[2]}]))' "$LATIN" "$JAPANESE")
new_home
write_config "links=$paste_links"
start_app clip_paste
if app_ready && wait_docked 10; then
    wait_for 5 balloon_gone
    trigger url01
    wait_for 5 target_is UTF8_STRING "$LATIN" || note "the trigger before the dialog did not reach the clipboard"
    # "設定..." is fourth from the bottom.
    if open_menu && choose Up Up Up Up && wait_for 5 dialog_open; then
        dialog=$(dialog_id)
        eval "$(xwininfo -id "$dialog" | awk '/Absolute upper-left X/ { print "dx=" $NF } /Absolute upper-left Y/ { print "dy=" $NF }
            /Width:/ { print "dw=" $NF } /Height:/ { print "dh=" $NF }')"
        # The last row's text cell, edited with F2, all replaced by the paste.
        xdotool mousemove $((dx + dw / 2)) $((dy + dh / 2)) click 1
        started=$(date +%s%N)
        xdotool key ctrl+End Home Tab F2 ctrl+a ctrl+v Return
        trigger url02
        check clipboard_copy_while_dialog_focused "the clipboard holds '$(clipboard)'" \
            wait_for 5 target_is UTF8_STRING "$JAPANESE"
        # The row above, the same way.
        xdotool key Up F2 ctrl+a ctrl+v Return
        pasted_ms=$((($(date +%s%N) - started) / 1000000))
        screenshot clipboard-pasted-in-dialog
        xdotool key Return
        wait_for 5 dialog_closed || note "the dialog did not close on Return"
        # Each pasted text now stands in two links: its own and the pasted row.
        links_with() { "$PY" -c 'import json, sys
print(sum(link["text"] == sys.argv[2] for link in json.load(open(sys.argv[1], encoding="utf-8"))["links"]))' "$CFG" "$1"; }
        links_with_are() { [ "$(links_with "$1")" = "$2" ]; }
        check clipboard_paste_in_dialog_copied_before "$(links_with "$LATIN") links hold the text copied before the dialog opened" \
            wait_for 5 links_with_are "$LATIN" 2
        check clipboard_paste_in_dialog_copied_while_open "$(links_with "$JAPANESE") links hold the text copied while it was open" \
            test "$(links_with "$JAPANESE")" = 2
        # Two pastes and a copy, with xdotool's own pace; a paste that waited
        # for the X connection would take seconds each.
        check clipboard_paste_in_dialog_does_not_wait "the pastes took $pasted_ms ms" test "$pasted_ms" -lt 4000
    else
        fail clipboard_paste_in_dialog_copied_before "the settings dialog did not open: ${MENU_WHY:-no window titled $TITLE}"
    fi
    stop "$APP_PID"
else
    fail clipboard_paste_in_dialog_copied_before "the program did not come up: $(why_gone)"
fi

# --- At exit, xfce4-clipman keeps it ----------------------------------------------------
# The real manager of Xfce holds CLIPBOARD_MANAGER but never answers the save
# request: it copies each new clipboard as it appears and takes the
# clipboard itself when the owner goes. The exit waits only until it has
# read the text, without a warning, and the text survives.
if command -v xfce4-clipman >/dev/null; then
    # Its own session bus (for its settings and its single instance), and
    # its own home.
    spawn clipman_bus dbus-daemon --session --nofork --print-address=1
    wait_for 10 grep -q '^unix:' "$E2E_LOGS/clipman_bus.log"
    CLIPMAN_BUS=$(grep -m1 '^unix:' "$E2E_LOGS/clipman_bus.log")
    CLIPMAN_HOME=$E2E_TMP/clipman-home
    mkdir -p "$CLIPMAN_HOME"
    spawn clipman env HOME="$CLIPMAN_HOME" XDG_CONFIG_HOME="$CLIPMAN_HOME/.config" XDG_CACHE_HOME="$CLIPMAN_HOME/.cache" \
        XDG_DATA_HOME="$CLIPMAN_HOME/.local/share" DBUS_SESSION_BUS_ADDRESS="$CLIPMAN_BUS" xfce4-clipman
    CLIPMAN_PID=$SPAWNED
    manager_there() { bounded 5 "$MANAGER_BIN" --owner CLIPBOARD_MANAGER >/dev/null; }
    if wait_for 10 manager_there; then
        CLIPMAN_TEXT="kept by clipman 日本語"
        for when in at-once later; do
            new_home
            write_config "links+=url01=$CLIPMAN_TEXT $when"
            start_app "clipman_$when"
            if ! app_ready; then
                fail "clipboard_clipman_exit_$when" "the program did not come up: $(why_gone)"
                continue
            fi
            trigger url01
            wait_for 5 target_is UTF8_STRING "$CLIPMAN_TEXT $when" || note "the trigger did not reach the clipboard"
            # At once: clipman may still be reading when the exit begins.
            [ "$when" = later ] && sleep 1
            started=$(date +%s%N)
            stop "$APP_PID"
            quit_ms=$((($(date +%s%N) - started) / 1000000))
            check "clipboard_clipman_exit_$when" "exit code ${EXIT_CODE:-none} after $quit_ms ms" \
                test "${EXIT_CODE:-x}" = 0 -a "$quit_ms" -lt 2500
            check "clipboard_clipman_no_warning_$when" "app.log: $(grep -E 'WARNING|ERROR' "$LOG" | head -3 | tr '\n' '|')" \
                sh -c "! grep -qE 'WARNING|ERROR' '$LOG'"
            check "clipboard_clipman_text_survives_$when" "after exit the clipboard holds '$(read_target UTF8_STRING)'" \
                wait_for 5 target_is UTF8_STRING "$CLIPMAN_TEXT $when"
        done
    else
        fail clipboard_clipman_exit "xfce4-clipman took no CLIPBOARD_MANAGER: $(tail -c 300 "$E2E_LOGS/clipman.log")"
    fi
    stop "$CLIPMAN_PID"
else
    fail clipboard_clipman_exit "xfce4-clipman is not installed"
fi

finish
