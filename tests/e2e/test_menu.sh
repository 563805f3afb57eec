#!/usr/bin/env bash
# A table longer than the menu: 45 links. The menu fits on the screen with
# its fixed actions; the real mouse opens the last range submenu by hovering
# and clicks an entry in it, which copies that entry's full text.
# Usage: tests/e2e/test_menu.sh BUILD_DIR
set -uo pipefail
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_display || { fail menu_setup "no X server"; finish; exit; }
start_tray_host || { fail menu_setup "trayer's panel did not appear"; finish; exit; }

text_of() { echo "https://example.com/menu/$1?from=tray&n=$1"; }
# The built-in params kept with empty texts, so that the stored table is not
# refilled and they make no entries.
links=$("$PY" -c 'import json, sys
links = [{"param": f"menu{i:02d}", "text": sys.argv[1].replace("N", str(i))} for i in range(1, 46)]
links += [{"param": p, "text": ""} for p in ["url01", "url02", "url03", "playlist01", "playlist02",
                                               "image01", "image02", "image03"]]
print(json.dumps(links))' "$(text_of N)")

new_home
write_config "links=$links"
start_app menu
if ! app_ready || ! wait_docked 10; then
    fail menu_setup "the program did not come up: $(why_gone)"
    finish
    exit
fi
check menu_log_names_folder "app.log lacks \"Config folder: $APP_DIR\"" log_has " INFO Config folder: $APP_DIR"
wait_for 5 balloon_gone

SCREEN_H=$(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[2]; exit }')
if ! open_menu; then
    fail menu_opens "$MENU_WHY"
    finish
    exit
fi
pass menu_opens
read -r MX MY MW MH <<<"$MENU_GEOMETRY"
screenshot menu-long
check menu_fits_on_screen "the menu at $MENU_GEOMETRY does not fit a screen $SCREEN_H high" \
    test "$MY" -ge 0 -a $((MY + MH)) -le "$SCREEN_H"

# hover_for_submenu: moves the pointer up the menu's middle from its bottom
# edge until a submenu window opens; SUB_ID and SUB_GEOMETRY then.
hover_for_submenu() {
    local y before line deadline
    before=$(app_windows | awk '{ print $1 }')
    for ((y = MY + MH - 4; y > MY; y -= 6)); do
        xdotool mousemove $((MX + MW / 2)) "$y"
        deadline=$(($(date +%s%N) + 500000000))
        while [ "$(date +%s%N)" -lt "$deadline" ]; do
            line=$(app_windows | awk -v before="$before" -v menu="$MENU_ID" '
                BEGIN { n = split(before, b, "\n"); for (i = 1; i <= n; i++) seen[b[i]] = 1 }
                !($1 in seen) && $1 != menu && $5 >= 60 && $6 != "tooltip" { print; exit }')
            if [ -n "$line" ]; then
                SUB_ID=${line%% *}
                SUB_GEOMETRY=$(echo "$line" | awk '{ print $2, $3, $4, $5 }')
                SUB_Y=$y
                return 0
            fi
            sleep 0.05
        done
    done
    return 1
}

if hover_for_submenu; then
    pass menu_submenu_opens_on_hover
    # A window can be mapped before it is moved into place: read it again.
    sleep 0.3
    SUB_GEOMETRY=$(app_windows | awk -v id="$SUB_ID" '$1 == id { print $2, $3, $4, $5 }')
    read -r SX SY SW SH <<<"$SUB_GEOMETRY"
    note "submenu $SUB_GEOMETRY opened at pointer y=$SUB_Y"
    screenshot menu-submenu
    # The last range holds entries 31 to 45, fifteen rows of equal height:
    # the third is entry 33.
    set_clipboard "e2e marker submenu" || note "cannot set the clipboard marker"
    xdotool mousemove $((SX + SW / 2)) $((SY + SH * 5 / 30)) click 1
    if wait_for 5 clipboard_is "$(text_of 33)"; then pass menu_submenu_entry_copies
    else fail menu_submenu_entry_copies "clipboard holds '$(clipboard)', expected '$(text_of 33)'"; fi
    check menu_closed_after_copy "the menu is still open after the click" wait_for 5 menu_closed
    check menu_copy_logged "app.log lacks \"Copied from tray: $(text_of 33)\"" \
        grep -qF "INFO Copied from tray: $(text_of 33)" "$LOG"
else
    fail menu_submenu_opens_on_hover "no submenu opened while the pointer went up the menu at $MENU_GEOMETRY"
    xdotool key Escape
fi

stop "$APP_PID"
finish
