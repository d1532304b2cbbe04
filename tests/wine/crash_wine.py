#!/usr/bin/python3
"""Crash capture of the Windows launcher under wine64.

- a running launcher whose thread faults (a thread started from outside at
  an unmapped address) ends through the system's crash handling, and leaves
  crash/launcher-*.dmp (a minidump), crash/pending.txt naming it with the
  exception code, and the log line;
- the dump is a useful one: the exception record, the threads with their
  stacks, and the list of the program's own (PE) modules;
- the next start in the same data folder takes the marker (it is gone) and
  keeps the dump for a report.

The time from the fault to the marker is printed.

Needs WINEPREFIX (a prefix of the Windows stage); a private Xvfb is started
when DISPLAY is unset.

Run: crash_wine.py --launcher build/win64-test/launcher/dklauncher.exe
                   --crash-remote build/win64-test/tests/dkl_crash_remote.exe
"""

import argparse
import glob
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from harness import Failure, check, scratch, wait_for  # noqa: E402
import wine_env  # noqa: E402

ACCESS_VIOLATION = "C0000005"

# Minidump stream types.
THREAD_LIST, MODULE_LIST, EXCEPTION = 3, 4, 6


def minidump_streams(data):
    """The streams of a minidump: {type: bytes}."""
    count, directory = struct.unpack_from("<II", data, 8)
    streams = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        if kind:
            streams[kind] = data[rva:rva + size]
    return streams


def minidump_facts(data):
    """What a reader of the dump gets: the exception code and thread, the
    threads (id -> stack size) and the module names."""
    streams = minidump_streams(data)
    facts = {"threads": {}, "modules": []}
    if EXCEPTION in streams:
        tid, _, code = struct.unpack_from("<III", streams[EXCEPTION], 0)
        facts["exception"] = (tid, code)
    if THREAD_LIST in streams:
        s = streams[THREAD_LIST]
        (n,) = struct.unpack_from("<I", s, 0)
        for i in range(n):
            # MINIDUMP_THREAD: id, suspend count, priority class, priority,
            # TEB, stack (start, size, rva), context (size, rva).
            tid, stack = struct.unpack_from("<I28xI", s, 4 + 48 * i)
            facts["threads"][tid] = stack
    if MODULE_LIST in streams:
        s = streams[MODULE_LIST]
        (n,) = struct.unpack_from("<I", s, 0)
        for i in range(n):
            (name_rva,) = struct.unpack_from("<I", s, 4 + 108 * i + 20)
            (length,) = struct.unpack_from("<I", data, name_rva)
            name = data[name_rva + 4:name_rva + 4 + length].decode("utf-16-le")
            facts["modules"].append(name)
    return facts


def drive_c_path(path):
    """A path inside the prefix's drive_c as the launcher names it."""
    rel = os.path.relpath(path, os.path.join(wine_env.prefix(), "drive_c"))
    return "C:\\" + rel.replace("/", "\\")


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
    started = time.monotonic()
    rc, out = wine_env.run(crash_remote, [wine_env.win_path(exe)], display)
    check(rc == 0, "a faulting thread was started in the launcher (rc %d)%s" %
          (rc, "\n" + out if rc else ""))
    wait_for(lambda: os.path.exists(marker) or first.poll() is not None, "the marker", 600, 0.05)
    print("fault to marker: %.1f s" % (time.monotonic() - started), flush=True)
    rc = first.wait(300)
    # Every exception the filter saw, the first one's dump line included.
    for line in read(log).splitlines():
        if "исключение" in line:
            print("log:", line, flush=True)
    # The system's crash handling follows the filter: Wine's debugger, when
    # the prefix has one (the Windows stage's does), writes its backtrace and
    # ends the process (SIGKILL); without one the process ends with the
    # exception code, of which Wine gives the low byte.
    check(rc in (0x05, -signal.SIGKILL), "the launcher ended with the crash (rc %d)" % rc)
    dumps = glob.glob(os.path.join(crash, "launcher-*.dmp"))
    check(len(dumps) == 1, "one dump in crash/")
    with open(dumps[0], "rb") as f:
        data = f.read()
    check(data[:4] == b"MDMP", "the dump is a minidump")
    facts = minidump_facts(data)
    tid, code = facts.get("exception", (0, 0))
    check("%08X" % code == ACCESS_VIOLATION, "the dump holds the exception record (%08X)" % code)
    check(len(facts["threads"]) >= 2 and tid in facts["threads"],
          "the dump lists the threads, the faulting one among them (%r)" % facts["threads"])
    check(facts["threads"][tid] > 0, "the faulting thread's stack is in the dump (thread %d)" % tid)
    check(sum(1 for n in facts["threads"].values() if n) >= 2, "the other threads' stacks are in the dump")
    modules = [m.lower().replace("/", "\\").rsplit("\\", 1)[-1] for m in facts["modules"]]
    check("dklauncher.exe" in modules and "ntdll.dll" in modules and "d3d9.dll" in modules,
          "the module list holds the launcher and its system modules (%d)" % len(modules))
    check(all(m.endswith((".exe", ".dll", ".drv")) for m in modules),
          "the module list holds PE modules (%r)" % modules)
    text = read(marker)
    check(text == drive_c_path(dumps[0]) + "\n" + ACCESS_VIOLATION + "\n",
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
    try:
        with scratch("dkl-crash-wine-") as (root, display):
            run(os.path.abspath(args.launcher), os.path.abspath(args.crash_remote), root, display)
        print("all crash checks passed")
        return 0
    except Failure as e:
        print("FAILED:", e, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
