#!/usr/bin/env python3
"""Starts and stops one fake_services.py for a whole test run.

The Windows test programs run under wine64 and cannot start Linux programs,
so ctest starts the fakes for them as a fixture:

    fake_fixture.py start DIR [fake_services.py arguments...]
        starts the fakes in their own session, waits (bounded) for their
        READY line, and writes DIR/ready.json (the READY object plus "pid")
        and DIR/ca.der. A fake left over from an earlier run is stopped first.
    fake_fixture.py stop DIR
        ends the fakes named by DIR/ready.json and waits for their exit.

The fakes' own diagnostics go to DIR/fake.log.
"""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
READY_WAIT_S = 60
EXIT_WAIT_S = 10


def wait_exit(pid, seconds):
    """True once pid is gone; waits on a pidfd, never by polling."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], seconds)[0])
    finally:
        os.close(fd)


def stop(state_dir):
    path = os.path.join(state_dir, "ready.json")
    try:
        with open(path) as f:
            pid = int(json.load(f)["pid"])
    except (OSError, ValueError, KeyError):
        return 0
    os.unlink(path)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return 0
        if wait_exit(pid, EXIT_WAIT_S):
            return 0
    sys.stderr.write("fake_fixture: process %d did not end\n" % pid)
    return 1


def start(state_dir, fake_args):
    os.makedirs(state_dir, exist_ok=True)
    stop(state_dir)
    log = open(os.path.join(state_dir, "fake.log"), "ab")
    proc = subprocess.Popen(
        ["/usr/bin/python3", "-u", os.path.join(HERE, "fake_services.py")] + fake_args,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
        start_new_session=True, close_fds=True)
    line = b""
    deadline = time.monotonic() + READY_WAIT_S
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            break
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        line += chunk
    if not line.startswith(b"READY "):
        proc.kill()
        proc.wait()
        sys.stderr.write("fake_fixture: the fakes did not get ready: %r (see %s)\n"
                         % (line, log.name))
        return 1
    ready = json.loads(line[len("READY "):])
    ready["pid"] = proc.pid
    shutil.copyfile(ready["ca_der"], os.path.join(state_dir, "ca.der"))
    tmp = os.path.join(state_dir, "ready.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ready, f)
    os.replace(tmp, os.path.join(state_dir, "ready.json"))
    # The fakes write nothing more on stdout; the pipe may close with us.
    print("fakes ready on port %d (pid %d)" % (ready["port"], proc.pid))
    return 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "start":
        return start(sys.argv[2], sys.argv[3:])
    if len(sys.argv) == 3 and sys.argv[1] == "stop":
        return stop(sys.argv[2])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
