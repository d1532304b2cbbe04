#!/usr/bin/python3
"""Start-up and idle figures of the real launcher; prints them, asserts nothing.

- first frame: time from starting the process to its first presented frame.
  A screenshot run with no delay takes its picture at the end of the first
  frame, right before that frame is presented; the picture appearing marks it.
  Compared in the same run with starting /bin/true (process start-up alone).
- idle: CPU use of a normal, idle launcher window (no services reachable),
  from /proc/<pid>/stat over a fixed time, as a share of one core.

Run: startup_bench.py --launcher build/release/launcher/dklauncher [--runs 10] [--idle 10]
A private Xvfb is started when DISPLAY is unset.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import scratch  # noqa: E402


def summary(ms):
    return "median %.0f ms, min %.0f, max %.0f (%d runs)" % (
        statistics.median(ms), min(ms), max(ms), len(ms))


def first_frame(exe, env, folder, state):
    shot = os.path.join(folder, "first.bmp")
    if os.path.exists(shot):
        os.remove(shot)
    t0 = time.perf_counter()
    p = subprocess.Popen([exe, "--shot=" + shot, "--shot-delay=0", "--shot-state=" + state],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The picture is written to a ".tmp" file and renamed: its name appears
    # complete.
    while not os.path.exists(shot):
        if p.poll() is not None:
            break
        time.sleep(0.0005)
    t = (time.perf_counter() - t0) * 1000.0
    p.wait(60)
    return t


def spawn_true():
    t0 = time.perf_counter()
    subprocess.run(["/bin/true"])
    return (time.perf_counter() - t0) * 1000.0


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--idle", type=float, default=10.0, help="seconds of idle measurement")
    args = ap.parse_args()

    with scratch("dkl-startup-bench-") as (root, display):
        os.environ["DISPLAY"] = display
        app = os.path.join(root, "app")
        os.makedirs(app)
        exe = os.path.join(app, "dklauncher")
        shutil.copy2(args.launcher, exe)
        with open(os.path.join(app, "Launcher.local.cfg"), "w") as f:
            f.write("[auth]\nbase=https://127.0.0.1:9\n[urls]\nsite=https://127.0.0.1:9/\n"
                    "feed=https://127.0.0.1:9/feed\nprofile=https://127.0.0.1:9/profile\n"
                    "[update]\nbase=off\n")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(root, "config"),
                   HOME=os.path.join(root, "home"))
        os.makedirs(env["HOME"])

        first_frame(exe, env, root, "authed")  # warm the file cache
        demo = [first_frame(exe, env, root, "authed") for _ in range(args.runs)]
        live = [first_frame(exe, env, root, "live") for _ in range(args.runs)]
        base = [spawn_true() for _ in range(args.runs)]
        print("first frame, demonstration state \"authed\": " + summary(demo))
        print("first frame, normal start-up (\"live\"):     " + summary(live))
        print("/bin/true, start to exit:                   " + summary(base))

        p = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3.0)  # start-up and the failed feed fetch settle
        hz = os.sysconf("SC_CLK_TCK")
        c0, t0 = cpu_ticks(p.pid), time.perf_counter()
        time.sleep(args.idle)
        c1, t1 = cpu_ticks(p.pid), time.perf_counter()
        p.terminate()
        p.wait(30)
        share = 100.0 * (c1 - c0) / hz / (t1 - t0)
        print("idle launcher window: %.1f %% of one core over %.0f s" % (share, t1 - t0))
        return 0


if __name__ == "__main__":
    sys.exit(main())
