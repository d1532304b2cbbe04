#!/usr/bin/python3
"""One Play with the Windows launcher under wine64, from the sign-in to the
client's login.

The x86_64 Windows launcher runs in the Windows stage's prefix, on the
stage's display, against a fake service of this test (its CA added to the
prefix's CurrentUser\\ROOT, addresses through `localhost`). A player signs
in through the window (xdotool clicks and typing), the launcher verifies the
copy from the channel, which holds the Windows fake game client (published
with the Linux build's dkl-publish), and Play starts that client from the
copy. The client's login reaches the auth service through the launcher's
login proxy with the session's ticket as password, and the ticket never
reaches the launcher's log.

Needs WINEPREFIX (a prefix of the Windows stage) and uses the launcher's
data folder in it, the login proxy's fixed port and the shared display:
one such test at a time.

Run: play_wine.py --launcher build/win64-test/launcher/dklauncher.exe
                  --publish build/dev/tools/dkl-publish
                  --fake-client build/win64-test/tests/dkl_fake_client_win.exe
                  --trust-ca build/win64-test/tests/dkl_trust_ca.exe [--artifacts DIR]
Exits 77 (skipped) when the Linux build's dkl-publish is missing.
"""

import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from accounts_e2e import DEMO, card_shown  # noqa: E402
from harness import Fakes, Frames, Launcher, at_exit, check, run_main, wait_for  # noqa: E402
from play_e2e import (check_login_through_proxy, events, post, press_play, publish,  # noqa: E402
                      start_launcher, stop_client, value, write_local_cfg)
from wine_play_e2e import quit_client  # noqa: E402
import wine_env  # noqa: E402

SKIP = 77


class WineLauncher(Launcher):
    """The Windows launcher copy under wine64. Its data folder is the one in
    the prefix; the frames file is named to it as Wine sees the path."""

    def command(self, exe):
        return [wine_env.WINE64, exe]

    def _use_probe(self, exe):
        probe = os.path.join(os.path.dirname(os.path.dirname(exe)), self.PROBE_NAME)
        self.env["DKL_FRAME_PROBE"] = wine_env.win_path(probe)
        # The launcher's steady clock under Wine is the raw monotonic clock.
        self.frames = Frames(probe, lambda: self.proc.poll() is None,
                             lambda: time.clock_gettime_ns(time.CLOCK_MONOTONIC_RAW))

    def _find_window(self):
        # Both conditions: Wine gives the process a hidden 1 x 1 input
        # method window too.
        ids = self._xdo("search", "--all", "--pid", str(self.proc.pid), "--name", "^Draskel$")
        return ids.split()[0] if ids.split() else None

    def _decline_reports_if_fresh(self):
        # The player's settings are written by the test, in the prefix.
        pass


def keep_and_remove(data, art):
    log = os.path.join(data, "launcher.log")
    if os.path.isfile(log):
        shutil.copy2(log, os.path.join(art, "launcher.log"))
    shutil.rmtree(data, ignore_errors=True)


def run(ctx):
    args, tmp, art = ctx.args, ctx.tmp, ctx.art
    if not os.path.exists(args.publish):
        print("skipped: no dkl-publish at %s (scripts/test builds it first)" % args.publish)
        return SKIP
    for tool, path in (("launcher", args.launcher), ("Windows fake client", args.fake_client),
                       ("CA tool", args.trust_ca)):
        check(os.path.exists(path), "the %s is built (%s)" % (tool, path))
    data = wine_env.data_dir()
    shutil.rmtree(data, ignore_errors=True)
    log_path = os.path.join(data, "launcher.log")
    app = os.path.join(tmp, "app")
    copy = os.path.join(app, "vornik")
    ctx.keep(os.path.join(copy, "fake_client.txt"))

    os.makedirs(os.path.join(tmp, "fakes"))
    fakes = Fakes(os.path.join(tmp, "fakes"))
    # WinHTTP under Wine takes no IP address hosts; the certificate names both.
    base = fakes.base.replace("127.0.0.1", "localhost")
    rc, out = wine_env.run(args.trust_ca, [wine_env.win_path(os.path.join(fakes.workdir, "ca.der"))],
                           ctx.display)
    check(rc == 0, "the fakes' CA is trusted in the prefix%s" % ("\n" + out if rc else ""))
    tree, src = os.path.join(tmp, "tree"), os.path.join(tmp, "src")
    os.makedirs(src)
    publish(args.publish, args.fake_client, tree, src)
    post(fakes, "/_ctl/update", {"tree": tree, "prefix": "/upd"})

    # After the launcher is stopped, before the services are: the client
    # ends by itself on the quit file; the data folder goes last.
    at_exit(lambda: keep_and_remove(data, art))
    at_exit(lambda: quit_client(copy))
    exe = wine_env.install(args.launcher, app)
    write_local_cfg(app, base, drive=False)
    env = wine_env.wine_env(ctx.display)
    # A player who has answered the reports question, and whose launcher
    # stays on screen after Play (a minimised window draws no frames to
    # wait on, and its close button is out of reach).
    os.makedirs(data)
    with open(os.path.join(data, "settings.ini"), "w") as f:
        f.write("reports=2\nminimize_on_play=0\n")

    launcher = start_launcher(exe, env, log_path, WineLauncher)
    launcher.click(660, 356)
    launcher.type(DEMO[0])
    launcher.click(640, 396)
    launcher.type(DEMO[1])
    launcher.press("Return")
    wait_for(lambda: "clearance ok login=%s" % DEMO[0] in launcher.log(), "the password sign-in", 60)
    wait_for(lambda: "канал vornik версия 1 — записано" in launcher.log(), "the copy's check", 120)
    check(wait_for(lambda: card_shown(launcher, os.path.join(art, "01-signed-in.png")),
                   "the signed-in card", 15), "signed in, copy verified from the channel")
    # The feed's picture links name the host the launcher used, so they load too.
    pictures = ("news1.png", "news2.png", "news3.jpg")
    wait_for(lambda: all(fakes.requests("GET", "/img/" + p) for p in pictures),
             "the news pictures' requests", 60)
    with open(os.path.join(copy, "Client.exe"), "rb") as got, open(args.fake_client, "rb") as want:
        check(got.read() == want.read(), "the copy's client is the published one")

    press_play(launcher, "the client start")
    start = wait_for(lambda: events(copy, "start "), "the client's start record", 60)[0]
    check(value(start, "args") == "6907", "client started with the argument 6907")
    check(value(start, "cwd").rstrip("\\").lower() == wine_env.win_path(copy).lower(),
          "client started in its copy folder")
    check_login_through_proxy(fakes, copy, launcher)
    stop_client(copy)
    launcher.close()

    text = launcher.log()
    tickets = list(fakes.auth_state()["tickets"].keys())
    check(tickets and not [t for t in tickets if t in text], "the launcher log holds no ticket")
    check("картинка не загрузилась" not in text, "the news pictures loaded")
    return 0


def main():
    sys.exit(run_main("play-wine", run, [
        ("--publish", {"required": True}),
        ("--fake-client", {"required": True}),
        ("--trust-ca", {"required": True}),
    ], own_display=False))


if __name__ == "__main__":
    main()
