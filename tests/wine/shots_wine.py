#!/usr/bin/python3
"""The Windows launcher's pictures against the Linux launcher's.

Every demonstration state is rendered by the x86_64 Windows launcher under
wine64 (Direct3D 9) and by the Linux launcher (OpenGL 3) on the same X
display. Each Windows picture must be a 1000 x 666 24-bit BMP, and look like
its Linux twin:

- colours: per channel, the share of pixels in each of 16 brightness bands
  (a histogram) overlaps the twin's by at least HIST_MIN. Both draw the same
  background picture with the same fonts, so honest differences are only
  anti-aliasing and rounding at edges (twins measured 0.99 and above); a
  swapped red and blue channel measured 0.16.
- texts: strong edges that the background picture does not have (the
  drawn texts and marks) are collected in 5 x 5 px tiles; at least INK_MIN
  of each picture's ink tiles must have ink within one tile (5 px) in the
  twin. Twins measured 0.997 and above; the same picture with its texts
  12 px to the side measured 0.56, another state's texts 0.87, a picture
  drawn 10 % too large 0.24.

Both pictures of every state are kept in the output folder
(<state>-linux.bmp, <state>-windows.bmp), with the figures in compare.txt.

Run: shots_wine.py --windows build/win64-test/launcher/dklauncher.exe
                   --linux build/dev/launcher/dklauncher --out DIR
Exits 77 (skipped) when the Linux launcher has not been built.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from PIL import Image, ImageChops, ImageFilter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from harness import Bmp, Failure, check, scratch  # noqa: E402
import wine_env  # noqa: E402
from window_e2e import DEMO_STATES  # noqa: E402

HIST_MIN = 0.97
INK_MIN = 0.97
SKIP = 77


def linux_shot(launcher, root, path, state, display):
    app = os.path.join(root, "linux", "app")
    exe = os.path.join(app, "dklauncher")
    if not os.path.exists(exe):
        os.makedirs(app)
        shutil.copy2(launcher, exe)
        with open(os.path.join(app, "Launcher.local.cfg"), "w") as f:
            f.write(wine_env.CLOSED_SERVICES)
    cfg, home = os.path.join(root, "linux", "config"), os.path.join(root, "linux", "home")
    os.makedirs(cfg, exist_ok=True)
    os.makedirs(home, exist_ok=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_CONFIG_HOME": cfg,
           "DISPLAY": display, "GALLIUM_DRIVER": "softpipe"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    p = subprocess.run([exe, "--shot=" + path, "--shot-delay=300", "--shot-state=" + state],
                       env=env, timeout=180, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(p.returncode == 0, "linux %s: exit code 0 (got %d)" % (state, p.returncode))


def windows_shot(exe, path, state, display):
    rc, out = wine_env.run(exe, ["--shot=" + wine_env.win_path(path), "--shot-delay=300",
                                 "--shot-state=" + state], display)
    check(rc == 0, "windows %s: exit code 0 (got %d)%s" % (state, rc, "\n" + out if rc else ""))


def histograms(img):
    """Per channel: the share of pixels in each of 16 brightness bands."""
    h = img.histogram()
    n = img.width * img.height
    return [[sum(h[c * 256 + b * 16:c * 256 + b * 16 + 16]) / n for b in range(16)]
            for c in range(3)]


def hist_overlap(a, b):
    return min(sum(min(x, y) for x, y in zip(ca, cb)) for ca, cb in zip(a, b))


BACKGROUND = os.path.join(HERE, "..", "..", "resources", "background.bmp")


def edges(img):
    return img.convert("L").filter(ImageFilter.FIND_EDGES).point(lambda v: 255 if v > 60 else 0)


def ink_tiles(img, bg_edges):
    """Tiles (5 x 5 px) holding at least 3 pixels of strong edges that the
    background picture does not have there: the drawn texts and marks."""
    own = ImageChops.subtract(edges(img), bg_edges)
    tiles = own.resize((img.width // 5, img.height // 5), Image.BOX)
    return tiles.point(lambda v: 255 if v >= 30 else 0)


def ink_match(a, b):
    """Share of a's ink tiles that have ink within one tile in b."""
    near = b.filter(ImageFilter.MaxFilter(3))
    pa, pn = a.getdata(), near.getdata()
    ink = [i for i, v in enumerate(pa) if v]
    if not ink:
        return 1.0
    return sum(1 for i in ink if pn[i]) / len(ink)


def compare(state, lin_path, win_path, report):
    win = Bmp(win_path)  # refuses anything but the 24-bit layout
    check(win.w == 1000 and win.h == 666, "windows %s: 1000 x 666 24-bit picture" % state)
    lin = Bmp(lin_path)
    check((lin.w, lin.h) == (win.w, win.h), "%s: both pictures have the same size" % state)
    li, wi = Image.open(lin_path).convert("RGB"), Image.open(win_path).convert("RGB")
    hist = hist_overlap(histograms(li), histograms(wi))
    bg = edges(Image.open(BACKGROUND).convert("RGB")).filter(ImageFilter.MaxFilter(3))
    lt, wt = ink_tiles(li, bg), ink_tiles(wi, bg)
    ink_lw, ink_wl = ink_match(lt, wt), ink_match(wt, lt)
    diff = sum(1 for a, b in zip(li.getdata(), wi.getdata())
               if max(abs(x - y) for x, y in zip(a, b)) > 48) / (li.width * li.height)
    report.write("%-16s histogram %.4f  ink linux->windows %.4f  windows->linux %.4f  "
                 "pixels off by >48: %.2f%%\n" % (state, hist, ink_lw, ink_wl, diff * 100))
    report.flush()
    check(hist >= HIST_MIN, "%s: colour histograms overlap (%.4f)" % (state, hist))
    check(min(ink_lw, ink_wl) >= INK_MIN,
          "%s: texts at the same places (%.4f / %.4f)" % (state, ink_lw, ink_wl))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--windows", required=True)
    ap.add_argument("--linux", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--states", default=",".join(DEMO_STATES))
    args = ap.parse_args()
    if not os.path.exists(args.linux):
        print("skipped: no Linux launcher at %s (scripts/test builds it first)" % args.linux)
        return SKIP
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    try:
        with scratch("dkl-shots-wine-") as (root, display):
            exe = wine_env.install(os.path.abspath(args.windows), os.path.join(root, "windows"))
            with open(os.path.join(out, "compare.txt"), "w") as report:
                for state in args.states.split(","):
                    lin = os.path.join(out, state + "-linux.bmp")
                    win = os.path.join(out, state + "-windows.bmp")
                    # The two renderings of a state run side by side.
                    with ThreadPoolExecutor(2) as pool:
                        jobs = [pool.submit(linux_shot, os.path.abspath(args.linux), root, lin,
                                            state, display),
                                pool.submit(windows_shot, exe, win, state, display)]
                        for j in jobs:
                            j.result()
                    compare(state, lin, win, report)
            log = os.path.join(wine_env.data_dir(), "launcher.log")
            text = (open(log, encoding="utf-8", errors="replace").read()
                    if os.path.exists(log) else "")
            check(re.search(r"Wine \S+ на Linux \S+, кодовая страница \d+", text),
                  "the Windows launcher logged the Wine version, the host and the code page")
            print("all picture checks passed; pictures in", out)
            return 0
    except Failure as e:
        print("FAILED:", e, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
