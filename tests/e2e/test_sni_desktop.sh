#!/usr/bin/env bash
# A real StatusNotifier desktop from Debian 12: Xfce 4.18's panel with only
# its systray plugin (the StatusNotifier watcher and host of the desktop) and
# xfwm4 on Xvfb, xfconfd for their settings, and xfce4-notifyd as the
# notification daemon, on a session bus of their own, with a HOME, config,
# cache and runtime folder of their own.
#
# First the program starts before the panel (a login race): its item
# registers once the panel comes, a quick copy chosen in the exported menu
# works, and it registers again when the panel restarts. Then a second
# program starts beside the running panel: the start-up balloon's Notify
# reaches the daemon (summary "Tessarune", the balloon's text, the icon),
# the exported menu reads exactly as the program's own for params and texts
# with "_" and "&", a quick copy chosen there (dbusmenu "clicked") lands on
# the clipboard, and the program holds one session-bus connection all along.
# The whole script runs in a network namespace of its own.
# Usage: tests/e2e/test_sni_desktop.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/own_netns.sh" sni_desktop "$@"
E2E_BUILD=$(cd "${1:?build folder}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SNI=("$PY" "$E2E_DIR/sni_host.py")
sni() { bounded 10 "${SNI[@]}" "$@"; }
give_up() { fail sni_desktop_setup "$1"; finish; exit; }
# owned NAME / unowned NAME: the bus answers that NAME has an owner, or none.
owned() { [ -n "$(sni owner "$1")" ]; }
unowned() { local owner; owner=$(sni owner "$1") && [ -z "$owner" ]; }

start_display || give_up "no X server"

# --- The desktop's own folders, bus and daemons ------------------------------

DESK=$E2E_TMP/desktop
XFCONF=$DESK/config/xfce4/xfconf/xfce-perchannel-xml
mkdir -p "$XFCONF" "$DESK/cache" "$DESK/share/icons" "$DESK/run"
chmod 700 "$DESK/run"
# The panel: one panel at the bottom with the systray plugin alone (in 4.18
# it shows StatusNotifier items and XEmbed icons), so that it needs nothing
# else and asks no first-start question.
cat >"$XFCONF/xfce4-panel.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=640;y=785"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
EOF
# The daemon keeps a log of what it was given.
cat >"$XFCONF/xfce4-notifyd.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-notifyd" version="1.0">
  <property name="notification-log" type="bool" value="true"/>
  <property name="log-level" type="uint" value="1"/>
  <property name="log-level-apps" type="uint" value="0"/>
  <property name="do-not-disturb" type="bool" value="false"/>
</channel>
EOF
# The icons as the package installs them, where the panel and the program
# look for themes (XDG_DATA_DIRS): the item is drawn by its name.
cp -r "$E2E_ROOT/assets/icons/hicolor" "$DESK/share/icons/"
export XDG_DATA_DIRS=$DESK/share:/usr/local/share:/usr/share
# The desktop's processes get its folders, never the user's.
DESK_ENV=(env HOME="$DESK" XDG_CONFIG_HOME="$DESK/config" XDG_CACHE_HOME="$DESK/cache" XDG_RUNTIME_DIR="$DESK/run"
          XDG_CURRENT_DESKTOP=XFCE)

spawn bus "${DESK_ENV[@]}" dbus-daemon --session --nofork --print-address=1
wait_for 10 grep -q '^unix:' "$E2E_LOGS/bus.log" || give_up "dbus-daemon gave no address: $(head -c 300 "$E2E_LOGS/bus.log")"
DBUS_SESSION_BUS_ADDRESS=$(grep -m1 '^unix:' "$E2E_LOGS/bus.log")
export DBUS_SESSION_BUS_ADDRESS

# Every Notify on the bus and every answer to one, as the bus carries them.
spawn monitor "${SNI[@]}" monitor
MONITOR=$E2E_LOGS/monitor.log
wait_for 10 grep -q '^ready' "$MONITOR" || give_up "the bus monitor did not come up: $(head -c 300 "$MONITOR")"
# The daemons live in the architecture's library folder.
daemon_path() { dpkg -L "$1" 2>/dev/null | grep -m1 "/$2\$"; }
XFCONFD=$(daemon_path xfconf xfconfd) || give_up "xfconf's xfconfd is not installed"
XFCE4_NOTIFYD=$(daemon_path xfce4-notifyd xfce4-notifyd) || give_up "xfce4-notifyd is not installed"
spawn xfconfd "${DESK_ENV[@]}" "$XFCONFD"
wait_for 10 owned org.xfce.Xfconf || give_up "xfconfd did not take its name: $(head -c 300 "$E2E_LOGS/xfconfd.log")"
spawn xfwm4 "${DESK_ENV[@]}" xfwm4 --compositor=off --sm-client-disable
spawn notifyd "${DESK_ENV[@]}" "$XFCE4_NOTIFYD"
wait_for 10 owned org.freedesktop.Notifications ||
    give_up "xfce4-notifyd did not take its name: $(head -c 300 "$E2E_LOGS/notifyd.log")"
NOTIFYD=$(sni owner org.freedesktop.Notifications)

start_panel() {
    spawn "panel$1" "${DESK_ENV[@]}" xfce4-panel --disable-wm-check
    PANEL=$SPAWNED
    wait_for 20 owned org.kde.StatusNotifierWatcher
}
# registered PID: the watcher lists the item of program PID.
registered() { sni items 2>/dev/null | grep -q "^org\.kde\.StatusNotifierItem-$1-1"; }
# unregistered PID: the watcher answers, without the item of program PID.
unregistered() {
    local items
    items=$(sni items) || return 1
    ! grep -q "^org\.kde\.StatusNotifierItem-$1-1" <<<"$items"
}
item_of() { echo "org.kde.StatusNotifierItem-$1-1"; }

# notified UNIQUE BODY: a Notify from connection UNIQUE with summary
# "Tessarune", that body and the program's icon by name, answered by the
# daemon with its notification's id.
notified() {
    grep '^{' "$MONITOR" | "$PY" -c 'import json, sys
sender, body, daemon = sys.argv[1:4]
calls, answers = set(), set()
for line in sys.stdin:
    m = json.loads(line)
    if "call" in m and m["sender"] == sender and m["app_name"] == "Tessarune" and m["summary"] == "Tessarune" \
            and m["body"] == body and m["app_icon"] == "io.github.tessarune.Tessarune":
        calls.add(m["serial"])
    elif "answer" in m and m["sender"] == daemon and m["destination"] == sender and m["id"] > 0:
        answers.add(m["reply_serial"])
sys.exit(0 if calls & answers else 1)' "$1" "$2" "$NOTIFYD"
}

# --- A program that starts before the panel -------------------------------

P1=url_01 T1='https://x.test/?a=1&b_c=2'
P2='Tom & Jerry' T2='a&&b'
P3=__ T3=x_y
links=$("$PY" -c 'import json, sys
pairs = list(zip(sys.argv[1::2], sys.argv[2::2]))
print(json.dumps([{"param": p, "text": t} for p, t in pairs]))' "$P1" "$T1" "$P2" "$T2" "$P3" "$T3")

new_home
write_config "links=$links"
start_app early
app_ready || give_up "the program did not come up: $(why_gone)"
EARLY=$APP_PID
check sni_desktop_no_watcher_yet "a watcher is on the bus before the panel" unowned org.kde.StatusNotifierWatcher
start_panel 1 || give_up "xfce4-panel did not take the watcher's name: $(head -c 400 "$E2E_LOGS/panel1.log")"
check sni_desktop_late_panel_registers "the item is not among the watcher's: $(sni items | tr '\n' '|')" \
    wait_for 10 registered "$EARLY"
check sni_desktop_late_panel_logged "app.log does not say the tray shows the icon" \
    wait_for 5 log_has "StatusNotifier tray shows the icon"
# One icon: Qt's XEmbed icon, which this panel would also take, goes.
check sni_desktop_late_panel_one_icon "Qt's XEmbed icon stays docked beside the item" wait_for 10 icon_undocked
screenshot sni-desktop-late-panel
EARLY_UNIQUE=$(sni owner "$(item_of "$EARLY")")
LABELS=$E2E_LOGS/early-labels.tsv
sni labels "$(item_of "$EARLY")" >"$LABELS" 2>"$E2E_LOGS/early-labels.err"
ID=$(awk -F '\t' -v want="[$P3] $T3" '$3 == want { print $1; exit }' "$LABELS")
if [ -n "$ID" ] && sni click "$(item_of "$EARLY")" "$ID" && wait_for 5 clipboard_is "$T3"; then
    pass sni_desktop_late_panel_menu_copies
else
    fail sni_desktop_late_panel_menu_copies "entry \"$ID\"; the clipboard holds \"$(clipboard | head -c 100)\""
fi
check sni_desktop_late_panel_balloon "no answered Notify of the copy: $(grep -c '"call"' "$MONITOR") seen" \
    wait_for 5 notified "$EARLY_UNIQUE" "コピーしました:"$'\n'"$T3"

# The panel restarts: the watcher goes and comes back, and the item with it.
stop "$PANEL"
check sni_desktop_watcher_gone "the watcher outlived the panel" wait_for 10 unowned org.kde.StatusNotifierWatcher
check sni_desktop_watcher_gone_logged "app.log does not say the tray went" \
    wait_for 5 log_has "StatusNotifier tray gone; the icon waits for a tray"
start_panel 2 || give_up "xfce4-panel did not start again: $(head -c 400 "$E2E_LOGS/panel2.log")"
check sni_desktop_panel_restart_registers "the item is not among the watcher's again: $(sni items | tr '\n' '|')" \
    wait_for 10 registered "$EARLY"
stop "$EARLY"
check sni_desktop_item_gone_with_program "the watcher still lists the ended program: $(sni items | tr '\n' '|')" \
    wait_for 10 unregistered "$EARLY"

# --- A program that starts beside the panel --------------------------------

# Enough links besides that the last of them goes into a submenu.
more=()
for i in $(seq 1 13); do more+=("links+=more_$i=deep_$i"); done
new_home
write_config "links=$links" "${more[@]}"
start_app beside
app_ready || give_up "the second program did not come up: $(why_gone)"
check sni_desktop_registers "the item is not among the watcher's: $(sni items | tr '\n' '|')" wait_for 10 registered "$APP_PID"
ITEM=$(item_of "$APP_PID")
# One item: neither a second of Qt's own nor the first program's.
check sni_desktop_one_item "the watcher lists: $(sni items | tr '\n' '|')" test "$(sni items | grep -c .)" -eq 1
UNIQUE=$(sni owner "$ITEM")
RUNNING='タスクトレーで動作中。設定からテキストを登録/編集できます。'
check sni_desktop_startup_notify "no answered Notify with the start-up text from $UNIQUE: $(tail -n 4 "$MONITOR" | tr '\n' '|' | head -c 600)" \
    wait_for 5 notified "$UNIQUE" "$RUNNING"
check sni_desktop_icon_name "the item's IconName is not the installed name" \
    test "$(bounded 10 gdbus call --session --dest "$ITEM" --object-path /StatusNotifierItem \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName 2>&1)" \
    = "(<'io.github.tessarune.Tessarune'>,)"
screenshot sni-desktop-startup-balloon

# connections_stay_one SECONDS LABEL: the program's session-bus connections
# (bus names of its process) counted once a second.
connections_stay_one() {
    local seconds=$1 label=$2 counts=() i
    for ((i = 0; i < seconds; i++)); do
        counts+=("$(sni connections "$APP_PID")")
        sleep 1
    done
    if printf '%s\n' "${counts[@]}" | grep -qvx 1; then
        fail "sni_desktop_one_connection_$label" "connections, once a second: ${counts[*]}"
    else
        pass "sni_desktop_one_connection_$label"
    fi
}
connections_stay_one 10 after_start

LABELS=$E2E_LOGS/labels.tsv
sni labels "$ITEM" >"$LABELS" 2>"$E2E_LOGS/labels.err"
label() {
    check "sni_desktop_label_$1" "no entry shows \"$2\": $(cut -f3 "$LABELS" | tr '\n' '|')" \
        awk -F '\t' -v want="$2" '$3 == want { found = 1 } END { exit !found }' "$LABELS"
}
label underscore "[$P1] $T1"
label ampersands "[$P2] $T2"
label underscores_only "[$P3] $T3"
check sni_desktop_fixed_labels "a fixed entry has a mnemonic: $(cut -f2 "$LABELS" | tr '\n' '|')" \
    awk -F '\t' 'substr($3, 1, 1) != "[" && $2 != $3 { bad = 1 } END { exit bad || NR < 5 }' "$LABELS"

# The panel's own clicks on the item (the systray plugin is the panel's only
# one: the item sits at its left end): a right click draws the exported menu
# in a window of the panel's, a left click asks the item (Activate), and the
# program opens its own drawing of the menu.
read -r PANEL_X PANEL_Y < <(xwininfo -root -tree |
    awk '/\("xfce4-panel" "Xfce4-panel"\)/ && !/ 10x10\+10\+10 / { split($NF, at, "+"); print at[2], at[3]; exit }')
ICON_AT="$((${PANEL_X:-0} + 12)) $((${PANEL_Y:-769} + 15))"
# The plugin runs in a process of its own (wrapper-2.0), which draws the menu.
panel_windows() { "${E2E_HELPER[@]}" windows wrapper-2.0 | awk '{ print $1 }'; }
# panel_menu BEFORE: a window of the panel's, menu-sized, that BEFORE lacked.
panel_menu() {
    "${E2E_HELPER[@]}" windows wrapper-2.0 | awk -v before="$1" '
        BEGIN { n = split(before, b, "\n"); for (i = 1; i <= n; i++) seen[b[i]] = 1 }
        !($1 in seen) && $5 >= 60 { found = 1 } END { exit !found }'
}
panel_before=$(panel_windows)
# shellcheck disable=SC2086
xdotool mousemove $ICON_AT click 3
check sni_desktop_panel_draws_menu "no menu window of the panel's after a right click at $ICON_AT" \
    wait_for 5 panel_menu "$panel_before"
screenshot sni-desktop-panel-menu
xdotool key Escape
panel_menu_gone() { local now; now=$(panel_windows) && [ "$now" = "$panel_before" ]; }
wait_for 5 panel_menu_gone
app_before=$(app_windows | awk '{ print $1 }')
# shellcheck disable=SC2086
xdotool mousemove $ICON_AT click 1
check sni_desktop_left_click_program_menu "no menu of the program's after a left click at $ICON_AT" \
    wait_for 5 new_window "$app_before"
xdotool key Escape

ID=$(awk -F '\t' -v want="[$P2] $T2" '$3 == want { print $1; exit }' "$LABELS")
if [ -n "$ID" ] && sni click "$ITEM" "$ID" && wait_for 5 clipboard_is "$T2"; then
    pass sni_desktop_menu_copies
else
    fail sni_desktop_menu_copies "entry \"$ID\"; the clipboard holds \"$(clipboard | head -c 100)\""
fi
# An entry inside a submenu of the exported menu copies as well.
SUB_ID=$(awk -F '\t' '$3 == "[more_13] deep_13" && $4 != 0 { print $1; exit }' "$LABELS")
SUB_TITLE=$(awk -F '\t' -v id="$(awk -F '\t' '$1 == "'"$SUB_ID"'" { print $4 }' "$LABELS")" '$1 == id { print $3 }' "$LABELS")
if [ -n "$SUB_ID" ] && [ "${SUB_TITLE%%–*}" = "その他 16" ] && sni click "$ITEM" "$SUB_ID" && wait_for 5 clipboard_is deep_13; then
    pass sni_desktop_submenu_copies
else
    fail sni_desktop_submenu_copies "entry \"$SUB_ID\" under \"$SUB_TITLE\"; the clipboard holds \"$(clipboard | head -c 100)\""
fi
check sni_desktop_copied_notify "no answered Notify of the copy" wait_for 5 notified "$UNIQUE" "コピーしました:"$'\n'"$T2"
connections_stay_one 10 after_copy

# An edit of the record from outside (a save from the settings dialog ends
# the same way): the exported menu announces its new layout, which the
# panel fetches, and the new entry reads as it is.
layout_updates() { grep -c "\"signal\": \"LayoutUpdated\", \"sender\": \"$UNIQUE\"" "$MONITOR"; }
updates_before=$(layout_updates)
write_config "links=$links" "${more[@]}" "links+=new_1=N&_1"
check sni_desktop_edit_reloaded "no \"Config reloaded\" after the edit" wait_for 5 log_has "Config reloaded"
updated() { [ "$(layout_updates)" -gt "$updates_before" ]; }
check sni_desktop_edit_layout_updated "no LayoutUpdated from $UNIQUE after the edit" wait_for 5 updated
new_label_exported() { sni labels "$ITEM" | cut -f3 | grep -qxF "[new_1] N&_1"; }
check sni_desktop_edit_new_label "the exported menu lacks \"[new_1] N&_1\": $(sni labels "$ITEM" | cut -f3 | tr '\n' '|')" \
    new_label_exported

stop "$APP_PID"
finish
