#!/usr/bin/python3
"""A launcher whose graphics cannot start, run unattended (DKL_UNATTENDED,
as every Wine test runs it): it must end at once with exit code 1, the
reason in its log, instead of waiting at a message box for a click that
never comes.

Direct3D 9 is made unavailable by a d3d9.dll beside the launcher whose
Direct3DCreate9 fails.

Run: no_graphics_wine.py --launcher build/win64-test/launcher/dklauncher.exe
                         --no-d3d9 build/win64-test/tests/d3d9.dll
Needs WINEPREFIX (a prefix of the Windows stage) and DISPLAY.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from harness import check, run_main  # noqa: E402
import wine_env  # noqa: E402


def run(ctx):
    args = ctx.args
    data = wine_env.data_dir()
    shutil.rmtree(data, ignore_errors=True)
    exe = wine_env.install(args.launcher, os.path.join(ctx.tmp, "app"))
    shutil.copy2(args.no_d3d9, os.path.join(os.path.dirname(exe), "d3d9.dll"))
    env = wine_env.wine_env(ctx.display)
    env["WINEDLLOVERRIDES"] += ";d3d9=n"
    # A box waiting for a click would run into this limit: far above the
    # few seconds the launcher needs, far below the test's own.
    with tempfile.TemporaryFile() as out:
        try:
            p = subprocess.run([wine_env.WINE64, exe], env=env, timeout=240, stdout=out,
                               stderr=subprocess.STDOUT)
            rc = p.returncode
        except subprocess.TimeoutExpired:
            rc = None
    check(rc is not None, "the launcher ended by itself, no message box waited")
    check(rc == 1, "graphics failure: exit code 1 (got %s)" % rc)
    log = open(os.path.join(data, "launcher.log"), encoding="utf-8", errors="replace").read()
    shutil.copy2(os.path.join(data, "launcher.log"), os.path.join(ctx.art, "launcher.log"))
    check("Не удалось инициализировать графику (Direct3D 9)." in log,
          "the log names the graphics failure")
    check("сообщение на рабочем столе не показано" in log, "the log says no box was shown")
    shutil.rmtree(data, ignore_errors=True)
    return 0


def main():
    sys.exit(run_main("no-graphics-wine", run, [("--no-d3d9", {"required": True})],
                      own_display=False))


if __name__ == "__main__":
    main()
