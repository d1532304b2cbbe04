#!/usr/bin/python3
"""Quick taps on the Windows launcher's side menu under wine64: button down
and up in one xdotool command, so press and release reach the window
procedure between two frames. Every one of 12 taps must switch the page
(tests/e2e/tap_e2e.py does the same with the Linux launcher).

Needs WINEPREFIX (a prefix of the Windows stage) and uses the launcher's
data folder in it and the shared display: one such test at a time.

Run: tap_wine.py --launcher build/win64-test/launcher/dklauncher.exe [--artifacts DIR]
"""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from harness import at_exit, check, run_main  # noqa: E402
from play_wine import WineLauncher, keep_and_remove  # noqa: E402
from tap_e2e import TAPS, tap_probe  # noqa: E402
import wine_env  # noqa: E402


def run(ctx):
    data = wine_env.data_dir()
    shutil.rmtree(data, ignore_errors=True)
    at_exit(lambda: keep_and_remove(data, ctx.art))
    exe = wine_env.install(ctx.args.launcher, os.path.join(ctx.tmp, "app"))
    # A player who has answered the reports question: no consent panel over
    # the page.
    os.makedirs(data)
    with open(os.path.join(data, "settings.ini"), "w") as f:
        f.write("reports=2\n")
    launcher = WineLauncher(exe, wine_env.wine_env(ctx.display),
                            os.path.join(data, "launcher.log"))
    switched = tap_probe(launcher, ctx.art)
    check(switched == TAPS, "every tap switched the page (%d of %d)" % (switched, TAPS))
    launcher.close()
    return 0


def main():
    sys.exit(run_main("tap-wine", run, own_display=False))


if __name__ == "__main__":
    main()
