#!/usr/bin/python3
"""Helpers of the end-to-end harness that are awkward in bash.

Standard library only; X is read through xwininfo, xprop and ImageMagick,
each call with a time limit: a server that does not answer ends the command
with status 124 and a line on standard error that names the call.

  e2e.py free-ports N                  N free UDP ports on 127.0.0.1
  e2e.py config-write DEST EXPECTED [KEY=JSON | links+=PARAM=TEXT]... < BASE
        writes BASE with the changes to DEST in a deliberately foreign form
        (one line, LF) and the program's own form of the same record to
        EXPECTED (two-space indent, CRLF, no final line end)
  e2e.py same-bytes ACTUAL EXPECTED    says where two files first differ
  e2e.py has-link FILE PARAM TEXT      FILE's "links" hold exactly that link
  e2e.py value FILE KEY                prints FILE's KEY as JSON
  e2e.py link-text FILE PARAM          prints the text of FILE's link PARAM
  e2e.py links FILE                    prints FILE's links, one a line
  e2e.py docked APP [PID]              X Y W H of APP's icon under the tray panel
  e2e.py windows APP [PID]             APP's viewable top-level windows:
                                       ID X Y W H TYPE NAME, one a line
  e2e.py button-row IMAGE X1 X2        in a window screenshot, the centre X Y
                                       of the lowest push button over X1..X2
"""

import json
import re
import socket
import subprocess
import sys


class NoAnswer(Exception):
    pass


def ask(cmd, limit=10, **kwargs):
    """The finished process of CMD; NoAnswer when it has not ended within LIMIT s."""
    try:
        return subprocess.run(cmd, capture_output=True, timeout=limit, **kwargs)
    except subprocess.TimeoutExpired:
        raise NoAnswer(f"no answer within {limit} s from: {' '.join(cmd)}") from None


def free_ports(count):
    # Hold every socket until all are chosen so no port comes out twice.
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        print(" ".join(str(s.getsockname()[1]) for s in socks))
    finally:
        for s in socks:
            s.close()


def canonical(record):
    return json.dumps(record, indent=2, ensure_ascii=False).replace("\n", "\r\n")


def config_write(dest, expected, changes):
    record = json.load(sys.stdin)
    for change in changes:
        if change.startswith("links+="):
            param, _, text = change[len("links+="):].partition("=")
            record.setdefault("links", []).append({"param": param, "text": text})
        elif change.startswith("links="):
            record["links"] = json.loads(change[len("links="):])
        else:
            key, _, value = change.partition("=")
            record[key] = json.loads(value)
    with open(dest, "w", encoding="utf-8", newline="\n") as f:
        f.write(json.dumps(record, ensure_ascii=False) + "\n")
    with open(expected, "w", encoding="utf-8", newline="") as f:
        f.write(canonical(record))


def same_bytes(actual, expected):
    a = open(actual, "rb").read()
    e = open(expected, "rb").read()
    if a == e:
        return 0
    at = next((i for i in range(min(len(a), len(e))) if a[i] != e[i]), min(len(a), len(e)))
    print(f"differs at byte {at} ({len(a)} bytes, expected {len(e)}): "
          f"got {a[max(0, at - 20):at + 20]!r}, expected {e[max(0, at - 20):at + 20]!r}")
    return 1


def load_links(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f).get("links") or []


def has_link(path, param, text):
    try:
        links = load_links(path)
    except (OSError, ValueError) as err:
        print(f"cannot read {path}: {err}")
        return 1
    if {"param": param, "text": text} in links:
        return 0
    print(f"no link {param!r} -> {text!r} among {len(links)}: " + ", ".join(
        repr(l.get("param")) for l in links))
    return 1


# One line of `xwininfo -root -tree`: indent, id, name, optional class, geometry.
TREE_LINE = re.compile(
    r'^(?P<indent>\s*)(?P<id>0x[0-9a-f]+) (?P<name>"(?:[^"\\]|\\.)*"|\(has no name\)):'
    r' \((?P<cls>[^)]*)\)\s+(?P<w>\d+)x(?P<h>\d+)[+-]-?\d+[+-]-?\d+\s+\+(?P<x>-?\d+)\+(?P<y>-?\d+)')


def tree():
    out = ask(["xwininfo", "-root", "-tree"], text=True).stdout
    nodes = []
    for line in out.splitlines():
        m = TREE_LINE.match(line)
        if m:
            d = m.groupdict()
            d["depth"] = len(d["indent"])
            d["classes"] = [c.strip('"').lower() for c in d["cls"].split('" "')] if d["cls"] else []
            nodes.append(d)
    return nodes


def window_type(wid):
    """The first _NET_WM_WINDOW_TYPE, short: tooltip (Qt's balloons), dialog,
    normal (Qt's menus here), or none."""
    out = ask(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], text=True).stdout
    m = re.search(r"= _NET_WM_WINDOW_TYPE_(\w+)", out)
    return m.group(1).lower() if m else "none"


def window_pid(wid):
    out = ask(["xprop", "-id", wid, "_NET_WM_PID"], text=True).stdout
    m = re.search(r"= (\d+)", out)
    return m.group(1) if m else None


def is_app(node, app, pid=None):
    # A window of a program that has just ended can outlive it for a moment:
    # with PID, only that process's windows count.
    return app.lower() in node["classes"] and (pid is None or window_pid(node["id"]) == pid)


def docked(app, pid=None):
    nodes = tree()
    for i, node in enumerate(nodes):
        if "panel" in node["classes"] and "trayer" in node["classes"]:
            for child in nodes[i + 1:]:
                if child["depth"] <= node["depth"]:
                    break
                if int(child["w"]) > 1 and is_app(child, app, pid):
                    print(child["x"], child["y"], child["w"], child["h"])
                    return 0
    return 1


def viewable(wid):
    out = ask(["xwininfo", "-id", wid], text=True).stdout
    return "IsViewable" in out


def windows(app, pid=None):
    nodes = tree()
    # Top-level windows are the root's children, the shallowest entries.
    top = min((n["depth"] for n in nodes), default=0)
    for node in nodes:
        if node["depth"] == top and is_app(node, app, pid) and viewable(node["id"]):
            print(node["id"], node["x"], node["y"], node["w"], node["h"], window_type(node["id"]),
                  node["name"].strip('"'))
    return 0


def gray_image(path):
    size = ask(["identify", "-format", "%w %h", path], 20, text=True, check=True).stdout.split()
    w, h = int(size[0]), int(size[1])
    raw = ask(["convert", path, "-colorspace", "Gray", "-depth", "8", "gray:-"], 20, check=True).stdout
    return w, h, raw


def button_row(path, x_from, x_to):
    """Finds the lowest push button that spans columns X_FROM..X_TO.

    A push button shows as two dark frame lines, 18 to 60 rows apart, with
    nothing dark between them; a column that crosses the label's glyphs does
    not qualify, so every column votes and the commonest answer wins.
    Prints the button's centre: X Y (image coordinates)."""
    w, h, raw = gray_image(path)
    background = raw[(h - 2) * w + 2]
    votes = {}
    for x in range(int(x_from), min(int(x_to), w - 1) + 1):
        dark = [y for y in range(h - 1, -1, -1) if raw[y * w + x] < background - 40]
        for lower, upper in zip(dark, dark[1:]):
            if 18 <= lower - upper <= 60:
                votes.setdefault((upper + lower) // 2, []).append(x)
                break
    if not votes:
        return 1
    y, xs = max(votes.items(), key=lambda item: len(item[1]))
    print(xs[len(xs) // 2], y)
    return 0


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "free-ports":
        free_ports(int(args[0]))
        return 0
    if cmd == "config-write":
        config_write(args[0], args[1], args[2:])
        return 0
    if cmd == "same-bytes":
        return same_bytes(args[0], args[1])
    if cmd == "has-link":
        return has_link(*args)
    if cmd == "value":
        try:
            with open(args[0], encoding="utf-8") as f:
                print(json.dumps(json.load(f).get(args[1])))
        except (OSError, ValueError) as err:
            print(f"unreadable: {err}")
            return 1
        return 0
    if cmd == "link-text":
        texts = [l.get("text") for l in load_links(args[0]) if l.get("param") == args[1]]
        if not texts:
            return 1
        print(texts[0])
        return 0
    if cmd == "links":
        for link in load_links(args[0]):
            print(json.dumps(link, ensure_ascii=False))
        return 0
    if cmd == "docked":
        return docked(*args)
    if cmd == "windows":
        return windows(*args)
    if cmd == "button-row":
        return button_row(args[0], args[1], args[2])
    print(f"unknown command {cmd}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except NoAnswer as err:
        print(f"e2e.py {sys.argv[1]}: {err}", file=sys.stderr)
        sys.exit(124)
