#!/usr/bin/python3
"""Quick taps on the side menu: button down and up in one xdotool command
(as touchpads' tap-to-click and fast mice give them), so press and release
reach the launcher between two of its frames. Every tap must switch the
page: 12 taps between the main page and the settings, 12 switches.

The pages are told apart by the menu's highlight in pictures of the window,
calibrated first with two ordinary clicks. Every service address points at
a closed loopback port: only the window matters here.

Run: tap_e2e.py --launcher build/dev/launcher/dklauncher [--artifacts DIR]
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Launcher, check, run_main  # noqa: E402

TAPS = 12
HOME, SETTINGS = (33, 106), (33, 142)  # the menu's first two entries
HOME_BOX, SETTINGS_BOX = (16, 92, 50, 120), (16, 128, 50, 156)
CLOSED_SERVICES = ("[auth]\nbase=https://127.0.0.1:9\n[urls]\nsite=https://127.0.0.1:9/\n"
                   "feed=https://127.0.0.1:9/feed\nprofile=https://127.0.0.1:9/profile\n"
                   "[update]\nbase=off\n")


def brightness(im, s, box):
    l, t, r, b = [int(round(v * s)) for v in box]
    px = [im.getpixel((x, y)) for y in range(t, b) for x in range(l, r)]
    return sum(sum(p) for p in px) / (3.0 * len(px))


def settings_lead(launcher, path):
    """How much brighter the settings entry is than the main page's entry."""
    im, s = launcher.shot(path)
    return brightness(im, s, SETTINGS_BOX) - brightness(im, s, HOME_BOX)


def tap(launcher, dx, dy):
    # The pointer is over the entry before the tap, and the tap's press and
    # release go out together; then the frames that handle them and draw the
    # result (two settles: the release may wait a frame behind the press).
    launcher.move(dx, dy)
    launcher._xdo("mousedown", "1", "mouseup", "1")
    launcher.settle()
    launcher.settle()


def tap_probe(launcher, art, taps=TAPS):
    """Taps the menu taps times, alternating settings and main page; returns
    how many taps switched the page."""
    launcher.click(*SETTINGS)
    launcher.settle()
    on_settings = settings_lead(launcher, os.path.join(art, "calibrate-settings.png"))
    launcher.click(*HOME)
    launcher.settle()
    on_home = settings_lead(launcher, os.path.join(art, "calibrate-home.png"))
    check(on_settings > on_home + 8,
          "the menu shows the page (settings lead %.1f, main page %.1f)" % (on_settings, on_home))
    middle = (on_settings + on_home) / 2
    switched = 0
    for n in range(taps):
        want_settings = n % 2 == 0
        tap(launcher, *(SETTINGS if want_settings else HOME))
        lead = settings_lead(launcher, os.path.join(art, "tap-%02d.png" % (n + 1)))
        if (lead > middle) == want_settings:
            switched += 1
        else:
            # Back where the next tap expects to start.
            launcher.click(*(SETTINGS if want_settings else HOME))
            launcher.settle()
    print("taps that switched the page: %d/%d" % (switched, taps), flush=True)
    return switched


def run(ctx):
    tmp, art = ctx.tmp, ctx.art
    app = os.path.join(tmp, "app")
    os.makedirs(app)
    exe = os.path.join(app, "dklauncher")
    shutil.copy2(ctx.args.launcher, exe)
    with open(os.path.join(app, "Launcher.local.cfg"), "w") as f:
        f.write(CLOSED_SERVICES)
    home, cfg = os.path.join(tmp, "home"), os.path.join(tmp, "config")
    os.makedirs(home)
    os.makedirs(cfg)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_CONFIG_HOME": cfg,
        "DISPLAY": ctx.display,
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
        # llvmpipe keeps allocations until exit that leak checks report.
        "GALLIUM_DRIVER": "softpipe",
    }
    ctx.keep(os.path.join(cfg, "Draskel", "launcher.log"))
    launcher = Launcher(exe, env, os.path.join(cfg, "Draskel", "launcher.log"))
    switched = tap_probe(launcher, art)
    check(switched == TAPS, "every tap switched the page (%d of %d)" % (switched, TAPS))
    launcher.close()


def main():
    sys.exit(run_main("tap", run))


if __name__ == "__main__":
    main()
