#!/usr/bin/python3
"""End-to-end test of a game copy update with the real launcher under a
private Xvfb. The update tree is served by nginx; the fakes serve the other
services.

A small channel is published with dkl-publish and the development game key
and served slowly (nginx's per-request rate limit), so the download can be
seen and paused. The launcher's automatic check of the selected copy installs it
without any click; the bottom bar's progress bar grows; a click on the pause
zone stops the download ("Отменено" in the log, the resume mark on screen);
a second click resumes it, interrupted blobs continue with Range requests,
and in the end every file of the copy equals the published one.

Run: update_e2e.py --launcher build/dev/launcher/dklauncher
                   --publish build/dev/tools/dkl-publish [--artifacts DIR]
Exit code 0 when every check passed.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import (Fakes, Launcher, Nginx, check, launcher_env, near, run_main,  # noqa: E402
                     wait_for)

GAME_KEY = os.path.join(HERE, "..", "fakes", "keys", "game.key")
CHANNEL = "e2e-vornik"
RATE = "160k"

ACCENT = (52, 226, 236)   # the bottom bar's progress bar
LIGHT = (236, 246, 249)   # the resume mark over the pause button
BAR = (70, 640, 624)      # left, right and middle row of the progress bar
PAUSE = (668, 602)        # centre of the pause zone

# The four large files come first in the manifest's order and take the four
# download workers at once, so a pause in the middle leaves every one of them
# unfinished and the resumed queue keeps their positions (and blob names).
SAMPLE = [
    ("Client.exe", 1800 * 1024),
    ("Game/data1.pak", 2000 * 1024),
    ("Game/data2.pak", 1600 * 1024),
    ("Game/data3.pak", 1400 * 1024),
    ("Game/sounds/readme.txt", None),
    ("Game/ui.cfg", None),
]


def make_sample(folder):
    for rel, size in SAMPLE:
        path = os.path.join(folder, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            # Random bytes do not compress: the blobs stay as large as the files.
            f.write(os.urandom(size) if size else ("%s: пример файла игры\n" % rel).encode())


def publish(tool, folder, tree):
    subprocess.run([tool, "publish", "--key", GAME_KEY, "--out", tree, "--channel", CHANNEL,
                    "--version", "1", folder], check=True, stdout=subprocess.DEVNULL)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def bar_extent(im, s):
    """Right end, in design pixels, of the filled part of the progress bar (0
    when empty)."""
    left, right, row = BAR
    y = int(round(row * s))
    end = 0
    for x in range(int(round(left * s)), int(round(right * s))):
        if near(im.getpixel((x, y)), ACCENT, 45):
            end = x / s
    return end


def resume_mark(im, s):
    # The painted pause button is dark between its two bars; the resume mark
    # is a light triangle over that spot.
    x, y = PAUSE
    return any(near(im.getpixel((int(round((x + dx) * s)), int(round(y * s)))), LIGHT, 50)
               for dx in (-1, 0, 1))


def run(ctx):
    args, tmp, art, xvfb = ctx.args, ctx.tmp, ctx.art, ctx.xvfb
    log_path = os.path.join(tmp, "config", "Draskel", "launcher.log")
    ctx.keep(log_path)
    src = os.path.join(tmp, "source")
    tree = os.path.join(tmp, "tree")
    make_sample(src)
    publish(args.publish, src, tree)

    os.makedirs(os.path.join(tmp, "fakes"))
    fakes = Fakes(os.path.join(tmp, "fakes"))
    nginx = Nginx(tree, fakes, RATE)

    app = os.path.join(tmp, "app")
    os.makedirs(app)
    exe = os.path.join(app, "dklauncher")
    shutil.copy2(args.launcher, exe)
    b = fakes.base
    # The launcher's own channel stays off: only the game copy talks to nginx.
    with open(os.path.join(app, "Launcher.local.cfg"), "w") as f:
        f.write("[auth]\nbase=%s\n[urls]\nsite=%s/\nfeed=%s/launcher/feed\n"
                "eula=%s/launcher/eula\nprofile=%s/launcher/profile\n"
                "[update]\nbase=%s\nself=0\n[server.vornik]\nfast=%s\n"
                % (b, b, b, b, b, nginx.base, CHANNEL))
    env = launcher_env(tmp, fakes, xvfb.display)
    copy = os.path.join(app, "vornik")

    # 1. The automatic check starts the download by itself.
    launcher = Launcher(exe, env, log_path)
    # The manifest and the four large blobs have been asked for.
    wait_for(lambda: nginx.started() >= 5, "the first blob downloads")
    shots = []

    def progress_shown():
        im, s = launcher.shot(os.path.join(art, "01-downloading-%d.png" % len(shots)))
        shots.append(bar_extent(im, s))
        filled = [e for e in shots if e > BAR[0]]
        return len(filled) >= 2 and filled[-1] > filled[0]
    check(wait_for(progress_shown, "the progress bar to grow", 30, 0.5),
          "the bottom bar shows a growing download (bar at %s)" % ["%.0f" % e for e in shots])
    check(not any(os.path.exists(os.path.join(copy, *rel.split("/"))) for rel, _ in SAMPLE),
          "no file is in place before its download ended")

    # 2. Pause: the download stops.
    launcher.click(*PAUSE)
    wait_for(lambda: re.search(r"fast: .*vornik — ошибка: Отменено", launcher.log()),
             "the cancelled sync's log line")
    requests_at_pause = nginx.started()
    im, s = launcher.shot(os.path.join(art, "02-paused.png"))
    check(resume_mark(im, s), "the pause zone turned into the resume mark")
    paused_bar = bar_extent(im, s)
    check(paused_bar > BAR[0], "the paused bar keeps the progress made (%.0f)" % paused_bar)
    nothing_done = not any(os.path.exists(os.path.join(copy, *rel.split("/"))) for rel, _ in SAMPLE)
    parts = os.listdir(os.path.join(copy, ".dkupd")) if os.path.isdir(os.path.join(copy, ".dkupd")) else []
    check(parts, "the interrupted downloads are kept for resuming (%d blob files)" % len(parts))
    time.sleep(1.5)
    check(nginx.started() == requests_at_pause, "no blob is requested while paused")
    # nginx logs a request when it ends: the interrupted ones are in by now.
    logged_at_pause = len(nginx.finished("/blobs/"))
    check("быстрая раздача" not in launcher.log(), "a pause is not logged as a channel failure")

    # 3. Resume: the update finishes.
    launcher.click(*PAUSE)
    wait_for(lambda: re.search(r"fast: .*vornik канал %s версия 1 — записано \d+ за" % CHANNEL,
                               launcher.log()), "the resumed sync to finish", 120)
    resumed = nginx.finished("/blobs/")[logged_at_pause:]
    ranged = [p for p, r, status in resumed if r and status == 206]
    if nothing_done:
        check(len(ranged) >= 1, "the resumed update continued %d blobs with Range requests" % len(ranged))
    else:
        print("note: a file finished before the pause; the queue moved, so no Range check")
    # The verified copy reaches the screen soon after the log line.
    shot = os.path.join(art, "03-updated.png")
    wait_for(lambda: bar_extent(*launcher.shot(shot)) > BAR[1] - 10, "a full bar", 30)
    im, s = launcher.shot(shot)
    check(bar_extent(im, s) > BAR[1] - 10, "the bar is full once the copy is verified")
    check(not resume_mark(im, s), "the resume mark is gone")

    for rel, _ in SAMPLE:
        got = os.path.join(copy, *rel.split("/"))
        check(os.path.isfile(got) and digest(got) == digest(os.path.join(src, *rel.split("/"))),
              "%s equals the published file" % rel)
    check(os.path.isfile(os.path.join(copy, "dklauncher.fastver")), "the accepted version is recorded")
    check(not os.path.exists(os.path.join(copy, ".dkupd")), "the staging folder is gone")
    check(os.path.isfile(os.path.join(copy, "Game", "autoexec.cfg")),
          "the copy got its game settings file after the update")
    launcher.close()
    launcher = None
    return 0

def main():
    sys.exit(run_main("update", run, [("--publish", {"required": True})]))


if __name__ == "__main__":
    main()
