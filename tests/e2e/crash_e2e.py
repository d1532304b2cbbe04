#!/usr/bin/python3
"""End-to-end test of crash capture with the real dklauncher under X.

- the first start creates an installation id and saves it in settings.ini;
- a launcher killed by SIGSEGV leaves crash/launcher-*.dmp, crash/pending.txt
  naming it, and the log line, and still dies by that signal;
- the next start in the same data folder takes the marker (it is gone) and
  keeps the dump and the installation id.

A private Xvfb is started when DISPLAY is unset. The launcher gets a private
XDG_CONFIG_HOME and HOME.

Run: crash_e2e.py --launcher build/dev/launcher/dklauncher
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, run_main, wait_for  # noqa: E402


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def run(launcher, root):
    app = os.path.join(root, "app")
    os.makedirs(app)
    exe = os.path.join(app, "dklauncher")
    shutil.copy2(launcher, exe)
    # Every service address points at a closed loopback port.
    with open(os.path.join(app, "Launcher.local.cfg"), "w") as f:
        f.write("[auth]\nbase=https://127.0.0.1:9\n[urls]\nsite=https://127.0.0.1:9/\n"
                "feed=https://127.0.0.1:9/feed\nprofile=https://127.0.0.1:9/profile\n"
                "[update]\nbase=off\n")
    cfg, home = os.path.join(root, "config"), os.path.join(root, "home")
    os.makedirs(cfg)
    os.makedirs(home)
    data = os.path.join(cfg, "Draskel")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_CONFIG_HOME": cfg,
           "DISPLAY": os.environ["DISPLAY"], "GALLIUM_DRIVER": "softpipe"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "XAUTHORITY"):
        if k in os.environ:
            env[k] = os.environ[k]
    log = os.path.join(data, "launcher.log")
    settings = os.path.join(data, "settings.ini")
    marker = os.path.join(data, "crash", "pending.txt")

    def start_and_wait(nth):
        p = subprocess.Popen([exe, "--hidden"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        wait_for(lambda: read(log).count("режим --hidden: окно за экраном") >= nth or p.poll() is not None,
                 "start %d" % nth, 60)
        check(p.poll() is None, "start %d is running" % nth)
        return p

    def install_id():
        m = re.search(r"^install_id=([0-9a-f-]{36})\r?$", read(settings), re.M)
        return m.group(1) if m else None

    first = start_and_wait(1)
    iid = install_id()
    check(iid is not None, "first start saved an installation id")
    first.send_signal(signal.SIGSEGV)
    rc = first.wait(60)
    check(rc == -signal.SIGSEGV, "the launcher still dies by SIGSEGV (rc %d)" % rc)
    dumps = glob.glob(os.path.join(data, "crash", "launcher-*.dmp"))
    check(len(dumps) == 1, "one dump in crash/")
    text = read(marker)
    check(text == dumps[0] + "\n0000000B\n", "pending.txt names the dump and signal 11")
    check("signal 11 SIGSEGV" in read(dumps[0]), "the dump records the signal")
    check("лаунчер упал (исключение 0000000B), дамп: " + dumps[0] in read(log), "the crash is logged")

    second = start_and_wait(2)
    try:
        check(not os.path.exists(marker), "the next start took the marker")
        check(os.path.exists(dumps[0]), "the dump stays for a report")
        check(install_id() == iid, "the installation id is kept")
    finally:
        second.terminate()
        second.wait(60)


def main():
    def body(ctx):
        run(ctx.args.launcher, ctx.tmp)
        print("all crash checks passed")
    sys.exit(run_main("crash", body, own_display=False))


if __name__ == "__main__":
    main()
