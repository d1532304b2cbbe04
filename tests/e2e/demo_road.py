#!/usr/bin/python3
"""The demo's road without a display: run by scripts/demo under its private
Xvfb, against the fakes, nginx and the legacy file server it started.

The copy of Ворник updates from its channel while the player signs in with
the demo account, Играть starts the fake game client, which signs in through the
launcher's login proxy, and choosing Зеркаль updates its copy over the legacy
transfer. A picture of every step goes to the shots folder; its path is
printed as "demo: step N, <what>: <path>".

Run: demo_road.py EXE LOG COPY ZERKAL SHOTS (scripts/demo passes them)
Exit code 0 when the road reached its end.
"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from accounts_e2e import DEMO, card_shown, password_sign_in  # noqa: E402
from harness import Failure, Launcher, wait_for  # noqa: E402

PLAY = (849, 602)
ZERKAL = (700, 247)


class Road:
    def __init__(self, exe, log_path, copy, zerkal, shots):
        self.exe, self.log_path = exe, log_path
        self.copy, self.zerkal, self.shots = copy, zerkal, shots
        self.saved = []
        self.launcher = None

    def record(self, path, what):
        self.saved.append(path)
        print("demo: step %d, %s: %s" % (len(self.saved), what, path), flush=True)

    def shot(self, name, what):
        path = os.path.join(self.shots, name)
        self.launcher.shot(path)
        self.record(path, what)

    def client_events(self, prefix):
        try:
            with open(os.path.join(self.copy, "fake_client.txt"), encoding="utf-8") as f:
                return [line.rstrip("\n") for line in f if line.startswith(prefix)]
        except FileNotFoundError:
            return []

    def client_windows(self, pid):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", pid],
                             capture_output=True, text=True, check=False).stdout
        return out.split()

    def run(self):
        launcher = self.launcher = Launcher(self.exe, dict(os.environ), self.log_path)
        # The copy's automatic check starts with the launcher, signed in or not;
        # the channel comes slowly enough for its progress to be seen.
        self.shot("01-start.png", "start, the copy's automatic check downloads")

        wait_for(lambda: "канал demo-vornik версия 1 — записано" in launcher.log(), "the update", 300)
        launcher.settle()
        self.shot("02-updated.png", "the copy is up to date")

        password_sign_in(launcher, DEMO, "the sign-in")
        wait = os.path.join(self.shots, "signed-in-wait.png")
        try:
            wait_for(lambda: card_shown(launcher, wait), "the signed-in card", 15)
        finally:
            if os.path.exists(wait):
                os.remove(wait)
        self.shot("03-signed-in.png", "signed in")

        def pressed():
            launcher.click(*PLAY)
            return "клиент запущен pid=" in launcher.log()
        wait_for(pressed, "the client start", 60, 1.5)
        login = wait_for(lambda: self.client_events("login status="), "the client's login", 60)[0]
        # There is no window manager: bring each window up for its picture.
        launcher._xdo("windowraise", launcher.win)
        launcher.move(300, 30)  # no tooltip over the button
        self.shot("04-in-game.png", "Играть pressed, the launcher shows the client in game")

        pid = re.search(r"клиент запущен pid=(\d+)", launcher.log()).group(1)
        for w in wait_for(lambda: self.client_windows(pid), "the client's window", 60):
            launcher._xdo("windowraise", w)
        from PIL import ImageGrab
        path = os.path.join(self.shots, "05-client.png")
        ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).save(path)
        self.record(path, "the game client signed in (%s)" % login.split(" body=")[0])

        # The client's window may cover the launcher's (no window manager).
        launcher._xdo("windowraise", launcher.win)
        # Зеркаль has no channel: choosing it updates its copy over the legacy path.
        launcher.click(*ZERKAL)
        wait_for(lambda: "update: %s — записано файлов" % self.zerkal in launcher.log(),
                 "the legacy update", 180)
        launcher.settle()
        self.shot("06-zerkal-legacy.png", "Зеркаль updated over the legacy path")
        launcher.close()
        self.launcher = None


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    road = Road(*sys.argv[1:6])
    try:
        road.run()
    except Failure as e:
        print("demo: FAILED:", e, "(log: %s)" % road.log_path, file=sys.stderr, flush=True)
        if road.launcher:
            try:
                road.shot("failure.png", "failure")
            except Exception:
                pass
            road.launcher.kill()
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
