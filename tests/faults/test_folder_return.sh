#!/usr/bin/env bash
# The configuration folder removed while the program runs (a sync tool, a
# user cleaning up) and made again:
#  - removed and made again in one go (another folder under the same name),
#    a config.json written into it a second later: loaded (the new link
#    answers), the lock made again in it, a later edit in place loaded too;
#  - removed, then made again with a new config.json: the same, and a later
#    start hands over;
#  - removed with its parent, a later start while it is missing hands over
#    (and makes the folder for its log); the lock comes back in that folder
#    and a config.json written into it is loaded;
#  - the program still ends with status 0 and takes its lock with it.
# The program's log goes with the folder (it is still written, no longer
# named): its lines are read through the program's open file.
# Usage: tests/faults/test_folder_return.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "${1:?build folder}"
source "$FAULTS_DIR/instance_lib.sh"
faults_display

reloaded_above() { first_log_above ' INFO Config reloaded' "$1"; }
# write_new CHANGES...: the user's record with CHANGES as a new config.json,
# the way a sync tool delivers it (a temporary file renamed into place).
write_new() {
    local out
    out=$(expected_with "$@")
    mkdir -p "$APP_DIR" && cp "$out" "$APP_DIR/.sync-config.json" && mv "$APP_DIR/.sync-config.json" "$CFG"
}
# loaded NAME PARAM TEXT BEFORE: "Config reloaded" after BEFORE and the link answers.
loaded() {
    if ! wait_for 5 reloaded_above "$4"; then
        fail "$1" "no \"Config reloaded\" within 5 s: $(first_log | tail -n 2 | tr '\n' '|')"
    elif trigger_answered "$2" "$3"; then
        pass "$1"
    else
        fail "$1" "$ANSWER_WHY"
    fi
}

new_home
user_config
start_osc_peer folder_return || note "oscdump did not answer the probe"
start_app first
if ! app_ready || ! wait_docked 10; then
    fail folder_return_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
wait_for 5 balloon_gone

# --- Removed and made again in one go (another folder under the same name) ----------------
# First, while the program's log is still open in the folder: the folder's
# own removal is not reported while a file in it is open.
n=$(first_log_count ' INFO Config reloaded')
rm -rf "$APP_DIR" && mkdir "$APP_DIR"
sleep 1
write_new "links+=backA=https://example.com/back/in-one-go"
loaded folder_return_in_one_go_loaded backA https://example.com/back/in-one-go "$n"
check folder_return_in_one_go_lock_made_again "the lock holds '$(lock_pid)', the program is $APP_PID" \
    wait_for 5 lock_is_first
n=$(first_log_count ' INFO Config reloaded')
edit_in_place "links+=backA=https://example.com/back/in-one-go-edited"
loaded folder_return_in_one_go_edit_loaded backA https://example.com/back/in-one-go-edited "$n"

# --- Removed, then made again with a new config.json ------------------------------------
n=$(first_log_count ' INFO Config reloaded')
rm -rf "$APP_DIR"
check folder_return_removed "the folder is still there: $(ls -A "$APP_DIR" 2>&1 | tr '\n' ' ')" test ! -e "$APP_DIR"
sleep 1
check folder_return_survives_removal "$(why_gone)" running "$APP_PID"
write_new "links+=backB=https://example.com/back/after-removal"
loaded folder_return_new_file_loaded backB https://example.com/back/after-removal "$n"
check folder_return_lock_made_again "the lock holds '$(lock_pid)', the program is $APP_PID" wait_for 5 lock_is_first

n=$(first_log_count ' INFO Config reloaded')
edit_in_place "links+=backB=https://example.com/back/edited-after"
loaded folder_return_edit_loaded backB https://example.com/back/edited-after "$n"
hands_over folder_return_later_start_hands_over
check folder_return_lock_still_first "the lock holds '$(lock_pid)', the program is $APP_PID" lock_is_first

# --- Removed with its parent; a later start while it is missing ---------------------------
rm -rf "$HOME_DIR/.config"
check folder_return_parent_removed "the folder is still there: $(ls -A "$HOME_DIR/.config" 2>&1 | tr '\n' ' ')" \
    test ! -e "$HOME_DIR/.config"
sleep 1
hands_over folder_return_later_start_while_missing_hands_over
check folder_return_lock_back_in_the_later_folder "the lock holds '$(lock_pid)', the program is $APP_PID" \
    wait_for 5 lock_is_first
n=$(first_log_count ' INFO Config reloaded')
write_new "links+=backC=https://example.com/back/into-the-new-folder"
loaded folder_return_file_in_later_folder_loaded backC https://example.com/back/into-the-new-folder "$n"

check folder_return_no_error "$(first_log | grep -a -A1 ' ERROR ' | tr '\n' '|' | cut -c1-300)" \
    test "$(first_log_count ' ERROR ')" -eq 0
sigterm_exits_0 folder_return_sigterm_exits_0
check folder_return_lock_released "the lock is still there after a normal exit" test ! -e "$APP_DIR/$LOCK_NAME"
stop "$OSC_PID"
finish
