# The setup program and the uninstaller under Wine, silently (/S), as a user
# meets them: a per-user install without elevation, a reinstall while
# Tessarune runs (it is asked to quit; the start-at-login value stays), the
# same while it hangs (exit code 2 and nothing changed, for the uninstaller
# too), and a real uninstall while it runs (everything gone, the Run value too).
# Sourced by tests/windows/app/run; needs its helpers and a running prefix.

setup_uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessarune'
setup_machine_keys=('HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessarune'
                    'HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall\Tessarune'
                    'HKLM\Software\The Tessarune developers')

# The values of the Uninstall entry, "Name TYPE DATA" a line.
uninstall_values() {
    timeout 20 "$wine" reg query "$setup_uninstall_key" 2>/dev/null | tr -d '\r' |
        sed -n 's/^[[:space:]]\{4\}\([A-Za-z]*\)[[:space:]]\{4\}\(REG_[A-Z]*\)[[:space:]]\{4\}\(.*\)$/\1 \2 \3/p'
}
uninstall_value() { uninstall_values | sed -n "s/^$1 //p"; }

# Everything the setup and the uninstaller may change: the installed files
# with their contents, the Uninstall entry, the Run value and the shortcut.
install_state() {
    (cd "$setup_dir_unix" 2>/dev/null && find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
    uninstall_values
    echo "run value: $(timeout 20 "$wine" reg query "$run_key" /v Tessarune 2>/dev/null | tr -d '\r' | grep Tessarune)"
    [ -f "$setup_shortcut" ] && echo "shortcut"
}

# The installed files are dist's, the uninstaller beside them.
installed_as_dist() {
    diff <(cd "$out/dist" && find . -type f | sort) \
         <(cd "$setup_dir_unix" && find . -type f ! -name Uninstall.exe | sort) >/dev/null &&
        [ -f "$setup_dir_unix/Uninstall.exe" ] &&
        (cd "$out/dist" && find . -type f -print0 | xargs -0 sha256sum) | (cd "$setup_dir_unix" && sha256sum -c --quiet) \
            >/dev/null 2>&1
}

# run_setup LABEL ARGS...: the setup program; EXIT_CODE, empty when it did not end in 120 s.
run_setup() {
    local label=$1
    shift
    spawn "$label" "$wine" "$(win_path "$setup")" "$@"
    wait_exit "$SPAWNED" 120 || { stop "$SPAWNED"; EXIT_CODE=; }
}

# run_uninstaller LABEL ARGS...: the installed uninstaller as Windows runs it
# from the Uninstall entry, which copies itself away and runs from there:
# here that copy is made by hand, so that its exit code can be waited for.
run_uninstaller() {
    local label=$1 copy=$E2E_TMP/uninstall-copy.exe
    shift
    cp "$setup_dir_unix/Uninstall.exe" "$copy" || { EXIT_CODE=; return; }
    spawn "$label" "$wine" "$(win_path "$copy")" "$@" "_?=$setup_dir"
    wait_exit "$SPAWNED" 120 || { stop "$SPAWNED"; EXIT_CODE=; }
}

# start_installed LABEL [peer]: the installed program with a fresh folder
# (and an OSC peer on its sending port); APP_PID.
start_installed() {
    wine_home
    write_config
    if [ "${2:-}" = peer ]; then
        start_osc_peer "$1" || note "oscdump did not answer the probe"
    fi
    start_wine_app "$1" "$setup_exe"
    wine_app_ready
}

# A DLL of the installation held open with no sharing (a scanner, a backup):
# the setup and the uninstaller cannot replace or delete it and say so with a
# non-zero exit code, the uninstaller keeping its entry; once it is free, a
# setup completes the installation.
locked_file_case() {
    local locker=$E2E_TMP/file_lock.exe
    if ! x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -static -municode "$here/file_lock.cpp" -o "$locker" \
            >"$E2E_LOGS/file_lock.build.log" 2>&1; then
        fail windows_setup_over_locked_file_fails "cannot build the file locker: $(tail -n 3 "$E2E_LOGS/file_lock.build.log")"
        return
    fi
    spawn file-lock "$wine" "$(win_path "$locker")" "$setup_dir\\bin\\Qt6Core.dll" 120000
    local lock=$SPAWNED
    if ! wait_for 20 grep -q locked "$E2E_LOGS/file-lock.log"; then
        fail windows_setup_over_locked_file_fails "the locker did not get Qt6Core.dll: $(tr '\n' ' ' <"$E2E_LOGS/file-lock.log")"
        stop "$lock"
        return
    fi
    run_setup setup-over-locked /S
    check windows_setup_over_locked_file_fails "exit code ${EXIT_CODE:-none (still running after 120 s)} with Qt6Core.dll held open" \
        eval '[ -n "$EXIT_CODE" ] && [ "$EXIT_CODE" -ne 0 ]'
    run_uninstaller uninstall-over-locked /S
    check windows_uninstall_over_locked_file_fails "exit code ${EXIT_CODE:-none (still running after 120 s)} with Qt6Core.dll held open" \
        eval '[ -n "$EXIT_CODE" ] && [ "$EXIT_CODE" -ne 0 ]'
    check windows_uninstall_over_locked_file_keeps_entry "the Uninstall entry is gone after a failed uninstall" \
        eval '[ -n "$(uninstall_value DisplayName)" ]'
    stop "$lock"
    run_setup setup-after-locked /S
    check windows_setup_after_locked_file_completes "exit code ${EXIT_CODE:-none}; or the folder is not dist plus Uninstall.exe" \
        eval '[ "${EXIT_CODE:-x}" = 0 ] && installed_as_dist'
    check windows_setup_after_locked_file_run_value "the Run value is '$(run_value)' after the failed and the good setup" \
        run_value_is "\"$setup_exe\""
}

installer_cases() {
    setup=$(ls "$out"/package/Tessarune-*-win64-setup.exe 2>/dev/null | head -n1)
    if [ -z "$setup" ]; then
        fail windows_setup_per_user "no setup program in $out/package"
        return
    fi
    local user
    user=$(id -un)
    setup_dir="C:\\users\\$user\\AppData\\Local\\Programs\\Tessarune"
    setup_dir_unix=$WINEPREFIX/drive_c/users/$user/AppData/Local/Programs/Tessarune
    setup_exe="$setup_dir\\bin\\tessarune.exe"
    setup_shortcut="$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tessarune.lnk"

    local problems
    problems=$(manifest_problems "$setup" setup)
    check windows_setup_runs_as_invoker "the setup program's manifest: $problems" test -z "$problems"

    # --- A fresh install -------------------------------------------------------
    local start=$SECONDS
    run_setup setup-install /S
    say "silent install: $((SECONDS - start)) s"
    if [ "${EXIT_CODE:-x}" != 0 ] || [ ! -f "$setup_dir_unix/bin/tessarune.exe" ]; then
        fail windows_setup_per_user "exit code ${EXIT_CODE:-none (still running)}; $setup_exe $( [ -f "$setup_dir_unix/bin/tessarune.exe" ] || echo 'not ')written"
        return
    fi
    pass windows_setup_per_user
    check windows_setup_files_complete "the installed folder is not dist plus Uninstall.exe" installed_as_dist
    local why=()
    [ "$(uninstall_value DisplayName)" = "REG_SZ Tessarune" ] || why+=("DisplayName")
    uninstall_value DisplayVersion | grep -qx 'REG_SZ [0-9][0-9.]*' || why+=("DisplayVersion")
    [ "$(uninstall_value Publisher)" = "REG_SZ The Tessarune developers" ] || why+=("Publisher")
    [ "$(uninstall_value DisplayIcon)" = "REG_SZ $setup_exe,0" ] || why+=("DisplayIcon")
    [ "$(uninstall_value InstallLocation)" = "REG_SZ $setup_dir" ] || why+=("InstallLocation")
    [ "$(uninstall_value UninstallString)" = "REG_SZ \"$setup_dir\\Uninstall.exe\"" ] || why+=("UninstallString")
    [ "$(uninstall_value NoModify)" = "REG_DWORD 0x1" ] || why+=("NoModify")
    [ "$(uninstall_value NoRepair)" = "REG_DWORD 0x1" ] || why+=("NoRepair")
    # In KiB: about the size of dist.
    local size dist_kib
    size=$(uninstall_value EstimatedSize | sed -n 's/^REG_DWORD 0x\([0-9a-f]*\)$/\1/p')
    dist_kib=$(($(du -sk --apparent-size "$out/dist" | cut -f1)))
    if [ -z "$size" ] || [ $((16#$size)) -lt $((dist_kib * 9 / 10)) ] || [ $((16#$size)) -gt $((dist_kib * 12 / 10)) ]; then
        why+=("EstimatedSize ${size:-missing} (dist: $dist_kib KiB)")
    fi
    check windows_setup_uninstall_entry "wrong or missing in $setup_uninstall_key: ${why[*]}" test ${#why[@]} -eq 0
    check windows_setup_shortcut "no $setup_shortcut" test -f "$setup_shortcut"
    local machine=() key
    for key in "${setup_machine_keys[@]}"; do
        timeout 20 "$wine" reg query "$key" >/dev/null 2>&1 && machine+=("$key")
    done
    [ -e "$WINEPREFIX/drive_c/Program Files/Tessarune" ] && machine+=("C:\\Program Files\\Tessarune")
    check windows_setup_nothing_for_all_users "written for all users: ${machine[*]}" test ${#machine[@]} -eq 0

    # --- The installed program; a reinstall while it runs --------------------------
    if ! start_installed installed peer; then
        fail windows_installed_answers "the installed program did not come up: $(why_not_up)"
        stop "$OSC_PID"
        return
    fi
    oscsend 127.0.0.1 "$OUT_PORT" /avatar/parameters/url02 T
    check windows_installed_answers "no /avatar/parameters/url02 F from the installed program" \
        wait_for 5 osc_has "/avatar/parameters/url02 F"
    stop "$OSC_PID"
    check windows_installed_run_value "Run value is '$(run_value)', not \"$setup_exe\"" \
        wait_for 5 run_value_is "\"$setup_exe\""

    start=$SECONDS
    run_setup setup-over-running /S
    say "silent reinstall over the running program: $((SECONDS - start)) s"
    check windows_setup_over_running_succeeds "exit code ${EXIT_CODE:-none (still running after 120 s)}" \
        test "${EXIT_CODE:-x}" = 0
    if wait_exit "$APP_PID" 5; then
        check windows_setup_quits_program_cleanly "the program ended with $EXIT_CODE when asked to quit" \
            test "$EXIT_CODE" -eq 0
    else
        fail windows_setup_quits_program_cleanly "the program still runs after the setup"
        stop "$APP_PID"
    fi
    check windows_setup_over_running_complete "the installed folder is not dist plus Uninstall.exe" installed_as_dist
    check windows_reinstall_keeps_run_value "the Run value is '$(run_value)' after the reinstall" \
        run_value_is "\"$setup_exe\""
    check windows_reinstall_keeps_entry "the Uninstall entry or the shortcut is gone after the reinstall" \
        eval '[ -n "$(uninstall_value DisplayName)" ] && [ -f "$setup_shortcut" ]'

    # --- A file another program holds open: never a success -------------------------
    locked_file_case

    # --- A program that does not quit: nothing changes ----------------------------
    if ! start_installed hung; then
        fail windows_setup_over_hung_changes_nothing "the installed program did not come up: $(why_not_up)"
        return
    fi
    local hung=$APP_PID before after
    kill -STOP "$hung"
    before=$(install_state)
    start=$SECONDS
    run_setup setup-over-hung /S
    say "silent setup over a hung program: $((SECONDS - start)) s, exit code ${EXIT_CODE:-none}"
    after=$(install_state)
    check windows_setup_over_hung_fails "exit code ${EXIT_CODE:-none (still running after 120 s)}, not 2" \
        test "${EXIT_CODE:-x}" = 2
    check windows_setup_over_hung_changes_nothing "changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -n 3 | tr '\n' '|')" \
        test "$before" = "$after"
    check windows_setup_over_hung_leaves_program "the program is gone after the failed setup" running "$hung"

    run_uninstaller uninstall-over-hung /S
    after=$(install_state)
    check windows_uninstall_over_hung_fails "exit code ${EXIT_CODE:-none (still running after 120 s)}, not 2" \
        test "${EXIT_CODE:-x}" = 2
    check windows_uninstall_over_hung_changes_nothing "changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -n 3 | tr '\n' '|')" \
        test "$before" = "$after"
    # Resumed, it takes the quit requests it was sent meanwhile.
    kill -CONT "$hung"
    wait_exit "$hung" 15 || stop "$hung"

    # --- A real uninstall while the program runs ------------------------------------
    if ! start_installed uninstalled; then
        fail windows_uninstall_over_running_removes "the installed program did not come up: $(why_not_up)"
        return
    fi
    check windows_installed_run_value_again "Run value is '$(run_value)', not \"$setup_exe\"" \
        wait_for 5 run_value_is "\"$setup_exe\""
    start=$SECONDS
    # As Windows runs it: the uninstaller copies itself away and returns at once.
    timeout 60 "$wine" "$setup_dir\\Uninstall.exe" /S >"$E2E_LOGS/uninstall.log" 2>&1
    if wait_for 60 test ! -e "$setup_dir_unix"; then
        say "silent uninstall over the running program: $((SECONDS - start)) s"
        pass windows_uninstall_over_running_removes
    else
        fail windows_uninstall_over_running_removes "$setup_dir still has: $(cd "$setup_dir_unix" && find . | head -n 5 | tr '\n' ' ')"
    fi
    if wait_exit "$APP_PID" 10; then
        check windows_uninstall_quits_program_cleanly "the program ended with $EXIT_CODE" test "$EXIT_CODE" -eq 0
    else
        fail windows_uninstall_quits_program_cleanly "the program still runs after the uninstall"
        stop "$APP_PID"
    fi
    check windows_uninstall_removes_run_value "the Run value is still '$(run_value)' after the uninstall" \
        wait_for 10 no_run_value
    check windows_uninstall_removes_entry "the Uninstall entry or the shortcut is still there" \
        eval '[ -z "$(uninstall_values)" ] && [ ! -e "$setup_shortcut" ]'
}
