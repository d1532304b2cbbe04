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
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import Failure, Fakes, at_exit, check, run_main, wait_for  # noqa: E402
from play_e2e import (check_login_through_proxy, events, press_play, set_up_play,  # noqa: E402
                      sign_in_verified, start_launcher, stop_client, value)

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
    _, exe, env, log_path = set_up_play(args, tmp, fakes, ctx.display)
    env.update(WINEPREFIX=prefix, **WINE_ENV)

    launcher = start_launcher(exe, env, log_path)
    sign_in_verified(launcher, art)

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
