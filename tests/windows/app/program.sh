# The deployed tessarune.exe beyond its everyday use, under Wine: what the
# file carries (the manifest, the icon sizes, stripped DLLs, Qt's Japanese
# texts, the licences), and how it behaves when another program gets in the
# way: a second start writing to the same app.log, a clipboard held open by
# another program, a kill right after a copy, a quit request from outside.
# Sourced by tests/windows/app/run after its own cases; needs its helpers
# (wine_home, start_wine_app, win_path, wexe...) and a running prefix.

# The PE resources are read with wrestool (icoutils).
manifest_of() { timeout 20 wrestool -x --raw -t 24 -n 1 "$1" 2>/dev/null; }

# manifest_problems FILE KIND: what the executable's manifest lacks, as a list
# of problems (empty: all there). KIND: "program" (tessarune.exe) or "setup"
# (the setup program, of which only the execution level counts).
manifest_problems() {
    manifest_of "$1" >"$E2E_TMP/manifest.xml"
    "$PY" - "$E2E_TMP/manifest.xml" "$2" <<'PYEOF'
import sys, xml.etree.ElementTree as ET
data = open(sys.argv[1], "rb").read()
kind = sys.argv[2]
if not data.strip():
    print("no RT_MANIFEST resource 1"); sys.exit()
try:
    root = ET.fromstring(data)
except ET.ParseError as e:
    print(f"the manifest is not XML: {e}"); sys.exit()
def find(local):
    return [e for e in root.iter() if e.tag.rsplit('}', 1)[-1] == local]
problems = []
levels = [e.get("level") for e in find("requestedExecutionLevel")]
if levels != ["asInvoker"]:
    problems.append(f"requestedExecutionLevel {levels}, not asInvoker")
if kind == "program":
    ids = {e.get("Id", "").lower() for e in find("supportedOS")}
    for name, guid in (("Windows 10/11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
                       ("Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}")):
        if guid not in ids:
            problems.append(f"no supportedOS for {name}")
    def text(local):
        return [(e.text or "").strip() for e in find(local)]
    if text("dpiAwareness") != ["PerMonitorV2, PerMonitor"]:
        problems.append(f"dpiAwareness {text('dpiAwareness')}")
    if text("dpiAware") != ["true/pm"]:
        problems.append(f"dpiAware {text('dpiAware')}")
    if text("longPathAware") != ["true"]:
        problems.append(f"longPathAware {text('longPathAware')}")
    cc = [e for e in find("assemblyIdentity") if e.get("name") == "Microsoft.Windows.Common-Controls"]
    if [e.get("version") for e in cc] != ["6.0.0.0"]:
        problems.append("no dependency on Common Controls 6.0.0.0")
print("; ".join(problems))
PYEOF
}

# The widths of the images in the executable's first icon.
icon_sizes() {
    local ico=$E2E_TMP/group.ico
    timeout 20 wrestool -x -t 14 -n 1 "$1" >"$ico" 2>/dev/null &&
        icotool -l "$ico" | sed -n 's/.*--width=\([0-9]*\).*/\1/p' | sort -n | tr '\n' ' '
}

# DLLs in dist that still have debug sections.
unstripped_dlls() {
    local dll
    while IFS= read -r dll; do
        x86_64-w64-mingw32-objdump -h "$dll" | grep -q ' \.debug_' && printf '%s ' "${dll#"$out/dist/"}"
    done < <(find "$out/dist" -iname '*.dll')
}

program_file_cases() {
    local problems
    problems=$(manifest_problems "$exe" program)
    check windows_manifest_in_exe "$problems" test -z "$problems"
    local sizes
    sizes=$(icon_sizes "$exe")
    check windows_icon_sizes "the icon has ${sizes:-no} px images, not 16 20 24 32 40 48 64 256" \
        test "$sizes" = "16 20 24 32 40 48 64 256 "
    local left
    left=$(unstripped_dlls)
    check windows_dlls_stripped "debug sections left in: $left" test -z "$left"
    check windows_qt_japanese_shipped "no bin/translations/qtbase_ja.qm in dist" \
        test -s "$out/dist/bin/translations/qtbase_ja.qm"
    local missing=() f
    for f in LICENSE.txt THIRD-PARTY-NOTICES.txt licenses/LGPL-3.0.txt licenses/GPL-3.0.txt \
             licenses/qt6-base.copyright.txt licenses/gcc-mingw-w64.copyright.txt \
             licenses/mingw-w64.copyright.txt licenses/nlohmann-json.copyright.txt; do
        [ -s "$out/dist/$f" ] || missing+=("$f")
    done
    check windows_licences_in_dist "missing from dist: ${missing[*]}" test ${#missing[@]} -eq 0
    local qt_source
    qt_source=$(dpkg-query -W -f='${source:Version}' qt6-base-dev-tools)
    check windows_notices_name_qt_source "THIRD-PARTY-NOTICES.txt does not name qt6-base $qt_source" \
        grep -qF "apt-get source qt6-base=$qt_source" "$out/dist/THIRD-PARTY-NOTICES.txt"
    check windows_notices_gcc_exception "THIRD-PARTY-NOTICES.txt lacks the GCC Runtime Library Exception" \
        grep -q '^GCC RUNTIME LIBRARY EXCEPTION$' "$out/dist/THIRD-PARTY-NOTICES.txt"
    local zip listed
    zip=$(ls "$out"/package/Tessarune-*-win64.zip 2>/dev/null | head -n1)
    listed=$(unzip -Z1 "$zip" 2>/dev/null)
    check windows_licences_in_zip "the zip lacks LICENSE.txt or THIRD-PARTY-NOTICES.txt" \
        eval 'grep -q "/LICENSE.txt$" <<<"$listed" && grep -q "/THIRD-PARTY-NOTICES.txt$" <<<"$listed"'
}

# --- The running program and others -----------------------------------------------

# The program is up and listening; under Wine on a busy machine a start can
# take longer than app_ready's 10 s.
wine_app_ready() { wait_for 30 grep -q "OSC listen 127.0.0.1:$OUT_PORT" "$LOG" 2>/dev/null; }
# Why a program did not come up: its state and the end of its log.
why_not_up() { echo "$(why_gone); app.log: $(tail -n 3 "$LOG" 2>/dev/null | tr '\r\n' '  ')"; }

CLIPBOARD_TOOL=
build_clipboard_tool() {
    CLIPBOARD_TOOL=$E2E_TMP/clipboard_tool.exe
    x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -static "$here/clipboard_tool.cpp" -o "$CLIPBOARD_TOOL" \
        >"$E2E_LOGS/clipboard_tool.build.log" 2>&1
}
# The Windows clipboard's text, read by a Windows program.
windows_clipboard() { timeout 20 "$wine" "$(win_path "$CLIPBOARD_TOOL")" read 2>/dev/null; }
windows_clipboard_is() { [ "$(windows_clipboard)" = "$1" ]; }

# Every line of app.log is a whole record, or a description line right after
# an ERROR or WARNING record: a line written over by another process is
# neither. Prints the first offending lines.
broken_log_lines() {
    "$PY" - "$LOG" <<'PYEOF'
import re, sys
record = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO|WARNING|ERROR) \S")
data = open(sys.argv[1], "rb").read()
bad = []
if not data.endswith(b"\r\n"):
    bad.append("the last line has no CR LF")
lines = data.split(b"\r\n")[:-1]
in_description = False
for n, raw in enumerate(lines, 1):
    try:
        line = raw.decode("utf-8")
    except UnicodeDecodeError:
        bad.append(f"{n}: not UTF-8"); continue
    m = record.match(line)
    if m:
        in_description = m.group(1) != "INFO"
    elif not in_description or b"\n" in raw or b"\r" in raw:
        bad.append(f"{n}: {line[:60]!r}")
print(" | ".join(bad[:3]))
PYEOF
}

# A second start while the first runs: it says so in the log and ends; the
# first logs on; every line of both stays whole.
second_start_case() {
    local before
    before=$(grep -c '' "$LOG")
    spawn program-second "$wine" "$wexe"
    local second=$SPAWNED
    if ! wait_exit "$second" 30; then
        fail windows_second_start_ends "the second start still runs after 30 s"
        stop "$second"
        return
    fi
    check windows_second_start_ends "the second start exited with $EXIT_CODE" test "$EXIT_CODE" -eq 0
    check windows_second_start_logged "app.log lacks the second start's \"Already running on\"" \
        wait_for 5 grep -q ' INFO Already running on ' "$LOG"
    oscsend 127.0.0.1 "$OUT_PORT" /avatar/parameters/url03 T
    local url03
    url03=$("${E2E_HELPER[@]}" link-text "$CFG_EXPECTED" url03)
    if wait_for 5 grep -qF "INFO Copied by OSC: url03 -> $url03" "$LOG"; then
        local broken
        broken=$(broken_log_lines)
        check windows_second_start_log_whole "app.log lines broken after a second start: $broken" test -z "$broken"
        check windows_second_start_log_kept "the second start's lines are gone ($(grep -c '' "$LOG") lines, $before before it)" \
            eval "[ \"\$(grep -c ' INFO App started' \"\$LOG\")\" -ge 2 ]"
    else
        fail windows_second_start_log_whole "the first program logged no copy after the second start"
    fi
}

# Another program keeps the clipboard open for longer than the program waits:
# an ERROR line with the reason, no copy logged or announced, the reset sent.
refused_copy_case() {
    spawn clipboard-holder "$wine" "$(win_path "$CLIPBOARD_TOOL")" hold 6000
    local holder=$SPAWNED
    if ! wait_for 20 grep -q held "$E2E_LOGS/clipboard-holder.log"; then
        fail windows_refused_copy_reported "the clipboard holder did not get the clipboard: $(tr '\n' ' ' <"$E2E_LOGS/clipboard-holder.log")"
        stop "$holder"
        return
    fi
    oscsend 127.0.0.1 "$OUT_PORT" /avatar/parameters/url02 T
    local url02
    url02=$("${E2E_HELPER[@]}" link-text "$CFG_EXPECTED" url02)
    check windows_refused_copy_reset "no /avatar/parameters/url02 F after a refused copy" \
        wait_for 5 osc_has "/avatar/parameters/url02 F"
    check windows_refused_copy_reported "app.log lacks ERROR Copy failed with the holder named: $(tail -n 3 "$LOG" | tr '\r\n' '  ')" \
        eval "tr -d '\\r' <\"\$LOG\" | grep -A1 -x '.* ERROR Copy failed' | grep -q 'keeps the clipboard open'"
    check windows_refused_copy_not_logged_as_copy "app.log says url02 was copied" \
        eval "! grep -qF 'Copied by OSC: url02' \"\$LOG\""
    check windows_refused_copy_not_announced "a chat-box announcement of the refused copy" \
        eval "! grep -F '/chatbox/input' \"\$OSC_DUMP\" | grep -qF \"\$url02\""
    wait_exit "$holder" 20 || stop "$holder"
}

# The text stays on the clipboard when the program is killed right after the
# copy: it is in the system's keeping, not rendered from the program on demand.
killed_copy_case() {
    local url01
    url01=$("${E2E_HELPER[@]}" link-text "$CFG_EXPECTED" url01)
    set_clipboard "before the kill" || note "cannot set the clipboard marker"
    oscsend 127.0.0.1 "$OUT_PORT" /avatar/parameters/url01 T
    if ! wait_for 5 grep -qF "Copied by OSC: url01 -> $url01" "$LOG"; then
        fail windows_copy_survives_kill "the program logged no copy of url01"
        return
    fi
    kill -KILL "$APP_PID"
    wait_exit "$APP_PID" 10
    check windows_copy_survives_kill "after kill -9 the X clipboard holds '$(clipboard)', not $url01" \
        wait_for 5 clipboard_is "$url01"
    check windows_copy_survives_kill_windows_view "after kill -9 a Windows program reads '$(windows_clipboard)', not $url01" \
        windows_clipboard_is "$url01"
}

# taskkill without /F asks through the quit window; the program ends as by its menu.
taskkill_case() {
    wine_home
    write_config
    start_wine_app program-taskkill "$wexe"
    if ! wine_app_ready; then
        fail windows_quit_request_from_taskkill "the program did not come up: $(why_not_up)"
        return
    fi
    timeout 30 "$wine" taskkill /IM tessarune.exe >"$E2E_LOGS/taskkill.log" 2>&1
    if wait_exit "$APP_PID" 15; then
        check windows_quit_request_from_taskkill "exit code $EXIT_CODE after taskkill" test "$EXIT_CODE" -eq 0
    else
        fail windows_quit_request_from_taskkill "still running 15 s after taskkill (no /F)"
        stop "$APP_PID"
    fi
}

program_cases() {
    program_file_cases
    if ! build_clipboard_tool; then
        fail windows_clipboard_tool "cannot build it: $(tail -n 5 "$E2E_LOGS/clipboard_tool.build.log")"
        return
    fi
    wine_home
    write_config 'send_chatbox=true'
    start_osc_peer program || note "oscdump did not answer the probe"
    start_wine_app program "$wexe"
    if ! wine_app_ready; then
        fail windows_second_start_ends "the program did not come up: $(why_not_up)"
        stop "$OSC_PID"
        return
    fi
    second_start_case
    refused_copy_case
    killed_copy_case
    stop "$OSC_PID"
    taskkill_case
}
