#!/usr/bin/python3
"""End-to-end test of the launcher's self-update with the real launcher under
a private Xvfb, against the fake services.

A copy of dklauncher (the build settings' build number) runs from a
temporary folder. The update service offers the channel "launcher", signed
with the development launcher key by dkl-publish, holding dklauncher_next: the
same program built with version 0.1.1 and the next build number.

--part main: the running launcher notices the new build at start, downloads
  it (served slowly, the bottom bar is photographed meanwhile), replaces its
  own executable, restarts into it with "--after-update=<old pid>", a start
  option and its own other arguments, and the new process logs the new
  version. A set-aside "dklauncher.dkold" (what a busy replacement leaves) is
  deleted by the new process at its start.
--part faults: a manifest signed with the game key, an older build and a
  broken blob leave the old executable, and a kill at a random moment of the
  download and swap leaves a whole executable, old or new; after each, the
  launcher starts again.

Run: selfupdate_e2e.py --part main|faults --launcher build/dev/launcher/dklauncher
         --next build/dev/launcher-next/dklauncher_next --next-build 34
         --publish build/dev/tools/dkl-publish [--artifacts DIR]
Exit code 0 when every check passed.
"""

import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import (Failure, Fakes, Launcher, at_exit, check, launcher_env,  # noqa: E402
                     run_main, wait_for)

KEYS = os.path.join(HERE, "..", "fakes", "keys")
GAME_CHANNEL = "e2e-vornik"
OLD_BUILD = "33"
NEXT_VERSION = "0.1.1"
START_OPTIONS = ("--start-minimized", "--start-background", "--start-normal")
# Ignored by a normal run: only here to be passed on to the new process.
EXTRA_ARG = "--scale=150"


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def publish(tool, key, channel, folder, tree, meta=None):
    cmd = [tool, "publish", "--key", os.path.join(KEYS, key), "--out", tree, "--channel", channel,
           "--version", "1", "--xz-level", "0"]
    if meta is not None:
        cmd += ["--meta", json.dumps(meta)]
    subprocess.run(cmd + [folder], check=True, stdout=subprocess.DEVNULL)


class PidProc:
    """A launcher process the test did not start itself (the restarted one)."""

    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return 0
        return 0 if state in ("Z", "X") else None

    def wait(self, timeout):
        end = time.time() + timeout
        while self.poll() is None:
            if time.time() > end:
                raise subprocess.TimeoutExpired("dklauncher", timeout)
            time.sleep(0.1)
        return 0

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Run(Launcher):
    """A launcher started with arguments, or one adopted by its process id."""

    def __init__(self, exe, env, log_path, args=(), pid=None):
        self.log_path = log_path
        self.env = env
        self._use_probe(exe)
        self.mark = len(self.log())
        if pid is None:
            with open(os.path.join(os.path.dirname(exe), "stderr.txt"), "a") as err:
                self.proc = subprocess.Popen([exe, *args], env=env, stdout=subprocess.DEVNULL,
                                             stderr=err)
        else:
            self.proc = PidProc(pid)
        self.win = wait_for(self._find_window, "the launcher window", 60)
        wait_for(lambda: "масштаб окна" in self.log_since_start(), "the window to be sized", 60)

    def own_log(self):
        return self.log()[self.mark:]


SCENES = []


class Scene:
    def __init__(self, args, tmp, fakes, xvfb, tree, name):
        SCENES.append(self)
        self.name = name
        self.args = args
        self.root = os.path.join(tmp, name)
        self.app = os.path.join(self.root, "app")
        os.makedirs(self.app)
        self.exe = os.path.join(self.app, "dklauncher")
        shutil.copy2(args.launcher, self.exe)
        b = fakes.base
        with open(os.path.join(self.app, "Launcher.local.cfg"), "w") as f:
            f.write("[auth]\nbase=%s\n[urls]\nsite=%s/\nfeed=%s/launcher/feed\n"
                    "eula=%s/launcher/eula\nprofile=%s/launcher/profile\n"
                    "[update]\nbase=%s\n[server.vornik]\nfast=%s\n" % (b, b, b, b, b, b, GAME_CHANNEL))
        self.env = launcher_env(self.root, fakes, xvfb.display)
        self.log_path = os.path.join(self.root, "config", "Draskel", "launcher.log")

    def start(self, args=()):
        return Run(self.exe, self.env, self.log_path, args)

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def other_launchers(self, but):
        """Process ids of launchers running from this folder, except `but`."""
        out = []
        for d in os.listdir("/proc"):
            if not d.isdigit() or int(d) == but:
                continue
            try:
                if os.readlink("/proc/%s/exe" % d) == self.exe:
                    out.append(int(d))
            except OSError:
                pass
        return out


class UpdateFakes(Fakes):
    def post(self, path, body):
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, context=self.ctx, timeout=10) as r:
            return json.loads(r.read())

    def manifest_requests(self):
        return len([e for e in self.get("/_ctl/log")
                    if e["path"].endswith("/channels/launcher/manifest.dkm")])


def shut(launcher):
    """Closes a launcher with its close button; the log then holds all it did.
    A click that lands before the window takes input is repeated."""
    for _ in range(12):
        launcher.click(964, 21)
        try:
            launcher.proc.wait(5)
            return
        except subprocess.TimeoutExpired:
            pass
    raise Failure("the launcher did not close from its close button")


def part_main(args, tmp, art, fakes, xvfb, trees, blob_size):
    next_hash = digest(args.next)
    # Slow enough to see the download in the bottom bar for several seconds.
    kbps = max(256, blob_size // 1024 // 8)
    fakes.post("/_ctl/update", {"tree": trees["good"], "throttle_kbps": kbps})
    s = Scene(args, tmp, fakes, xvfb, trees["good"], "main")
    old = s.start([EXTRA_ARG])
    old_pid = old.proc.pid
    try:
        wait_for(lambda: "самообновление: доступна сборка %s (%s), у нас %s" % (
            args.next_build, NEXT_VERSION, OLD_BUILD) in old.own_log(), "the new build to be noticed", 120)
        # What a replacement of a busy file leaves behind; the next start sweeps it.
        with open(os.path.join(s.app, "dklauncher.dkold"), "wb") as f:
            f.write(b"set aside by an earlier update")
        shots = 0
        while "самообновление: установлена" not in old.own_log() and old.proc.poll() is None:
            shots += 1
            old.shot(os.path.join(art, "selfupdate-bottom-%02d.png" % shots))
            time.sleep(1.0)
        check(shots >= 1, "the bottom bar was photographed %d times during the download" % shots)
        wait_for(lambda: "самообновление: установлена сборка %s, файлов 1" % args.next_build
                 in old.own_log(), "the install log line", 120)
        wait_for(lambda: "перезапуск для обновления лаунчера до %s" % NEXT_VERSION in old.own_log(),
                 "the restart log line", 60)
        try:
            rc = old.proc.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("the old launcher did not exit for the restart")
        check(rc == 0, "the old launcher exited with 0 for the restart")
        check(digest(s.exe) == next_hash, "the launcher's executable is now the new build")
        check(os.stat(s.exe).st_mode & 0o111 == 0o111, "the new executable keeps its execute bits")

        news = wait_for(lambda: s.other_launchers(old_pid), "the restarted launcher process", 60)
        check(len(news) == 1, "exactly one new launcher process (%s)" % news)
        new_pid = news[0]
        with open("/proc/%d/cmdline" % new_pid, "rb") as f:
            argv = [a.decode() for a in f.read().split(b"\0") if a]
        print("restart command line:", " ".join(argv), flush=True)
        check(argv[0] == s.exe, "the new process runs the launcher's own path")
        check(argv[1] == "--after-update=%d" % old_pid, "it is told the old process id")
        check(argv[2] in START_OPTIONS and not any(a in START_OPTIONS for a in argv[3:]),
              "exactly one start option (%s)" % argv[2])
        check(argv[3:] == [EXTRA_ARG], "the old launcher's own arguments follow (%s)" % argv[3:])
        new = Run(s.exe, s.env, s.log_path, pid=new_pid)
        new.mark = old.mark
        log = s.log()
        check("запуск после самообновления (прежний процесс %d)" % old_pid in log,
              "the new process waited for the old one")
        check("DKLauncher %s (сборка %s) старт" % (NEXT_VERSION, args.next_build) in log,
              "the new build's version is in the start line")
        window_line = {"--start-minimized": "окно: свёрнуто (как до обновления)",
                       "--start-background": "окно: на заднем плане (как до обновления)"}.get(argv[2])
        if window_line:
            check(window_line in log, "the window comes back as it was: %s" % window_line)
        check(not os.path.exists(os.path.join(s.app, "dklauncher.dkold")),
              "the set-aside file was deleted at the new start")
        check(not os.path.exists(s.exe + ".dknew") and not os.path.exists(os.path.join(s.app, ".dkupd")),
              "no download leftovers in the launcher's folder")
        new.settle()
        new.shot(os.path.join(art, "selfupdate-new-build.png"))
        shut(new)
        # The new build found nothing newer than itself.
        tail = s.log()[s.log().rfind("DKLauncher %s (сборка %s) старт" % (NEXT_VERSION, args.next_build)):]
        check("самообновление: доступна" not in tail, "the new build does not update itself again")
        return 0
    finally:
        old.kill()


def starts_again(s, what):
    """The launcher of the scene starts (any build) and closes again."""
    run = s.start()
    line = run.own_log()
    check("старт" in line and "масштаб окна" in line, "after %s the launcher starts" % what)
    shut(run)


def part_faults(args, tmp, art, fakes, xvfb, trees, blob_size):
    old_hash = digest(args.launcher)
    next_hash = digest(args.next)

    def refused(name, tree, switches, expect_line):
        fakes.post("/_ctl/reset", {})
        fakes.post("/_ctl/update", dict(tree=tree, **switches))
        s = Scene(args, tmp, fakes, xvfb, tree, name)
        run = s.start()
        if expect_line:
            wait_for(lambda: expect_line in run.own_log(), "«%s»" % expect_line, 180)
        else:
            wait_for(lambda: fakes.manifest_requests() >= 1, "the launcher channel's check", 60)
        # The close waits for the watcher: its check is complete in the log.
        shut(run)
        log = run.own_log()
        check("самообновление: установлена" not in log and "перезапуск для обновления" not in log,
              "%s: nothing installed, no restart" % name)
        check(digest(s.exe) == old_hash, "%s: the executable is unchanged" % name)
        starts_again(s, name)

    refused("game-key", trees["game_key"], {},
            "самообновление: подпись обновления не сходится — обновление отклонено")
    refused("older-build", trees["older"], {}, None)
    refused("broken-blob", trees["good"], {"corrupt": {next_hash: -1}},
            "самообновление: ошибка: не удалось скачать dklauncher")

    # Kill at a random moment of the update: a random share of the download,
    # or up to a second after the install (the swap and the restart).
    seed = int(os.environ.get("DKL_KILL_SEED", str(random.randrange(1 << 30))))
    share = random.Random(seed).uniform(0, 1.25)
    fakes.post("/_ctl/reset", {})
    kbps = max(256, blob_size // 1024 // 6)
    fakes.post("/_ctl/update", {"tree": trees["good"], "throttle_kbps": kbps})
    s = Scene(args, tmp, fakes, xvfb, trees["good"], "kill")
    run = s.start()
    wait_for(lambda: "самообновление: доступна" in run.own_log(), "the new build to be noticed", 120)
    staging = os.path.join(s.app, ".dkupd")

    def downloaded():
        try:
            return sum(os.path.getsize(os.path.join(staging, n)) for n in os.listdir(staging))
        except OSError:
            return 0
    installed = lambda: "самообновление: установлена" in run.own_log()  # noqa: E731
    if share < 1:
        wait_for(lambda: installed() or downloaded() >= share * blob_size,
                 "%.0f %% of the download" % (share * 100), 300, 0.02)
    else:
        wait_for(installed, "the install", 300, 0.02)
        time.sleep((share - 1) * 4)
    print("kill seed %d: at %.0f %% of the download%s" % (
        seed, min(share, 1) * 100, "" if share < 1 else " + %.2f s" % ((share - 1) * 4)), flush=True)
    # The restarted launcher too, should the moment fall after the restart.
    run.kill()
    for pid in s.other_launchers(-1):
        PidProc(pid).kill()
    wait_for(lambda: not s.other_launchers(-1), "every launcher of the folder to end", 30)
    log = run.own_log()
    stage = "after the install" if "самообновление: установлена" in log else "before the install"
    h = digest(s.exe)
    check(h in (old_hash, next_hash), "killed %s: the executable is whole (%s build)" % (
        stage, "new" if h == next_hash else "old"))
    # Whatever it is, it starts, finishes the update and ends up as the new build.
    fakes.post("/_ctl/update", {"throttle_kbps": 0})
    again = s.start()
    if h == old_hash:
        wait_for(lambda: "DKLauncher %s (сборка %s) старт" % (NEXT_VERSION, args.next_build) in again.own_log(),
                 "the restart into the new build", 180)
        news = wait_for(lambda: s.other_launchers(again.proc.pid), "the restarted launcher", 60)
        again.proc.wait(60)
        again = Run(s.exe, s.env, s.log_path, pid=news[0])
    else:
        check("DKLauncher %s (сборка %s) старт" % (NEXT_VERSION, args.next_build) in again.own_log(),
              "the new build starts")
    check(digest(s.exe) == next_hash, "the launcher ends up as the new build")
    shut(again)
    return 0


def stop_scenes(art):
    for s in SCENES:
        for pid in s.other_launchers(-1):
            PidProc(pid).kill()
        if os.path.exists(s.log_path):
            shutil.copy2(s.log_path, os.path.join(art, "%s-launcher.log" % s.name))


def run(ctx):
    args, tmp, art, xvfb = ctx.args, ctx.tmp, ctx.art, ctx.xvfb
    # The game copy's channel: small, so the copy is verified at once.
    game_src = os.path.join(tmp, "game-src")
    os.makedirs(os.path.join(game_src, "Game"))
    with open(os.path.join(game_src, "Client.exe"), "wb") as f:
        f.write(b"MZ client")
    with open(os.path.join(game_src, "Game", "ui.cfg"), "w") as f:
        f.write("ui\n")
    next_src = os.path.join(tmp, "next-src")
    os.makedirs(next_src)
    shutil.copy2(args.next, os.path.join(next_src, "dklauncher"))
    meta = {"build": int(args.next_build), "version": NEXT_VERSION}
    trees = {k: os.path.join(tmp, "tree-" + k) for k in ("good", "game_key", "older")}
    for tree in trees.values():
        publish(args.publish, "game.key", GAME_CHANNEL, game_src, tree)
    publish(args.publish, "launcher.key", "launcher", next_src, trees["good"], meta)
    publish(args.publish, "game.key", "launcher", next_src, trees["game_key"], meta)
    publish(args.publish, "launcher.key", "launcher", next_src, trees["older"],
            {"build": int(OLD_BUILD) - 1, "version": "0.0.9"})
    blob_size = sum(os.path.getsize(os.path.join(d, f))
                    for d, _, fs in os.walk(os.path.join(trees["good"], "blobs")) for f in fs)

    os.makedirs(os.path.join(tmp, "fakes"))
    fakes = UpdateFakes(os.path.join(tmp, "fakes"))
    at_exit(lambda: stop_scenes(art))
    part = part_main if args.part == "main" else part_faults
    return part(args, tmp, art, fakes, xvfb, trees, blob_size)


def main():
    sys.exit(run_main("selfupdate", run, [
        ("--part", {"choices": ("main", "faults"), "required": True}),
        ("--next", {"required": True}),
        ("--next-build", {"required": True}),
        ("--publish", {"required": True}),
    ]))


if __name__ == "__main__":
    main()
