"""What the end-to-end scripts and the start-up benchmark share: checks and
waiting, a private Xvfb, the fake services, one launcher process driven with
xdotool, reading the launcher's BMP screenshots, the teardown and a script's
main().

Import with the folder on sys.path (the scripts insert their own folder, the
benchmark inserts tests/e2e).
"""

import argparse
import base64
import contextlib
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes", "fake_services.py")
NGINX_TREE = os.path.join(HERE, "..", "fakes", "nginx_tree.py")


class Failure(Exception):
    pass


# What this script started and has to stop at its end (see run_main), in
# the order it was started.
_started = []


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok:", what, flush=True)


def wait_for(pred, what, timeout=30.0, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise Failure("timed out waiting for " + what)


def x_server_answers(display):
    """True when the X server of `display` (":N") accepts a connection the
    way the launcher makes it: the local socket, no authorisation."""
    number = display.lstrip(":").split(".")[0]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.connect("/tmp/.X11-unix/X" + number)
        # Connection setup: little-endian, protocol 11.0, no authorisation.
        s.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
        reply = s.recv(8)
        return len(reply) >= 1 and reply[0] == 1  # 1: Success
    except OSError:
        return False
    finally:
        s.close()


class Xvfb:
    """A private X server. Its display number comes from the server itself
    (-displayfd), and it is handed out only once a real connection to it
    succeeds; a server that does not answer is replaced by a new one."""

    ATTEMPTS = 3

    def __init__(self):
        errors = []
        for _ in range(self.ATTEMPTS):
            why = self._start()
            if not why:
                _started.append(self)
                return
            errors.append(why)
        raise Failure("Xvfb did not start: " + "; ".join(errors))

    def _start(self):
        r, w = os.pipe()
        err = tempfile.TemporaryFile()
        # -noreset: xdotool and the launchers come and go; a server that
        # resets whenever its last client leaves is busy rebuilding its
        # screen just when the next one connects.
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=err)
        os.close(w)
        data = b""
        end = time.monotonic() + 60
        try:
            while not data.endswith(b"\n") and time.monotonic() < end:
                ready, _, _ = select.select([r], [], [], max(0.0, end - time.monotonic()))
                if not ready:
                    break
                chunk = os.read(r, 64)
                if not chunk:
                    break
                data += chunk
        finally:
            os.close(r)
        number = data.decode(errors="replace").strip()
        if number.isdigit():
            self.display = ":" + number
            try:
                wait_for(lambda: self.proc.poll() is not None or x_server_answers(self.display),
                         "Xvfb %s to answer" % self.display, 30)
            except Failure:
                pass
            if self.proc.poll() is None and x_server_answers(self.display):
                err.close()
                return None
            why = "%s did not answer" % self.display
        else:
            why = "no display number (%r)" % number
        self.stop()
        err.seek(0)
        tail = err.read().decode(errors="replace").strip().splitlines()[-3:]
        err.close()
        return why + (": " + " / ".join(tail) if tail else "")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


def start_xvfb():
    """A private X server: (process, display name)."""
    x = Xvfb()
    return x.proc, x.display


@contextlib.contextmanager
def scratch(prefix):
    """A fresh temporary folder and a display: this process's own, or a
    private X server when it has none. Both go away after the block."""
    root = tempfile.mkdtemp(prefix=prefix)
    xvfb = None
    try:
        display = os.environ.get("DISPLAY")
        if not display:
            xvfb, display = start_xvfb()
        yield root, display
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait(10)
        shutil.rmtree(root, ignore_errors=True)


class Fakes:
    def __init__(self, workdir, args=()):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", FAKES, "--workdir", workdir, "--stdin-lifeline", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(workdir, "..", "fakes.err"), "w"),
            text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            raise Failure("fake services did not start: " + line)
        _started.append(self)
        info = json.loads(line[6:])
        self.base = info["base"]
        self.ca = info["ca"]
        self.workdir = info["workdir"]
        self.ctx = ssl.create_default_context(cafile=self.ca)

    def get(self, path):
        with urllib.request.urlopen(self.base + path, context=self.ctx, timeout=10) as r:
            return json.loads(r.read())

    def post(self, path, obj):
        req = urllib.request.Request(self.base + path, data=json.dumps(obj).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.ctx, timeout=10) as r:
            return json.loads(r.read())

    def auth_state(self):
        return self.get("/_ctl/auth/state")

    def requests(self, method, path):
        out = []
        for e in self.get("/_ctl/log"):
            if e["method"] == method and e["path"] == path:
                body = base64.b64decode(e.get("body_b64") or "")
                try:
                    out.append(json.loads(body))
                except ValueError:
                    out.append({})
        return out

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait(10)


class Nginx:
    """A published update tree served by nginx (tests/fakes/nginx_tree.py)
    with the fakes' server certificate, so that the fakes' CA file trusts
    both servers. limit_rate: nginx's per-request rate ("160k")."""

    def __init__(self, tree, fakes, limit_rate=""):
        args = ["/usr/bin/python3", NGINX_TREE, "--tree", tree, "--stdin-lifeline",
                "--cert", os.path.join(fakes.workdir, "chain.pem"),
                "--key", os.path.join(fakes.workdir, "server.key"), "--ca", fakes.ca]
        if limit_rate:
            args += ["--limit-rate", limit_rate]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            self.proc.kill()
            self.proc.wait(10)
            raise Failure("nginx did not start: " + line)
        _started.append(self)
        info = json.loads(line[6:])
        self.base = info["base"]
        self.root = info["root"]
        self.access_log = info["access_log"]
        self.ctx = fakes.ctx
        self.polls = 0

    def started(self):
        """Requests nginx has begun to serve (its own status queries left out)."""
        with urllib.request.urlopen(self.root + "/_status", context=self.ctx, timeout=10) as r:
            text = r.read().decode()
        self.polls += 1
        # "server accepts handled requests" / " 3 3 7 "
        return int(text.splitlines()[2].split()[2]) - self.polls

    def finished(self, prefix="/"):
        """(path, Range header or None, status) of every finished request
        whose path starts with prefix, in the order they ended."""
        out = []
        try:
            with open(self.access_log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) < 5 or not parts[1].startswith(prefix):
                        continue
                    rng = parts[2].strip('"')
                    out.append((parts[1], None if rng == "-" else rng, int(parts[3])))
        except FileNotFoundError:
            pass
        return out

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait(10)


class Frames:
    """The frames a launcher started with DKL_FRAME_PROBE=path put on
    screen: one line each, with when the frame began taking window input
    and when it was shown (values of `clock`, by default time.monotonic_ns(),
    the steady clock the launcher reads).

    When xdotool returns, the server has taken its input and queued the
    events for the launcher, so a frame that begins afterwards handles
    them: tests wait for that frame instead of for a guessed time."""

    def __init__(self, path, alive, clock=time.monotonic_ns):
        self.path = path
        self.alive = alive
        self.clock = clock
        self._at = 0
        self._frames = []

    def _read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self._at)
                data = f.read()
        except FileNotFoundError:
            return
        done = data.rfind(b"\n") + 1  # a line being written is read next time
        self._at += done
        for line in data[:done].decode(errors="replace").splitlines():
            parts = line.split()
            if len(parts) == 4 and parts[0] == "frame":
                self._frames.append((int(parts[2]), int(parts[3])))

    def _shown_after(self, since):
        """When the first frame that began taking input at `since` or later
        was on screen; None while there is none, -1 once the launcher ended."""
        if not self.alive():
            return -1
        self._read()
        found = None
        for taken, shown in reversed(self._frames):
            if taken < since:
                break
            found = shown
        return found

    def frame_after(self, since, timeout=60):
        """Waits for a frame that took the window's input at `since` or
        later to reach the screen; returns when it did, or None when the
        launcher has ended (nothing left to wait for)."""
        shown = wait_for(lambda: self._shown_after(since), "a frame of the launcher", timeout, 0.01)
        return None if shown == -1 else shown

    def settle(self, since=None, timeout=60):
        """Waits until the window shows the effect of everything sent to it
        before `since` (now by default): a frame that handled it, then one
        begun after that one was on screen, which draws what it changed."""
        first = self.frame_after(self.clock() if since is None else since, timeout)
        if first is not None:
            self.frame_after(first, timeout)


def launcher_env(root, fakes, display):
    """Makes the launcher's own home and configuration folders in root and
    returns the environment to start it in: on the display, trusting the
    fakes' certificate authority."""
    home, cfg = os.path.join(root, "home"), os.path.join(root, "config")
    os.makedirs(home)
    os.makedirs(cfg)
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_CONFIG_HOME": cfg,
        "DISPLAY": display,
        "SSL_CERT_FILE": fakes.ca,
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
    }


class Launcher:
    """One run of the launcher copy; input in the window's design space.
    Every input waits for the frames that show its effect (see Frames)."""

    PROBE_NAME = "dklauncher-frames.txt"

    def __init__(self, exe, env, log_path, answer_consent=True):
        self.log_path = log_path
        self.env = env
        self._use_probe(exe)
        if answer_consent:
            self._decline_reports_if_fresh()
        with open(os.path.join(os.path.dirname(exe), "stderr.txt"), "a") as err:
            self.proc = subprocess.Popen(self.command(exe), env=env, stdout=subprocess.DEVNULL,
                                         stderr=err)
        _started.append(self)
        self.win = wait_for(self._find_window, "the launcher window")
        self.wait_sized()

    def command(self, exe):
        """The program and arguments that run the copy."""
        return [exe]

    def _use_probe(self, exe):
        """Every launcher of one env (a restart, one that replaced itself)
        appends to the same frames file, beside the copy's folder; the env
        is changed in place for that."""
        if not self.env.get("DKL_FRAME_PROBE"):
            here = os.path.dirname(os.path.dirname(os.path.abspath(exe)))
            self.env["DKL_FRAME_PROBE"] = os.path.join(here, self.PROBE_NAME)
        self.frames = Frames(self.env["DKL_FRAME_PROBE"], lambda: self.proc.poll() is None)

    def wait_sized(self, timeout=60):
        """Waits until the window has the size the launcher logged for it
        and shows a frame drawn at that size."""
        line = wait_for(lambda: re.search(r"масштаб окна [0-9.]+ \((\d+)x(\d+)\)",
                                          self.log_since_start()), "the window to be sized", timeout)
        size = int(line.group(1)), int(line.group(2))
        wait_for(lambda: self.geometry()[2:4] == size, "the window to take %dx%d" % size, timeout)
        self.settle()

    def _decline_reports_if_fresh(self):
        # A first start asks for the reports consent over the main page; tests
        # about other things start as a player who has already answered "no".
        data = os.path.join(self.env["XDG_CONFIG_HOME"], "Draskel")
        prefs = os.path.join(data, "settings.ini")
        if not os.path.exists(prefs):
            os.makedirs(data, exist_ok=True)
            with open(prefs, "w") as f:
                f.write("reports=2\n")

    def _xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              check=False).stdout

    def _find_window(self):
        ids = self._xdo("search", "--pid", str(self.proc.pid), "--name", "Draskel").split()
        return ids[0] if ids else None

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_since_start(self):
        text = self.log()
        i = text.rfind("старт")
        return text[i:] if i >= 0 else ""

    def frame_after(self, since, timeout=60):
        return self.frames.frame_after(since, timeout)

    def settle(self, since=None, timeout=60):
        self.frames.settle(since, timeout)

    def geometry(self):
        # xdotool now and then answers nothing for a window that is there
        # (seen on a display other programs share): ask again.
        def read():
            out = self._xdo("getwindowgeometry", "--shell", self.win).split()
            g = dict(l.split("=", 1) for l in out if "=" in l)
            if not all(k in g for k in ("X", "Y", "WIDTH", "HEIGHT")):
                return None
            return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])
        x, y, w, h = wait_for(read, "the window's geometry", 30, 0.05)
        return x, y, w, h, w / 1000.0

    def screen_point(self, dx, dy):
        x, y, _, _, s = self.geometry()
        return int(round(x + dx * s)), int(round(y + dy * s))

    def _point(self, dx, dy):
        px, py = self.screen_point(dx, dy)
        self._xdo("mousemove", str(px), str(py))

    def move(self, dx, dy):
        self._point(dx, dy)
        self.settle()

    def _hold(self, down, up):
        # Released only once a frame has seen the press: the UI reads the
        # button and key state once per frame.
        self._xdo(*down)
        self.frame_after(self.frames.clock())
        self._xdo(*up)

    def click(self, dx, dy):
        # The press comes once a frame has seen the pointer over the spot.
        self._point(dx, dy)
        self.frame_after(self.frames.clock())
        self._hold(("mousedown", "1"), ("mouseup", "1"))
        self.settle()

    def type(self, text):
        # The delay is xdotool's own pacing between keys, not a wait: a
        # character missing from the keymap is typed by remapping a spare
        # key, and the launcher must have read one key before the next remap.
        self._xdo("type", "--delay", "40", text)
        self.settle()

    def press(self, key):
        self._hold(("keydown", key), ("keyup", key))
        self.settle()

    def wheel_down(self, dx, dy, steps):
        self.move(dx, dy)
        for _ in range(steps):
            # One step a frame, as a turning wheel gives them.
            self._xdo("click", "5")
            self.frame_after(self.frames.clock())
        self.settle()

    def shot(self, path):
        from PIL import ImageGrab
        x, y, w, h, s = self.geometry()
        im = ImageGrab.grab(xdisplay=self.env["DISPLAY"]).crop((x, y, x + w, y + h)).convert("RGB")
        im.save(path)
        return im, s

    def close(self):
        # The close button ends the process: no frame to wait for after it.
        self._point(964, 21)  # the title bar's close button
        self.frame_after(self.frames.clock())
        self._hold(("mousedown", "1"), ("mouseup", "1"))
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise Failure("the launcher did not close from its close button")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    stop = kill


def near(c, want, tol=40):
    return all(abs(a - b) <= tol for a, b in zip(c, want))


def region_has(im, s, box, colour, tol=40):
    l, t, r, b = [int(round(v * s)) for v in box]
    for yy in range(t, b):
        for xx in range(l, r):
            if near(im.getpixel((xx, yy)), colour, tol):
                return True
    return False


class Bmp:
    """The launcher's screenshot: 14-byte file header, 40-byte info header,
    24-bit rows from the bottom up, each padded to 4 bytes."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"BM":
            raise Failure("%s: not a BMP file" % path)
        size, _, off = struct.unpack_from("<IIi", d, 2)
        (hsize, w, h, planes, bpp, comp) = struct.unpack_from("<IiiHHI", d, 14)
        self.w, self.h, self.bpp = w, h, bpp
        self.row = (w * 3 + 3) & ~3
        ok = (off == 54 and hsize == 40 and planes == 1 and bpp == 24 and comp == 0 and h > 0
              and size == len(d) == 54 + self.row * h)
        if not ok:
            raise Failure("%s: unexpected BMP layout (off %d, header %d, %d bpp, height %d, "
                          "size %d of %d)" % (path, off, hsize, bpp, h, size, len(d)))

    def pixel(self, x, y):
        """(r, g, b) at x, y counted from the top-left corner."""
        at = 54 + (self.h - 1 - y) * self.row + x * 3
        b, g, r = self.data[at:at + 3]
        return r, g, b

    def mean(self, box):
        l, t, r, b = box
        n = 0
        acc = [0, 0, 0]
        for y in range(t, b):
            for x in range(l, r):
                p = self.pixel(x, y)
                for i in range(3):
                    acc[i] += p[i]
                n += 1
        return tuple(a / n for a in acc)


def teardown(launcher=None, fakes=None, xvfb=None, tmp=None, nginx=None):
    """Stops what a run started, the launcher first and the X server last,
    then removes the scratch folder."""
    if launcher:
        launcher.kill()
    if nginx:
        nginx.stop()
    if fakes:
        fakes.stop()
    if xvfb:
        xvfb.stop()
    if tmp:
        shutil.rmtree(tmp, ignore_errors=True)


def at_exit(action):
    """Runs action() when the script ends, before what was started earlier
    is stopped and after what is started later."""
    _started.append(action)


def _stop_started():
    while _started:
        thing = _started.pop()
        try:
            thing() if callable(thing) else thing.stop()
        except Exception as e:  # the rest must still be stopped
            print("teardown:", e, flush=True)


class Session:
    """What run_main hands a script: its arguments, a scratch folder, a
    folder for pictures and the X display."""

    def __init__(self, args, tmp, art, xvfb):
        self.args = args
        self.tmp = tmp
        self.art = art
        self.xvfb = xvfb
        self.display = xvfb.display if xvfb else os.environ["DISPLAY"]
        self.own_display = xvfb is not None
        self._keep = []

    def keep(self, path, name=None):
        """Copies path (when it exists) into the pictures folder at the end."""
        self._keep.append((path, name or os.path.basename(path)))

    def _save(self):
        for path, name in self._keep:
            try:
                if os.path.isfile(path):
                    shutil.copy2(path, os.path.join(self.art, name))
            except OSError as e:
                print("keeping %s: %s" % (path, e), flush=True)


def run_main(name, body, options=(), own_display=True, shots_in_tmp=False):
    """The main() of an end-to-end script. Parses --launcher, --artifacts
    and options ((flags, argparse keywords) pairs); makes a scratch folder
    and a pictures folder (--artifacts, else a folder that is kept, or with
    shots_in_tmp one in the scratch folder); starts a private Xvfb (with
    own_display False only when DISPLAY is unset, and then exported); runs
    body(session). A Failure prints FAIL, photographs the last launcher
    still running and makes the exit status 1; otherwise body's return
    value is the exit status (None: 0). Whatever the run started is then
    stopped, the last started first, and the scratch folder removed."""
    p = argparse.ArgumentParser()
    p.add_argument("--launcher", required=True)
    p.add_argument("--artifacts")
    for flags, kw in options:
        p.add_argument(*((flags,) if isinstance(flags, str) else flags), **kw)
    args = p.parse_args()
    if hasattr(args, "launcher"):
        args.launcher = os.path.abspath(args.launcher)
    # A test killed for its time limit still stops its servers.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tmp = tempfile.mkdtemp(prefix="dkl-%s-e2e-" % name)
    if args.artifacts:
        art = os.path.abspath(args.artifacts)
    elif shots_in_tmp:
        art = os.path.join(tmp, "shots")
    else:
        art = tempfile.mkdtemp(prefix="dkl-%s-shots-" % name)
    os.makedirs(art, exist_ok=True)
    session = None
    status = 1
    try:
        xvfb = None
        if own_display or not os.environ.get("DISPLAY"):
            xvfb = Xvfb()
            if not own_display:
                os.environ["DISPLAY"] = xvfb.display
        session = Session(args, tmp, art, xvfb)
        status = body(session) or 0
    except (Failure, subprocess.CalledProcessError) as e:
        print("FAIL:", e, flush=True)
        live = [t for t in _started if isinstance(t, Launcher) and t.proc.poll() is None]
        if live:
            try:
                live[-1].shot(os.path.join(art, "failure.png"))
            except Exception:
                pass
        status = 1
    finally:
        _stop_started()
        if session:
            session._save()
        shutil.rmtree(tmp, ignore_errors=True)
        print("artifacts:", art, flush=True)
    return status
