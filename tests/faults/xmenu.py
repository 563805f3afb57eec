#!/usr/bin/python3
"""Drives the tray icon's real menu many times over, fast, through XTest.

One process does what a loop of xdotool calls does at a tenth of the cost:
a right click on the icon, a wait for the menu window to map, the keys, a
wait for it to unmap. Standard library only (ctypes on libX11 and libXtst).

  xmenu.py [--spot=K] ICON_X ICON_Y ICON_W ICON_H COUNT KEY... [-- LOG TEXT]
        COUNT rounds of: right click, KEYs then Return. With LOG and TEXT,
        each round also waits until LOG holds one more line containing
        TEXT, so every round is one finished action of the program.
        Prints "rounds N" (rounds completed), "spot K" (the spot for the
        next run's first click: pass it as --spot=K) and, on a round that
        failed, "stuck: why"; exits 1 when not all rounds were completed.

Two right clicks on one spot within the double-click interval are a double
click to Qt, which opens no menu; so the clicks alternate between two spots
of the icon more than the double-click distance apart.

Every request to the X server has a time limit (REQUEST_LIMIT): a server that
does not answer ends the process with status 1 and a "stuck:" line naming
the request, as a round that failed does.
"""

import contextlib
import ctypes
import ctypes.util
import os
import signal
import sys
import threading
import time

Window = ctypes.c_ulong


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int),
        ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p), ("root", Window),
        ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


IS_VIEWABLE = 2

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                           ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

# A window that goes away between listing and asking is no reason to die.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x11.XSetErrorHandler(ERROR_HANDLER)


REQUEST_LIMIT = 10  # seconds


class Display:
    """The X connection. A watchdog thread ends the process when a request has
    waited REQUEST_LIMIT seconds: libX11 waits for the server in C, where no
    signal handler of Python's gets to run. ON_STUCK(why) speaks last."""

    def __init__(self, on_stuck=None):
        self.on_stuck = on_stuck or (lambda why: print(f"stuck: {why}", file=sys.stderr, flush=True))
        self.pending = None  # (what, since) while a request waits
        threading.Thread(target=self.watch, daemon=True).start()
        with self.request("opening the display"):
            self.dpy = x11.XOpenDisplay(None)
        if not self.dpy:
            raise SystemExit("cannot open the display")
        self.root = x11.XDefaultRootWindow(self.dpy)

    @contextlib.contextmanager
    def request(self, what):
        self.pending = (what, time.monotonic())
        try:
            yield
        finally:
            self.pending = None

    def watch(self):
        while True:
            time.sleep(0.2)
            pending = self.pending
            if pending and time.monotonic() - pending[1] > REQUEST_LIMIT:
                self.on_stuck(f"the X server did not answer within {REQUEST_LIMIT} s while {pending[0]}")
                os._exit(1)

    def popups(self):
        with self.request("listing the top-level windows"):
            return self.list_popups()

    def list_popups(self):
        """Viewable top-level windows as large as a menu: {id: (x, y, w, h)}."""
        root, parent = Window(), Window()
        children = ctypes.POINTER(Window)()
        n = ctypes.c_uint()
        found = {}
        if not x11.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                              ctypes.byref(children), ctypes.byref(n)):
            return found
        ids = [children[i] for i in range(n.value)]
        if children:
            x11.XFree(children)
        attrs = XWindowAttributes()
        for wid in ids:
            if not x11.XGetWindowAttributes(self.dpy, wid, ctypes.byref(attrs)):
                continue
            if attrs.map_state == IS_VIEWABLE and attrs.override_redirect and attrs.height >= 150:
                found[wid] = (attrs.x, attrs.y, attrs.width, attrs.height)
        return found

    def click(self, x, y, button):
        with self.request(f"clicking at {x},{y}"):
            xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
            xtst.XTestFakeButtonEvent(self.dpy, button, 1, 0)
            xtst.XTestFakeButtonEvent(self.dpy, button, 0, 0)
            x11.XFlush(self.dpy)

    def key(self, name):
        with self.request(f"pressing {name}"):
            code = x11.XKeysymToKeycode(self.dpy, x11.XStringToKeysym(name.encode()))
            if not code:
                raise SystemExit(f"no key {name}")
            xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
            xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
            x11.XFlush(self.dpy)


def poll(test, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(0.002)


def count_lines(path, text):
    try:
        with open(path, "rb") as f:
            return f.read().count(text)
    except OSError:
        return 0


class Stopped(Exception):
    pass


def on_term(*_):
    raise Stopped()


class Run:
    """How far the rounds got: kept up to date, so that a run stopped from
    outside can still say."""

    def __init__(self, spot):
        self.done = 0
        self.spot = spot
        self.why = None


def rounds(run, d, spots, count, keys, log, text):
    seen = count_lines(log, text) if log else 0
    for i in range(count):
        before = set(d.popups())
        menu = None
        # On a loaded machine a click now and then lands while the last menu
        # is still unmapping and opens nothing; a second click is what a
        # person would do too.
        for _attempt in range(3):
            x, y = spots[run.spot % 2]
            run.spot += 1
            d.click(x, y, 3)
            menu = poll(lambda: [w for w in d.popups() if w not in before], 3)
            if menu:
                break
        if not menu:
            run.why = f"no menu after three right clicks at {x},{y} in round {i + 1}"
            return
        # Keys sent the moment the window maps can arrive before Qt has
        # taken the keyboard for the menu (it lays out and paints its items,
        # icons included, first) and then go to another window; no person
        # types that fast.
        time.sleep(0.03)
        for k in keys:
            d.key(k)
        if not poll(lambda: menu[0] not in d.popups(), 3):
            run.why = f"the menu did not close in round {i + 1}"
            d.key("Escape")
            return
        if log:
            if not poll(lambda: count_lines(log, text) > seen, 5):
                run.why = f"no new line with {text.decode()!r} in the log in round {i + 1}"
                return
            seen = count_lines(log, text)
        run.done += 1


def main(argv):
    signal.signal(signal.SIGTERM, on_term)
    args = argv[1:]
    spot = 0
    if args and args[0].startswith("--spot="):
        spot = int(args.pop(0)[len("--spot="):])
    log = text = None
    if "--" in args:
        at = args.index("--")
        log, text = args[at + 1], args[at + 2].encode()
        args = args[:at]
    ix, iy, iw, ih, count = (int(a) for a in args[:5])
    keys = args[5:] + ["Return"]
    # Low in the icon: a balloon hangs over its top edge.
    spots = [(ix + 4, iy + ih - 3), (ix + iw - 4, iy + ih - 12)]
    run = Run(spot)

    def report():
        print(f"rounds {run.done}", flush=True)
        print(f"spot {run.spot % 2}", flush=True)
        if run.why:
            print(f"stuck: {run.why}", flush=True)

    def on_stuck(why):
        run.why = why
        report()

    try:
        rounds(run, Display(on_stuck), spots, count, keys, log, text)
    except Stopped:
        pass
    report()
    return 1 if run.why else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
