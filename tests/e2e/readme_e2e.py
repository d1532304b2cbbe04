#!/usr/bin/python3
"""The README's commands, run as a newcomer runs them, on a build that is
there already (DKL_DEMO_BUILD / DKL_BENCH_BUILD name it).

Parts:
  road    scripts/demo without a display: the whole road to its end, six
          distinct pictures
  shots   scripts/demo --shot-state=login and --shot-state=authed
  busy    scripts/demo while the login proxy's port is taken: a plain refusal
          that leaves the running demo's folders alone
  window  scripts/demo with a display: closing the launcher stops the fakes,
          nginx and the legacy file server, and the log's path is said
  bench   bench/run_issue_rounds --quick (sync_bench's quick run)

Run: readme_e2e.py --build build/dev --part road
Exit code 0 when every check passed.
"""

import argparse
import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from harness import Failure, Xvfb, check, wait_for  # noqa: E402

ROAD_SHOTS = ["01-start.png", "02-updated.png", "03-signed-in.png", "04-in-game.png",
              "05-client.png", "06-zerkal-legacy.png"]


class Command:
    """One README command in the background; its output lines collected."""

    def __init__(self, argv, env):
        self.lines = []
        self.proc = subprocess.Popen(argv, cwd=REPO, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="replace", start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            print(line, end="", flush=True)
            self.lines.append(line.rstrip("\n"))

    def output(self):
        return "\n".join(self.lines)

    def wait(self, timeout):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise Failure("%s did not end within %d s" % (self.proc.args, timeout))
        self._reader.join(30)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)


def base_env(build, display=None):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    env["DKL_DEMO_BUILD"] = build
    # Sanitizer builds: llvmpipe leaks at exit, softpipe does not.
    env["GALLIUM_DRIVER"] = "softpipe"
    return env


def run(argv, env, timeout):
    cmd = Command(argv, env)
    rc = cmd.wait(timeout)
    return rc, cmd.output()


def pixels(path):
    from PIL import Image
    with Image.open(path) as im:
        return im.size, hashlib.sha256(im.convert("RGB").tobytes()).hexdigest()


def part_road(build):
    rc, out = run(["scripts/demo"], base_env(build), 1500)
    check(rc == 0, "scripts/demo ended with %d" % rc)
    steps = re.findall(r"^demo: step (\d+), (.*): (\S+\.png)$", out, re.M)
    names = [os.path.basename(p) for _, _, p in steps]
    check(names == ROAD_SHOTS, "the road's pictures: %s" % names)
    check(re.search(r"the game client signed in \(login status=200\)", out) is not None,
          "the fake client signed in through the proxy")
    seen = {}
    for _, what, path in steps:
        check(os.path.isfile(path), "picture %s exists" % path)
        size, digest = pixels(path)
        check(size[0] >= 640 and size[1] >= 400, "picture %s has a real size %s" % (path, size))
        check(digest not in seen, "%s differs from %s" % (path, seen.get(digest)))
        seen[digest] = path


def part_shots(build):
    got = {}
    for state in ("login", "authed"):
        rc, out = run(["scripts/demo", "--shot-state=%s" % state], base_env(build), 600)
        check(rc == 0, "scripts/demo --shot-state=%s ended with %d" % (state, rc))
        m = re.search(r"^demo: picture: (\S+\.bmp) \(also (\S+\.png)\)$", out, re.M)
        check(m is not None, "the picture of %s was named" % state)
        check(os.path.basename(m.group(2)) == "launcher-%s.png" % state, "picture name of %s" % state)
        size, digest = pixels(m.group(2))
        check(size == pixels(m.group(1))[0], "the .png of %s has the .bmp's size" % state)
        check(size[0] >= 640, "picture of %s has a real size %s" % (state, size))
        got[state] = digest
    check(got["login"] != got["authed"], "the login and authed pictures differ")


def part_busy(build):
    marker = os.path.join(build, "demo", "shots", "kept-by-busy-test")
    os.makedirs(os.path.dirname(marker), exist_ok=True)
    with open(marker, "w") as f:
        f.write("a running demo's file\n")
    try:
        with socket.create_server(("127.0.0.1", 8455)):
            rc, out = run(["scripts/demo"], base_env(build), 600)
        check(rc != 0, "scripts/demo refused to start beside another one")
        check("127.0.0.1:8455 is taken" in out, "the refusal says the port is taken")
        check(os.path.exists(marker), "the running demo's folders were left alone")
    finally:
        if os.path.exists(marker):
            os.remove(marker)


def tcp_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False


def udp_free(port):
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False


def part_window(build):
    xvfb = Xvfb()
    cmd = None
    try:
        cmd = Command(["scripts/demo"], base_env(build, xvfb.display))
        wait_for(lambda: "demo: starting the launcher" in cmd.output(), "the launcher's start", 600)
        out = cmd.output()
        fakes = int(re.search(r"fake services at https://127\.0\.0\.1:(\d+)", out).group(1))
        nginx = int(re.search(r"update channel from nginx at https://[^:]+:(\d+)", out).group(1))
        legacy = int(re.search(r"legacy files at 127\.0\.0\.1:(\d+)", out).group(1))
        check(tcp_open(fakes) and tcp_open(nginx) and not udp_free(legacy),
              "the fakes, nginx and the legacy server run beside the launcher")
        exe = os.path.join(build, "demo", "app", "dklauncher")
        pid = wait_for(lambda: subprocess.run(["pgrep", "-f", "-x", exe], capture_output=True,
                                              text=True).stdout.split(), "the launcher process", 120)
        # The player closes the launcher.
        os.kill(int(pid[0]), signal.SIGTERM)
        rc = cmd.wait(120)
        check(rc == 0, "scripts/demo ended with %d after the launcher closed" % rc)
        out = cmd.output()
        check("demo: the launcher closed; stopping" in out, "the demo said it stops the services")
        log = os.path.join(build, "demo", "config", "Draskel", "launcher.log")
        check("demo: the launcher's log: %s" % log in out, "the demo said where the log is")
        check(not tcp_open(fakes), "the fake services stopped")
        check(not tcp_open(nginx), "nginx stopped")
        check(udp_free(legacy), "the legacy file server stopped")
    finally:
        if cmd:
            cmd.stop()
        xvfb.stop()


def part_bench(build):
    work = tempfile.mkdtemp(prefix="dkl-readme-bench-")
    env = dict(os.environ, DKL_BENCH_BUILD=build)
    try:
        rc, out = run(["bench/run_issue_rounds", "--quick", "--work", work], env, 1500)
    finally:
        subprocess.run(["rm", "-rf", work], check=False)
    check(rc == 0, "bench/run_issue_rounds --quick ended with %d" % rc)
    check("| job | launcher | best peer | ratio | load |" in out, "the figures table was printed")
    rows = re.findall(r"^\| ((?:sync|check|warm) [^|]+) \|.*$", out, re.M)
    kinds = sorted({r.split()[0] for r in rows})
    check(kinds == ["check", "sync", "warm"], "the table has sync, check and warm rows: %s" % rows)
    failed = [line for line in out.splitlines() if line.startswith("| ") and line.endswith("FAILED")]
    check(not failed, "no job failed: %s" % failed)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--part", required=True, choices=["road", "shots", "busy", "window", "bench"])
    a = p.parse_args()
    build = os.path.abspath(a.build)
    try:
        globals()["part_" + a.part](build)
    except Failure as e:
        print("FAIL:", e, flush=True)
        return 1
    print("PASS: readme %s" % a.part, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
