#!/usr/bin/python3
"""End-to-end test of the launcher window with the real dklauncher under X.

- every demonstration state writes a 1000 x 666 24-bit bottom-up BMP and
  exits 0; a few pixels show that the state really reached the screen;
- a demonstration run writes neither preferences nor Launcher.cfg, the
  "live" state runs the normal start-up (which restores Launcher.cfg);
- "--hidden --scale=150" gives a 1500 x 999 picture;
- a second normal start hands over to the first and exits 0, leaving one
  window; a hidden run beside it does not hand over; the close button ends
  the first launcher with exit code 0.

A private Xvfb is started when DISPLAY is unset. Every launcher gets a
private XDG_CONFIG_HOME and HOME.

Run: window_e2e.py --launcher build/dev/launcher/dklauncher [--artifacts DIR]
"""

import os
import shutil
import subprocess
import sys
import time

DEMO_STATES = [
    "authed", "login", "settings", "settings-admin", "updating", "accounts", "eula",
    "report", "report-sending", "report-done", "report-error", "gamecfg", "gamecfg-admin",
    "consent", "login-saved", "login-web",
]
CLASS = "DKLauncherWnd"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Bmp, Failure, Frames, check, run_main, wait_for  # noqa: E402


def brightness(c):
    return sum(c) / 3.0


class Env:
    def __init__(self, launcher, root):
        self.root = root
        self.app = os.path.join(root, "app")
        os.makedirs(self.app)
        # The launcher keeps its configuration beside itself: a private copy.
        self.exe = os.path.join(self.app, "dklauncher")
        shutil.copy2(launcher, self.exe)
        # Nothing to reach: every service address points at a closed
        # loopback port so the live start-up fails fast.
        with open(os.path.join(self.app, "Launcher.local.cfg"), "w") as f:
            f.write("[auth]\nbase=https://127.0.0.1:9\n[urls]\nsite=https://127.0.0.1:9/\n"
                    "feed=https://127.0.0.1:9/feed\nprofile=https://127.0.0.1:9/profile\n"
                    "[update]\nbase=off\n")
        self.cfg = os.path.join(root, "config")
        self.home = os.path.join(root, "home")
        os.makedirs(self.cfg)
        os.makedirs(self.home)
        self.data = os.path.join(self.cfg, "Draskel")
        self.vars = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.cfg,
            "DISPLAY": os.environ["DISPLAY"],
            # llvmpipe keeps allocations of its own until exit that the leak
            # checker of sanitizer builds reports; softpipe does not.
            "GALLIUM_DRIVER": "softpipe",
            "DKL_FRAME_PROBE": os.path.join(root, "frames.txt"),
        }
        self.probe = self.vars["DKL_FRAME_PROBE"]
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "XAUTHORITY"):
            if k in os.environ:
                self.vars[k] = os.environ[k]

    def log(self):
        try:
            with open(os.path.join(self.data, "launcher.log"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def run(self, args, timeout=90, extra=None):
        env = dict(self.vars)
        env.update(extra or {})
        p = subprocess.run([self.exe] + args, env=env, timeout=timeout,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return p.returncode, p.stdout.decode(errors="replace")

    def start(self, args):
        return subprocess.Popen([self.exe] + args, env=self.vars, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)


def shot(env, art, name, args):
    path = os.path.join(art, name + ".bmp")
    rc, out = env.run(["--shot=" + path, "--shot-delay=300"] + args)
    check(rc == 0, "%s: exit code 0 (got %d)%s" % (name, rc, "\n" + out if rc else ""))
    return Bmp(path)


def windows(pid=None):
    args = ["xdotool", "search", "--class", CLASS]
    if pid:
        args = ["xdotool", "search", "--pid", str(pid), "--class", CLASS]
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return [w for w in p.stdout.decode().split() if w]


def geometry(win):
    p = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win], stdout=subprocess.PIPE,
                       check=True)
    g = dict(line.split("=", 1) for line in p.stdout.decode().split() if "=" in line)
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def test_states(env, art):
    shots = {}
    for state in DEMO_STATES:
        bmp = shot(env, art, state, ["--shot-state=" + state])
        check(bmp.w == 1000 and bmp.h == 666, "%s: 1000 x 666 picture" % state)
        shots[state] = bmp
    check(not os.path.exists(os.path.join(env.data, "settings.ini")),
          "demonstration runs write no preferences")
    check(not os.path.exists(os.path.join(env.app, "Launcher.cfg")),
          "demonstration runs leave Launcher.cfg alone")

    # The report windows reach the screen: their pictures differ from every
    # other state's.
    for state in ("consent", "report"):
        same = [o for o in DEMO_STATES if o != state and shots[o].data[54:] == shots[state].data[54:]]
        check(not same, "%s: a picture of its own (same as %s)" % (state, same))

    authed, login, settings, updating = (shots[s] for s in ("authed", "login", "settings", "updating"))
    # The play button is usable when signed in on a verified copy, dimmed
    # before anyone signed in.
    play = (760, 585, 800, 620)
    check(brightness(authed.mean(play)) > brightness(login.mean(play)) + 40,
          "play button bright when signed in, dimmed when not")
    # The rail marks the current page.
    home, sett = (16, 92, 50, 120), (16, 128, 50, 156)
    check(brightness(settings.mean(sett)) > brightness(authed.mean(sett)) + 8 and
          brightness(authed.mean(home)) > brightness(settings.mean(home)) + 8,
          "the rail highlights the page shown")
    # 2516582400 of 7130316800 bytes: the bar is filled to about 35 %.
    filled, empty = (100, 623, 250, 626), (300, 623, 600, 626)
    check(brightness(updating.mean(filled)) > brightness(updating.mean(empty)) + 60,
          "progress bar of the running update filled up to its share")
    # Demonstration copies outside "updating" are verified: a full bar.
    check(brightness(login.mean(empty)) > brightness(updating.mean(empty)) + 60,
          "verified copy shows a full bar")

    # Under the login form: the browser sign-in link, and while the browser
    # is out ("login-web") only the grey cancel link.
    def has(bmp, box, colour, tol=12):
        return any(all(abs(a - b) <= tol for a, b in zip(bmp.pixel(x, y), colour))
                   for y in range(box[1], box[3]) for x in range(box[0], box[2]))
    band, link, grey = (560, 502, 735, 516), (96, 214, 226), (128, 160, 170)
    check(has(login, band, link) and not has(login, band, grey),
          "login form offers the browser sign-in link")
    check(has(shots["login-web"], band, grey) and not has(shots["login-web"], band, link),
          "waiting for the browser, the form offers only the cancel link")

    # The settings pages reach the screen: the administrators' switch (a
    # ticked box) only with rights, and the game page with its file loaded
    # (sound volume 80 %: the track filled up to four fifths).
    admin_box = (565, 414, 574, 424)
    check(brightness(shots["settings-admin"].mean(admin_box)) >
          brightness(shots["settings"].mean(admin_box)) + 60,
          "administrators' switch shown with rights only")
    gc = shots["gamecfg"]
    track = lambda l, r, y: brightness(gc.mean((l, y, r, y + 1)))
    y = max(range(350, 395), key=lambda y: track(760, 850, y))
    check(track(760, 850, y) > track(880, 895, y) + 60,
          "game settings page shows the rows of the loaded file")

    bmp = shot(env, art, "live", ["--shot-state=live"])
    check(bmp.w == 1000 and bmp.h == 666, "live: 1000 x 666 picture")
    check(os.path.exists(os.path.join(env.app, "Launcher.cfg")),
          "the live state runs the normal start-up (Launcher.cfg restored)")

    big = shot(env, art, "scale150", ["--hidden", "--scale=150", "--shot-state=authed"])
    check(big.w == 1500 and big.h == 999, "--hidden --scale=150 gives 1500 x 999")
    check("режим --hidden: окно за экраном 1000x666" in env.log(), "hidden run logged")


def xdo(*args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode()


def click_at(frames, x, y):
    # The UI samples the button once per frame: released only once a frame
    # has seen it pressed.
    xdo("mousemove", x, y)
    frames.settle()
    xdo("mousedown", 1)
    frames.frame_after(time.monotonic_ns())
    xdo("mouseup", 1)
    frames.settle()


# Clicks in a demonstration window that would store something in a normal
# run, and the line the launcher logs for each refused write.
DEMO_CLICKS = [
    ("settings", [(570, 235)], "prefs: демонстрация — настройки не сохраняются"),  # minimise on play
    ("settings", [(570, 186)], "session: демонстрация — входы не сохраняются"),  # remember off
    ("authed", [(800, 250)], "prefs: демонстрация — настройки не сохраняются"),  # second server row
    ("accounts", [(837, 342 + 2 * 44 + 20.5)], "session: демонстрация — входы не сохраняются"),  # forget
    ("gamecfg", [(569, 286), (908, 501)], "настройки игры: демонстрация — файл не сохраняется"),  # В окне, save
]


def test_demo_clicks_store_nothing(env, art):
    """Real clicks in demonstration windows leave settings.ini, session.bin
    and the copy's game settings byte for byte as they were."""
    os.makedirs(env.data, exist_ok=True)
    prefs = os.path.join(env.data, "settings.ini")
    session = os.path.join(env.data, "session.bin")
    gamecfg = os.path.join(env.app, "vornik", "Game", "autoexec.cfg")
    os.makedirs(os.path.dirname(gamecfg), exist_ok=True)
    stored = {
        prefs: b"remember=1\nminimize_on_play=1\nserver=vornik\nlast_login=keep@draskel.example\n",
        session: bytes(range(256)),
        gamecfg: b"set r_fullscreen \"1\"\r\n",
    }
    for path, data in stored.items():
        with open(path, "wb") as f:
            f.write(data)

    def unchanged():
        out = {}
        for path in stored:
            try:
                with open(path, "rb") as f:
                    out[path] = f.read()
            except OSError:
                out[path] = None
        return out == stored

    for n, (state, clicks, line) in enumerate(DEMO_CLICKS):
        before = len(env.log())
        proc = env.start(["--shot=" + os.path.join(art, "demo-click-%d.bmp" % n),
                          "--shot-delay=3600000", "--shot-state=" + state])
        try:
            wait_for(lambda: proc.poll() is not None or
                     "режим --hidden" in env.log()[before:], "the demonstration window", 60)
            check(proc.poll() is None, "%s: demonstration window runs" % state)
            win = wait_for(lambda: windows(proc.pid), "the demonstration window", 30)[0]
            # Hidden runs sit off the screen: bring the window where the
            # pointer can reach it.
            xdo("windowmove", win, 0, 0)
            wait_for(lambda: geometry(win)[:2] == (0, 0), "the window on the screen", 30)
            xdo("windowraise", win)
            frames = Frames(env.probe, lambda: proc.poll() is None)
            landed = lambda: line in env.log()[before:] or not unchanged()
            # A click that comes before the window's first frames can be
            # lost: the clicks are repeated until one of them reaches it.
            for _ in range(10):
                for x, y in clicks:
                    click_at(frames, int(x), int(y))
                try:
                    wait_for(landed, "%s: the click's refused write" % state, 6)
                    break
                except Failure:
                    pass
            check(landed(), "%s: the clicks reached the window" % state)
            check(unchanged(), "%s: clicks at %s leave the stored files as they were" % (state, clicks))
        finally:
            proc.kill()
            proc.wait(30)


def test_graphics_failure_message(env, root):
    """Graphics that cannot start show a desktop message, not only a log
    line. A stand-in zenity records what it was given."""
    bin_dir = os.path.join(root, "msgbin")
    os.makedirs(bin_dir, exist_ok=True)
    record = os.path.join(root, "zenity-args.txt")
    with open(os.path.join(bin_dir, "zenity"), "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s'\n" % record)
    os.chmod(os.path.join(bin_dir, "zenity"), 0o755)
    rc, out = env.run([], timeout=60,
                      extra={"DISPLAY": ":31999", "PATH": bin_dir + ":" + env.vars["PATH"]})
    check(rc == 1, "no display: exit code 1 (got %d)" % rc)
    text = "Не удалось инициализировать графику (OpenGL 3)."
    check(os.path.exists(record), "no display: a desktop message was shown")
    with open(record, encoding="utf-8") as f:
        args = f.read().splitlines()
    check("--error" in args and "--text=" + text in args,
          "the message names the failure (%s)" % args)


def test_single_instance(env, art, own_display):
    log_before = len(env.log())
    first = env.start([])
    try:
        # The scale line comes right before the window is shown.
        wait_for(lambda: first.poll() is not None or "масштаб окна" in env.log()[log_before:],
                 "the first window", 60)
        check(first.poll() is None, "first launcher runs")
        wait_for(lambda: windows(first.pid), "the first window", 30)
        if own_display:
            # Xvfb 1600 x 1000 without panels, 96 DPI: 78 % of the height.
            check("масштаб окна 1.15 (1150x766)" in env.log()[log_before:],
                  "window scaled to the work area")

        rc, out = env.run([], timeout=60)
        check(rc == 0, "second normal start exits 0 (got %d)%s" % (rc, "\n" + out if rc else ""))
        check("лаунчер уже запущен — показано открытое окно" in env.log(),
              "second start handed over to the first")
        check(len(windows()) == 1, "one launcher window")

        # A hidden run never hands over: it runs beside the first one.
        bmp = shot(env, art, "hidden-beside", ["--shot-state=login"])
        check(bmp.w == 1000, "hidden run beside a running launcher")
        check(first.poll() is None, "first launcher still runs")

        win = windows(first.pid)[0]
        x, y, w, h = geometry(win)
        s = w / 1000.0
        subprocess.run(["xdotool", "mousemove", str(int(x + 964 * s)), str(int(y + 21 * s)),
                        "click", "1"], check=True)
        try:
            rc = first.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("the launcher did not close from its close button")
        out = first.stdout.read().decode(errors="replace")
        check(rc == 0, "closed with exit code 0 (got %d)%s" % (rc, "\n" + out if rc else ""))
        check(env.log().rstrip().endswith("DKLauncher выход"), "exit logged last")
        check(os.path.exists(os.path.join(env.data, "settings.ini")),
              "a normal run saves the preferences at exit")
    finally:
        if first.poll() is None:
            first.kill()
            first.wait(10)


def run(ctx):
    env = Env(ctx.args.launcher, os.path.join(ctx.tmp, "run"))
    test_states(env, ctx.art)
    test_demo_clicks_store_nothing(env, ctx.art)
    test_graphics_failure_message(env, ctx.tmp)
    test_single_instance(env, ctx.art, ctx.own_display)
    print("all window checks passed; pictures in", ctx.art)


def main():
    sys.exit(run_main("window", run, own_display=False, shots_in_tmp=True))


if __name__ == "__main__":
    main()
