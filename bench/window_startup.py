#!/usr/bin/python3
"""Time from the window's start to the library painted in it.

Starts a virtual X server, then, for each round, the real program (korvane)
on a copy of a library file in a fresh data folder, and grabs the
screen every few tens of milliseconds until the window shows the library: its
sidebar, then the first rows of its item list. Prints each round's times (a
warm-up round first, not counted) and their medians: the window's first
paint, the library screen, and its first rows.

    bench/window_startup.py BUILD/korvane LIBRARY.sqlite3 [--rounds=5] [--keep=DIR]

--keep saves every grabbed frame as a PNG (to check the detection by eye).
Needs Debian's python3-gi with GTK 3 (the shell's own stack), and Xvfb.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gdk", "3.0")


def start_display():
    for number in range(140, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}"):
            server = subprocess.Popen(
                ["Xvfb", f":{number}", "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                    return server, f":{number}"
                time.sleep(0.05)
            server.kill()
    sys.exit("no free display")


def grab(Gdk, root):
    width, height = root.get_width(), root.get_height()
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, width, height)
    return pixbuf


def busy_lines(pixel, left, right, top, bottom):
    """Sampled lines of the box that differ from their own background."""
    count = 0
    for y in range(top, bottom, 6):
        line = [pixel(x, y) for x in range(left, right, 4)]
        background = max(set(line), key=line.count)
        if sum(1 for p in line if p != background) >= 4:
            count += 1
    return count


def classify(pixbuf):
    """'blank', 'painted', 'screen' or 'library', from a coarse look.

    Inside the window (what is not the black screen around it): 'screen' once
    the library screen's sidebar shows (many lines of text down its left
    quarter), 'library' once the item list below the header's buttons holds a
    row too. The preparing screen is one message in the middle.
    """
    width, height = pixbuf.get_width(), pixbuf.get_height()
    data = pixbuf.get_pixels()
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()

    def pixel(x, y):
        at = y * stride + x * channels
        return data[at], data[at + 1], data[at + 2]

    black = (0, 0, 0)
    middle_row = [x for x in range(0, width, 2) if pixel(x, height // 2) != black]
    middle_column = [y for y in range(0, height, 2) if pixel(width // 2, y) != black]
    if len(middle_row) < 20 or len(middle_column) < 20:
        return "blank"
    left, right = middle_row[0], middle_row[-1]
    top, bottom = middle_column[0], middle_column[-1]
    across, down = right - left, bottom - top
    sidebar = busy_lines(pixel, left + 10, left + across // 4, top + down // 8, bottom - 10)
    if sidebar < 10:
        return "painted"
    rows = busy_lines(pixel, left + across // 3, right - 10, top + down * 2 // 5, bottom - 10)
    return "library" if rows >= 5 else "screen"


def one_round(Gdk, root, program, library, display, keep, index, homes):
    home = tempfile.mkdtemp(prefix="korvane-window-bench-")
    folder = os.path.join(home, "data", "dev.korvane.desktop")
    os.makedirs(folder, mode=0o700)
    # A copy: the start-up rescan writes to it, and a WAL left by the end of
    # the round must not be parted from the file it belongs to.
    copy = os.path.join(folder, "korvane.sqlite3")
    shutil.copyfile(library, copy)
    # On the disk before the clock starts: a start that syncs the file would
    # otherwise wait for the whole copy to be written out.
    with open(copy, "rb+") as written:
        os.fsync(written.fileno())
    # The data folder is new each round; the caches (fonts, WebKit's) are
    # kept from the warm-up round on, as a user's are.
    env = dict(os.environ, DISPLAY=display, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(homes, "config"), XDG_CACHE_HOME=os.path.join(homes, "cache"))
    env.pop("WAYLAND_DISPLAY", None)
    times = {}
    start = time.monotonic()
    process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    frame = 0
    try:
        while time.monotonic() - start < 60:
            pixbuf = grab(Gdk, root)
            at = time.monotonic() - start
            kind = classify(pixbuf) if pixbuf is not None else "blank"
            if keep:
                pixbuf.savev(os.path.join(keep, f"r{index}-{frame:04d}-{at:06.3f}-{kind}.png"), "png", [], [])
            frame += 1
            if kind != "blank":
                times.setdefault("painted", at)
            if kind in ("screen", "library"):
                times.setdefault("screen", at)
            if kind == "library":
                times.setdefault("library", at)
                if not keep or at > times["library"] + 2:
                    break
            time.sleep(0.02)
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        shutil.rmtree(home, ignore_errors=True)
    return times


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    flags = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    if len(args) != 2:
        sys.exit(__doc__)
    program, library = os.path.abspath(args[0]), os.path.abspath(args[1])
    rounds = int(flags.get("rounds", "5"))
    keep = flags.get("keep")
    if keep:
        os.makedirs(keep, exist_ok=True)
    server, display = start_display()
    from gi.repository import Gdk  # after the display exists
    root = Gdk.Display.open(display).get_default_screen().get_root_window()
    homes = tempfile.mkdtemp(prefix="korvane-window-homes-")
    try:
        results = []
        for index in range(rounds + 1):
            times = one_round(Gdk, root, program, library, display, keep, index, homes)
            nan = float("nan")
            print(f"round {index}{' (warm-up, not counted)' if index == 0 else ''}: "
                  f"window painted {times.get('painted', nan):.2f} s, library screen {times.get('screen', nan):.2f} s, "
                  f"first rows {times.get('library', nan):.2f} s", flush=True)
            if index > 0:
                results.append(times)
        for key in ("painted", "screen", "library"):
            values = [r[key] for r in results if key in r]
            if values:
                print(f"{key}: median {statistics.median(values):.2f} s of {len(values)} "
                      f"({' '.join(f'{v:.2f}' for v in values)})")
    finally:
        shutil.rmtree(homes, ignore_errors=True)
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
