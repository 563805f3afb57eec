#!/usr/bin/env bash
# Damaged config.json files of many kinds (not JSON, the wrong shapes, bad
# UTF-8, empty, nested past reason): the program starts on the defaults,
# sets the damaged file aside as config.json.broken-<stamp>[-N] with the
# very same bytes, never deletes one, and answers a trigger. Unusual files
# that are valid (a byte-order mark) load as they are and are not set aside.
# Usage: tests/faults/test_damaged.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
faults_display

DEFAULTS=$E2E_TMP/defaults.expected
"${E2E_HELPER[@]}" config-write /dev/null "$DEFAULTS" <"$DEFAULTS_JSON"
url02=$(default_text url02)
unset OSC_DUMP

started() { grep -aq ' INFO OSC listen \| ERROR OSC start failed' "$LOG" 2>/dev/null; }
# Up, or gone: no reason to wait out the limit for a program that crashed.
started_or_gone() { started || ! running "$APP_PID"; }
broken_files() {
    local f
    for f in "$APP_DIR"/config.json.broken-*; do { [ -e "$f" ] || [ -L "$f" ]; } && basename "$f"; done
    return 0
}
# set_aside_as COPY...: one broken file per COPY, each holding a COPY's bytes;
# WHY otherwise.
set_aside_as() {
    local names n=0 f copy matched
    names=$(broken_files)
    for f in $names; do
        n=$((n + 1))
        [[ $f =~ ^config\.json\.broken-[0-9]{8}-[0-9]{6}(-[0-9]+)?$ ]] || { WHY="badly named: $f"; return 1; }
        matched=
        for copy in "$@"; do cmp -s "$APP_DIR/$f" "$copy" && matched=yes; done
        [ -n "$matched" ] || { WHY="$f does not hold the damaged bytes ($(stat -c %s "$APP_DIR/$f") bytes)"; return 1; }
    done
    [ "$n" -eq $# ] || { WHY="$n files set aside, $# expected: ${names//$'\n'/ }"; return 1; }
}

# warned_of NAME: a WARNING line gives the new name of the file set aside
# and a reason; WHY otherwise.
warned_of() {
    local line
    line=$(grep -a " WARNING Config set aside as ${1:-?}: ." "$LOG" 2>/dev/null | head -n1 | tr -d '\r')
    [ -n "$line" ] || { WHY="no WARNING naming ${1:-the set-aside file}: $(grep -a ' WARNING \| ERROR ' "$LOG" | head -n2 | tr -d '\r' | tr '\n' '|')"; return 1; }
    note "${line#* * }"
}

# damaged_case KIND: the whole round for one damaged file.
damaged_case() {
    local kind=$1 problems=()
    new_home
    user_config
    cp "$CFG" "$HOME_DIR/valid.json"
    "${FPY[@]}" damage "$CFG" "$kind" <"$HOME_DIR/valid.json"
    cp "$CFG" "$HOME_DIR/damaged.copy"
    note_default_port
    start_app_isolated "damaged_$kind"
    if ! wait_for 10 started_or_gone || ! started; then
        exit_reason
        fail "damaged_$kind" "no OSC line in app.log within 10 s: $REASON"
        stop "$APP_PID"
        return
    fi
    set_aside_as "$HOME_DIR/damaged.copy" || problems+=("set aside: $WHY")
    warned_of "$(broken_files | head -n1)" || problems+=("$WHY")
    config_is "$CFG" "$DEFAULTS" || problems+=("config.json is not the defaults: $WHY")
    if ! default_port_usable; then
        note "damaged_$kind: port 9001 is taken here and no network namespace is allowed: no trigger tried"
    elif ! trigger_answered url02 "$url02" 9001; then
        problems+=("trigger: $ANSWER_WHY")
    fi
    if ! running "$APP_PID"; then exit_reason; problems+=("$REASON"); fi
    kill -TERM "$APP_PID" 2>/dev/null
    if ! wait_exit "$APP_PID" 5; then problems+=("still running 5 s after SIGTERM"); stop "$APP_PID"
    elif [ "$EXIT_CODE" -ne 0 ]; then problems+=("exit code $EXIT_CODE after SIGTERM"); fi
    if [ ${#problems[@]} -eq 0 ]; then pass "damaged_$kind"
    else fail "damaged_$kind" "$(IFS='; '; echo "${problems[*]}")"; fi
}

# valid_case KIND: an unusual but valid file loads as the user's record.
valid_case() {
    local kind=$1 problems=()
    new_home
    user_config
    cp "$CFG" "$HOME_DIR/valid.json"
    "${FPY[@]}" damage "$CFG" "$kind" <"$HOME_DIR/valid.json"
    start_app "valid_$kind"
    if ! wait_for 10 started_or_gone || ! app_ready; then
        exit_reason
        fail "valid_$kind" "not listening on the user's port within 10 s: $REASON"
        stop "$APP_PID"
        return
    fi
    [ -z "$(broken_files)" ] || problems+=("set aside although valid: $(broken_files | tr '\n' ' ')")
    config_is "$CFG" "$CFG_EXPECTED" || problems+=("config.json is not the user's record: $WHY")
    trigger_answered "$USER_PARAM" "$USER_TEXT" || problems+=("trigger: $ANSWER_WHY")
    kill -TERM "$APP_PID" 2>/dev/null
    if ! wait_exit "$APP_PID" 5; then problems+=("still running 5 s after SIGTERM"); stop "$APP_PID"
    elif [ "$EXIT_CODE" -ne 0 ]; then problems+=("exit code $EXIT_CODE after SIGTERM"); fi
    if [ ${#problems[@]} -eq 0 ]; then pass "valid_$kind"
    else fail "valid_$kind" "$(IFS='; '; echo "${problems[*]}")"; fi
}

while read -r kind what; do
    case $what in
    damaged) damaged_case "$kind" ;;
    valid) valid_case "$kind" ;;
    esac
done < <("${FPY[@]}" kinds | grep -v '^deep_unknown_key ')

# --- Set aside twice: the second never replaces the first -----------------------------
new_home
user_config
cp "$CFG" "$HOME_DIR/valid.json"
"${FPY[@]}" damage "$CFG" invalid_json <"$HOME_DIR/valid.json"
cp "$CFG" "$HOME_DIR/first.copy"
start_app_isolated twice_1
wait_for 10 started_or_gone
stop "$APP_PID"
"${FPY[@]}" damage "$CFG" top_level_array <"$HOME_DIR/valid.json"
cp "$CFG" "$HOME_DIR/second.copy"
: >"$LOG"
start_app_isolated twice_2
wait_for 10 started_or_gone
# Both starts usually fall in one second: the second name gets "-2".
check damaged_twice_both_kept "$(set_aside_as "$HOME_DIR/first.copy" "$HOME_DIR/second.copy"; echo "$WHY")" \
    set_aside_as "$HOME_DIR/first.copy" "$HOME_DIR/second.copy"
note "set aside: $(broken_files | tr '\n' ' ')"
stop "$APP_PID"

# --- Valid, but nested 50,000 deep under a key of the user's own --------------------------
# 100 kB of brackets. Written back in the file's layout (every element on a
# line of its own, indented two spaces a level) they take 5 GB, so the
# program is held to 2 GB of address space here: whatever it does, it must
# not die of it, must listen, and must keep the user's bytes (in place or
# set aside).
new_home
user_config
cp "$CFG" "$HOME_DIR/valid.json"
"${FPY[@]}" damage "$CFG" deep_unknown_key <"$HOME_DIR/valid.json"
cp "$CFG" "$HOME_DIR/deep.copy"
APP_LABEL=deep_nesting
spawn deep_nesting.app bash -c 'ulimit -v 2000000 && exec "$@"' bash \
    env -u APPDATA HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_CACHE_HOME="$HOME_DIR/.cache" \
    QT_LOGGING_RULES="qt.qpa.*=false" "$E2E_BIN"
APP_PID=$SPAWNED
problems=()
if wait_for 20 started_or_gone && started; then
    wait_docked 10 || problems+=("no icon")
else
    problems+=("no OSC line in app.log within 20 s")
fi
if ! running "$APP_PID"; then exit_reason; problems+=("$REASON"); fi
if ! cmp -s "$CFG" "$HOME_DIR/deep.copy" && ! set_aside_as "$HOME_DIR/deep.copy"; then
    problems+=("the user's file is neither in place nor set aside: config.json is $(stat -c %s "$CFG" 2>/dev/null || echo 0) bytes; $(broken_files | tr '\n' ' ')")
fi
if [ ${#problems[@]} -eq 0 ]; then pass damaged_deep_nesting_survived
else fail damaged_deep_nesting_survived "$(IFS='; '; echo "${problems[*]}")"; fi
stop "$APP_PID"

# --- Not a regular file: a FIFO, a dangling link, a link to a FIFO -----------------
# Opening a FIFO waits for a writer: start-up must not. Each is set aside as
# it is (the link itself, not what it points to), the defaults take its
# place, and SIGTERM still ends the program.
for kind in fifo dangling_link link_to_fifo; do
    new_home
    problems=()
    case $kind in
    fifo) mkfifo "$CFG" ;;
    dangling_link) ln -s "$HOME_DIR/nowhere/config.json" "$CFG"; mkdir -p "$HOME_DIR/nowhere" ;;
    link_to_fifo) mkfifo "$HOME_DIR/a-fifo"; ln -s "$HOME_DIR/a-fifo" "$CFG" ;;
    esac
    note_default_port
    start_app_isolated "special_$kind"
    if ! wait_for 10 started_or_gone || ! started; then
        exit_reason
        problems+=("no OSC line in app.log within 10 s: $REASON")
    else
        aside=$(broken_files | head -n1)
        if [ -z "$aside" ]; then problems+=("nothing set aside: $(ls -A "$APP_DIR" | tr '\n' ' ')")
        else
            f=$APP_DIR/$aside
            case $kind in
            fifo) [ -p "$f" ] && [ ! -L "$f" ] || problems+=("$aside is not the FIFO") ;;
            *) [ -L "$f" ] || problems+=("$aside is not the link") ;;
            esac
            warned_of "$aside" || problems+=("$WHY")
        fi
        [ -f "$CFG" ] && [ ! -L "$CFG" ] || problems+=("config.json is not a regular file now")
        config_is "$CFG" "$DEFAULTS" || problems+=("config.json is not the defaults: $WHY")
        [ ! -e "$HOME_DIR/nowhere/config.json" ] || problems+=("the defaults were written where the link points")
    fi
    kill -TERM "$APP_PID" 2>/dev/null
    if ! wait_exit "$APP_PID" 5; then
        problems+=("still running 5 s after SIGTERM")
        # A program stuck opening the FIFO is freed by a writer, then killed.
        timeout 1 sh -c ": >\"\$1\"" sh "$CFG" 2>/dev/null
        stop "$APP_PID"
    elif [ "$EXIT_CODE" -ne 0 ]; then problems+=("exit code $EXIT_CODE after SIGTERM"); fi
    if [ ${#problems[@]} -eq 0 ]; then pass "damaged_special_$kind"
    else fail "damaged_special_$kind" "$(IFS='; '; echo "${problems[*]}")"; fi
done

# --- The configuration fuzzer's seeds, file by file ------------------------------------
# Whatever a file holds, the program comes up; a file it sets aside keeps
# its bytes and the defaults take its place; one it keeps is a JSON object.
# These files choose their own ports, so they run only in a network of the
# program's own. The seeds are its corpus and the stored defaults.
corpus=$E2E_ROOT/fuzz/corpus/config
json_object() { "$PY" -c 'import json, sys; sys.exit(not isinstance(json.load(open(sys.argv[1], encoding="utf-8")), dict))' "$1" 2>/dev/null; }
if [ -d "$corpus" ] && netns_works; then
    replayed=0
    for file in "$corpus"/* "$DEFAULTS_JSON"; do
        [ -f "$file" ] || continue
        name=$(basename "$file")
        name=corpus_${name%.*}
        new_home
        cp "$file" "$CFG"
        start_app_isolated "$name"
        problems=()
        if ! wait_for 10 started_or_gone || ! started; then
            exit_reason
            problems+=("no OSC line in app.log within 10 s: $REASON")
        elif [ -n "$(broken_files)" ]; then
            set_aside_as "$file" || problems+=("set aside: $WHY")
            config_is "$CFG" "$DEFAULTS" || problems+=("config.json is not the defaults: $WHY")
        else
            json_object "$CFG" || problems+=("kept, but config.json is no longer a JSON object")
        fi
        kill -TERM "$APP_PID" 2>/dev/null
        if ! wait_exit "$APP_PID" 5; then problems+=("still running 5 s after SIGTERM"); stop "$APP_PID"
        elif [ "$EXIT_CODE" -ne 0 ]; then problems+=("exit code $EXIT_CODE after SIGTERM"); fi
        if [ ${#problems[@]} -eq 0 ]; then pass "$name"
        else fail "$name" "$(IFS='; '; echo "${problems[*]}")"; fi
        replayed=$((replayed + 1))
    done
    note "fuzz corpus: $replayed files replayed"
elif [ -d "$corpus" ]; then
    note "fuzz corpus not replayed: no network namespace allowed here, and its files choose their own ports"
fi
finish
