#!/usr/bin/python3
"""End-to-end test for a Linux player whose copy holds the Windows client:
the Linux launcher under a private Xvfb signs in against the local fakes,
verifies the copy from the channel (the Windows fake game client), and Play
starts that client through Wine. The client's login reaches the auth service
through the launcher's login proxy with the session's ticket as password: the
proxy's peer check takes the Wine process for the player's own.

Run: wine_play_e2e.py --launcher L --publish P --fake-client C.exe [--artifacts DIR]
Wine runs in WINEPREFIX when it is set (the Windows test stage's prefix),
else in a fresh prefix of its own. Exit code 0 when every check passed.
"""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from accounts_e2e import DEMO, card_shown  # noqa: E402
from harness import Failure, Fakes, at_exit, check, run_main, wait_for  # noqa: E402
from play_e2e import (check_login_through_proxy, events, post, press_play, publish,  # noqa: E402
                      start_launcher, stop_client, value, write_local_cfg)

WINE_ENV = {"WINEARCH": "win64", "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree=;mshtml=;winemenubuilder.exe="}


def wine_prefix(tmp):
    """The prefix to run in and whether this test made it."""
    if os.environ.get("WINEPREFIX"):
        return os.environ["WINEPREFIX"], False
    prefix = os.path.join(tmp, "wine")
    env = dict(os.environ, WINEPREFIX=prefix, **WINE_ENV)
    subprocess.run(["/usr/lib/wine/wine64", "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=600)
    return prefix, True


def run(ctx):
    args, tmp, art = ctx.args, ctx.tmp, ctx.art
    copy = os.path.join(tmp, "app", "vornik")
    ctx.keep(os.path.join(tmp, "config", "Draskel", "launcher.log"))
    ctx.keep(os.path.join(copy, "fake_client.txt"))
    for tool, path in (("launcher", args.launcher), ("publisher", args.publish),
                       ("Windows fake client", args.fake_client)):
        check(os.path.exists(path), "the %s is built (%s)" % (tool, path))
    prefix, own_prefix = wine_prefix(tmp)
    if own_prefix:
        # Last of all: after the client has gone.
        at_exit(lambda: subprocess.run(["wineserver", "-k"],
                                       env=dict(os.environ, WINEPREFIX=prefix),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    os.makedirs(os.path.join(tmp, "fakes"))
    fakes = Fakes(os.path.join(tmp, "fakes"))
    # After the launcher is stopped, before the services and the prefix are:
    # the client ends by itself on the quit file.
    at_exit(lambda: quit_client(copy))
    tree, src = os.path.join(tmp, "tree"), os.path.join(tmp, "src")
    os.makedirs(src)
    publish(args.publish, args.fake_client, tree, src)
    post(fakes, "/_ctl/update", {"tree": tree, "prefix": "/upd"})

    app = os.path.join(tmp, "app")
    os.makedirs(app)
    exe = os.path.join(app, "dklauncher")
    shutil.copy2(args.launcher, exe)
    write_local_cfg(app, fakes.base, drive=False)
    home, cfg = os.path.join(tmp, "home"), os.path.join(tmp, "config")
    os.makedirs(home)
    os.makedirs(cfg)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_CONFIG_HOME": cfg,
        "DISPLAY": ctx.display,
        "SSL_CERT_FILE": fakes.ca,
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
        "WINEPREFIX": prefix,
        **WINE_ENV,
    }
    log_path = os.path.join(cfg, "Draskel", "launcher.log")

    launcher = start_launcher(exe, env, log_path)
    launcher.click(660, 356)
    launcher.type(DEMO[0])
    launcher.click(640, 396)
    launcher.type(DEMO[1])
    launcher.press("Return")
    wait_for(lambda: "clearance ok login=%s" % DEMO[0] in launcher.log(), "the password sign-in")
    wait_for(lambda: "канал vornik версия 1 — записано" in launcher.log(), "the copy's check", 120)
    check(wait_for(lambda: card_shown(launcher, os.path.join(art, "01-signed-in.png")),
                   "the signed-in card", 15), "signed in, copy verified from the channel")

    press_play(launcher, "the client start")
    # Wine's first start in a prefix takes a while.
    start = wait_for(lambda: events(copy, "start "), "the Windows client's start record", 180)[0]
    check(value(start, "args") == "6907", "client started with the argument 6907")
    check(value(start, "cwd").rstrip("\\").lower() == ("z:" + copy.replace("/", "\\")).lower(),
          "client started in its copy folder (as Wine names it)")
    check_login_through_proxy(fakes, copy, launcher)
    stop_client(copy)
    launcher.close()
    return 0


def quit_client(copy):
    if not os.path.isdir(copy):
        return
    with open(os.path.join(copy, "fake_client.quit"), "w") as f:
        f.write("0")
    # Wait so that the prefix is not torn down under the client.
    try:
        wait_for(lambda: events(copy, "exit "), "the client to exit", 30)
    except Failure:
        pass


def main():
    sys.exit(run_main("wine-play", run, [
        ("--publish", {"required": True}),
        ("--fake-client", {"required": True}),
        # The Windows stage's display when there is one: the prefix has one
        # desktop, and Wine programs of one prefix must share its display.
    ], own_display=False))


if __name__ == "__main__":
    main()
