#!/usr/bin/python3
# The settings dialog of the real program, driven through AT-SPI beside the
# stand-in VR client (test_avatar_dialog.sh starts both, the private session
# bus and its accessibility bus). Reads what a screen reader reads; clicks and
# keys go through xdotool, every call of it bounded. One "PASS name" or
# "FAIL name: why" line per check.
#
#   avatar_dialog.py mdns-sockets PID
#       how many UDP sockets of PID are bound to the multicast DNS port
#   avatar_dialog.py run PID STANDIN_FIFO CONFIG APP_LOG TEXTS_CPP OSC_PORT [SHOT.png]
#       the dialog's whole round (it must be open already); SHOT: a picture of
#       the dialog with the param cell's list open, taken on the way
import json
import os
import re
import subprocess
import sys
import time

MDNS_PORT = 5353


def mdns_sockets(pid):
    inodes = set()
    for fd in os.listdir(f'/proc/{pid}/fd'):
        try:
            target = os.readlink(f'/proc/{pid}/fd/{fd}')
        except OSError:
            continue
        m = re.fullmatch(r'socket:\[(\d+)\]', target)
        if m:
            inodes.add(m.group(1))
    count = 0
    for table in ('udp', 'udp6'):
        try:
            lines = open(f'/proc/{pid}/net/{table}').read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].split(':')[1], 16) == MDNS_PORT and fields[9] in inodes:
                count += 1
    return count


if sys.argv[1] == 'mdns-sockets':
    print(mdns_sockets(int(sys.argv[2])))
    sys.exit(0)

import pyatspi  # noqa: E402 (only the round needs the bus)
from gi.repository import GLib  # noqa: E402

_, _, PID, FIFO, CONFIG, APP_LOG, TEXTS_CPP, OSC_PORT = sys.argv[:8]
PID = int(PID)
SHOT = sys.argv[8] if len(sys.argv) > 8 else None
failed = 0


def texts():
    # The dialog's words as the program has them: each function of texts.cpp
    # that returns one literal.
    source = open(TEXTS_CPP, encoding='utf-8').read()
    return dict(re.findall(r'QString (\w+)\([^)]*\)\n\{\n    return QStringLiteral\("([^"]*)"\)', source))


TEXTS = texts()
MARK = TEXTS['param_not_on_avatar']


def received(param):
    return TEXTS['learn_received'].replace('%1', param)


def ok(name):
    print(f'PASS {name}', flush=True)


def bad(name, why):
    global failed
    failed += 1
    print(f'FAIL {name}: {why}', flush=True)


def check(name, condition, why):
    (ok if condition else lambda n: bad(n, why))(name)
    return condition


def note(text):
    print(f'  {text}', file=sys.stderr, flush=True)


def tool(*cmd):
    subprocess.run(['timeout', '-k', '2', '10', *cmd], check=False)


def send(line):
    with open(FIFO, 'w') as f:
        f.write(line + '\n')


def wait(predicate, seconds, what):
    end = time.monotonic() + seconds
    while True:
        try:
            value = predicate()
        except Exception as e:  # an object that went away while being read
            value, last_error = None, e
        if value:
            return value
        if time.monotonic() > end:
            note(f'waited {seconds} s in vain for {what}')
            return value
        time.sleep(0.1)


def walk(acc):
    yield acc
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and a.get_process_id() == PID:
            return a
    return None


def dialog():
    a = app()
    return next((x for x in walk(a) if x.getRoleName() == 'dialog'), None) if a else None


def find(root, role, name=None):
    return next((x for x in walk(root) if x.getRoleName() == role and (name is None or x.name == name)), None)


def table_of(d):
    return find(d, 'table', TEXTS['settings_links_group'])


def cell(table, row, column):
    return table.queryTable().getAccessibleAt(row, column)


def param_column(table):
    t = table.queryTable()
    return [t.getAccessibleAt(r, 0).name for r in range(t.nRows)]


def row_of(table, param):
    params = param_column(table)
    return params.index(param) if param in params else -1


def centre(acc):
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return str(e.x + e.width // 2), str(e.y + e.height // 2)


def click(acc):
    tool('xdotool', 'mousemove', *centre(acc), 'click', '1')


def press(button):
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index('Press') if 'Press' in names else 0)


def status_text(d):
    return find(d, 'label', TEXTS['settings_status_name']).description


# The cell's editor is no child of the table for AT-SPI; it is found as what
# takes the focus.
focused = []


def on_focus(event):
    try:
        if event.detail1 and event.source is not None and event.source.getRoleName() == 'combo box':
            focused.append(event.source)
            pyatspi.Registry.stop()
    except GLib.Error:
        pass  # an object gone before it was asked


pyatspi.Registry.registerEventListener(on_focus, 'object:state-changed:focused')


def open_param_editor(table, row):
    focused.clear()
    target = cell(table, row, 0)

    def act():
        click(target)
        tool('xdotool', 'key', 'F2')
        return False

    GLib.timeout_add(100, act)
    stopper = GLib.timeout_add(5000, lambda: pyatspi.Registry.stop() or False)
    pyatspi.Registry.start()
    GLib.source_remove(stopper) if focused else None
    return focused[-1] if focused else None


def combo_items(combo):
    listing = find(combo, 'list')
    return [listing.getChildAtIndex(i).name for i in range(listing.childCount)] if listing else []


def screenshot(d, path):
    # The dialog and the list below its param cell, from the real screen.
    e = d.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    raw = path + '.root.png'
    tool('import', '-window', 'root', raw)
    margin = 12
    subprocess.run(['timeout', '30', 'convert', raw, '-crop',
                    f'{e.width + 2 * margin}x{e.height + 2 * margin}+{e.x - margin}+{e.y - margin}', '+repage', path],
                   check=False)
    os.remove(raw)
    note(f'screenshot: {path}')


def run():
    d = wait(dialog, 10, 'the settings dialog on the accessibility bus')
    if not check('dialog_on_atspi', d is not None, 'no dialog of the program on the accessibility bus'):
        return
    table = table_of(d)
    check('search_runs_while_open', wait(lambda: mdns_sockets(PID) > 0, 5, 'an mDNS socket'),
          'no multicast DNS socket while the dialog is open')

    # The tree: url03 is not on the avatar, url01 (T) and url02 (F) are.
    marked = lambda param: cell(table, row_of(table, param), 0).description == MARK
    check('missing_param_marked', wait(lambda: marked('url03'), 15, f'the mark on url03'),
          f'url03 has no "{MARK}" (descriptions: '
          f'{[cell(table, r, 0).description for r in range(len(param_column(table)))]})')
    check('param_in_tree_not_marked', not marked('url01') and not marked('url02'),
          'url01 or url02 is marked though the tree lists it')

    # On the stream while the dialog is open: a Bool is offered, an Int and a Float are not.
    for message in ('/avatar/parameters/StreamSeen F', '/avatar/parameters/StreamInt i 3',
                    '/avatar/parameters/StreamFloat f 0.5'):
        send(f'sendto {OSC_PORT} {message}')
    expected = sorted(['url01', 'url02', 'FT/v2/Blink', 'Hat', 'StreamSeen'])
    time.sleep(1.5)  # the stream's names reach the dialog on the next turns of its event loop
    items, combo = None, None
    for attempt in range(3):
        if attempt and combo:
            tool('xdotool', 'key', 'Escape')  # closes the editor only
            time.sleep(0.5)
        combo = open_param_editor(table, row_of(table, 'url01'))
        if combo is None:
            continue  # no editor opened: an Escape now would close the dialog
        items = combo_items(combo)
        if items == expected:
            break
    check('combo_items_are_bool_params', items == expected,
          f'the list holds {items}, not {expected}' if combo else 'no param editor took the focus')
    if SHOT and combo:
        action = combo.queryAction()
        action.doAction([action.getName(i) for i in range(action.nActions)].index('ShowMenu'))
        time.sleep(1)
        screenshot(d, SHOT)
        tool('xdotool', 'key', 'Escape')
    if combo:
        tool('xdotool', 'key', 'Escape')
    time.sleep(0.3)
    if not check('dialog_still_open', dialog() is not None, 'the dialog closed while its param cell was edited'):
        return

    # Learning: the selected row gets the first Bool that turns true.
    row = row_of(table, 'url03')
    click(cell(table, row, 1))
    press(find(d, 'push button', TEXTS['settings_learn']))
    time.sleep(0.3)
    send(f'sendto {OSC_PORT} /avatar/parameters/FT/v2/Blink F')
    send(f'sendto {OSC_PORT} /avatar/parameters/Voice f 1')
    time.sleep(1)
    send(f'sendto {OSC_PORT} /avatar/parameters/Hat T')
    filled = wait(lambda: cell(table, row, 0).name == 'Hat', 5, 'Hat in the selected row')
    check('learned_into_selected_row', filled,
          f'row {row + 1} holds {cell(table, row, 0).name!r}; params: {param_column(table)}')
    check('status_says_received', wait(lambda: status_text(d) == received('Hat'), 3, 'the status line'),
          f'the status line reads {status_text(d)!r}, not {received("Hat")!r}')
    check('learned_param_not_marked', filled and cell(table, row, 0).description == '',
          f'the learned row is described as {cell(table, row, 0).description!r}')

    # Another avatar, without url02: the tree is read again.
    send('avatar url01:T,Cap:T,Hat:T,Voice:f')
    send(f'sendto {OSC_PORT} /avatar/change s avtr_e2e')
    check('tree_read_after_avatar_change', wait(lambda: marked('url02'), 10, 'the mark on url02'),
          'url02 is not marked after the avatar without it came')
    log = lambda: open(APP_LOG, encoding='utf-8', errors='replace').read().replace('\r', '').splitlines()
    changed = [line for line in log() if line.endswith(' INFO Avatar changed')]
    check('avatar_change_logged_once', len(changed) == 1, f'"Avatar changed" logged {len(changed)} times')

    press(find(d, 'push button', TEXTS['settings_save']))
    gone = wait(lambda: dialog() is None, 5, 'the dialog to close')
    check('dialog_closed_by_save', gone, 'the dialog is still open after 保存')
    links = wait(lambda: json.load(open(CONFIG, encoding='utf-8'))['links'], 3, 'the links in config.json')
    params = [link.get('param') for link in links or []]
    check('learned_param_saved', len(params) > row and params[row] == 'Hat',
          f'config.json has the params {params}')
    check('search_stops_when_closed', wait(lambda: mdns_sockets(PID) == 0, 5, 'no mDNS socket'),
          f'{mdns_sockets(PID)} multicast DNS sockets still open after the dialog closed')


run()
sys.exit(1 if failed else 0)
