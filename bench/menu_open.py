#!/usr/bin/python3
"""Times the tray menu: a real right click on the icon through XTest, then
the time until the menu window is mapped; Escape closes it. Uses the fault
tests' XTest driver.

  menu_open.py ICON_X ICON_Y ICON_W ICON_H ROUNDS
        prints "open_ms=A,B,..." and "max_ms=M failed=F".
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "faults"))
import xmenu  # noqa: E402


def main(argv):
    ix, iy, iw, ih, rounds = (int(a) for a in argv[1:6])
    d = xmenu.Display()
    spots = [(ix + 4, iy + ih - 3), (ix + iw - 4, iy + ih - 12)]
    times, failed = [], 0
    for i in range(rounds):
        before = set(d.popups())
        x, y = spots[i % 2]
        t0 = time.monotonic()
        d.click(x, y, 3)
        menu = xmenu.poll(lambda: [w for w in d.popups() if w not in before], 3)
        if not menu:
            failed += 1
            continue
        times.append((time.monotonic() - t0) * 1000)
        d.key("Escape")
        xmenu.poll(lambda: menu[0] not in d.popups(), 3)
        time.sleep(0.6)  # beyond the double-click interval
    print("open_ms=" + ",".join(f"{t:.1f}" for t in times))
    print(f"max_ms={max(times) if times else float('nan'):.1f} failed={failed}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
