#!/usr/bin/python3
"""Crash capture of the Windows launcher under wine64.

- a running launcher whose thread faults (a thread started from outside at
  an unmapped address) ends with the access violation's code, and leaves
  crash/launcher-*.dmp (a minidump), crash/pending.txt naming it with the
  exception code, and the log line;
- the next start in the same data folder takes the marker (it is gone) and
  keeps the dump for a report.

Needs WINEPREFIX (a prefix of the Windows stage); a private Xvfb is started
when DISPLAY is unset.

Run: crash_wine.py --launcher build/win64-test/launcher/dklauncher.exe
                   --crash-remote build/win64-test/tests/dkl_crash_remote.exe
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from harness import Failure, check, start_xvfb, wait_for  # noqa: E402
import wine_env  # noqa: E402

ACCESS_VIOLATION = "C0000005"


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def run(launcher, crash_remote, root, display):
    data = wine_env.data_dir()
    shutil.rmtree(data, ignore_errors=True)
    exe = wine_env.install(launcher, os.path.join(root, "app"))
    log = os.path.join(data, "launcher.log")
    crash = os.path.join(data, "crash")
    marker = os.path.join(crash, "pending.txt")

    def start_and_wait(nth):
        p = wine_env.start(exe, ["--hidden"], display)
        wait_for(lambda: read(log).count("режим --hidden: окно за экраном") >= nth or
                 p.poll() is not None, "start %d" % nth, 180)
        check(p.poll() is None, "start %d is running" % nth)
        return p

    first = start_and_wait(1)
    rc, out = wine_env.run(crash_remote, [wine_env.win_path(exe)], display)
    check(rc == 0, "a faulting thread was started in the launcher (rc %d)%s" %
          (rc, "\n" + out if rc else ""))
    rc = first.wait(300)
    # The process ends with the exception code; Wine gives its low byte.
    check(rc == 0x05, "the launcher ended with the access violation (rc %d)" % rc)
    dumps = glob.glob(os.path.join(crash, "launcher-*.dmp"))
    check(len(dumps) == 1, "one dump in crash/")
    with open(dumps[0], "rb") as f:
        check(f.read(4) == b"MDMP", "the dump is a minidump")
    name = os.path.basename(dumps[0])
    text = read(marker)
    check(text.endswith("\\" + name + "\n" + ACCESS_VIOLATION + "\n") and
          text.startswith(wine_env.win_path(crash)[:2]),
          "pending.txt names the dump and the exception code (%r)" % text)
    dump_win = text.split("\n")[0]
    check("лаунчер упал (исключение %s), дамп: %s" % (ACCESS_VIOLATION, dump_win) in read(log),
          "the crash is logged")

    second = start_and_wait(2)
    try:
        check(not os.path.exists(marker), "the next start took the marker")
        check(os.path.exists(dumps[0]), "the dump stays for a report")
    finally:
        second.terminate()
        second.wait(60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--crash-remote", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="dkl-crash-wine-")
    xvfb = None
    try:
        display = os.environ.get("DISPLAY")
        if not display:
            xvfb, display = start_xvfb()
        run(os.path.abspath(args.launcher), os.path.abspath(args.crash_remote), root, display)
        print("all crash checks passed")
        return 0
    except Failure as e:
        print("FAILED:", e, flush=True)
        return 1
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
