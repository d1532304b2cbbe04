"""What the end-to-end scripts and the start-up benchmark share: checks and
waiting, a private Xvfb, the fake services, one launcher process driven with
xdotool, reading the launcher's BMP screenshots, and the teardown.

Import with the folder on sys.path (the scripts insert their own folder, the
benchmark inserts tests/e2e).
"""

import base64
import json
import os
import shutil
import ssl
import struct
import subprocess
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes", "fake_services.py")
NGINX_TREE = os.path.join(HERE, "..", "fakes", "nginx_tree.py")


class Failure(Exception):
    pass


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


class Xvfb:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        data = b""
        while not data.endswith(b"\n"):
            chunk = os.read(r, 64)
            if not chunk:
                break
            data += chunk
        os.close(r)
        if not data.strip():
            self.proc.kill()
            self.proc.wait(10)
            raise Failure("Xvfb did not start")
        self.display = ":" + data.decode().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def start_xvfb():
    """A private X server: (process, display name)."""
    x = Xvfb()
    return x.proc, x.display


class Fakes:
    def __init__(self, workdir, args=()):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", FAKES, "--workdir", workdir, "--stdin-lifeline", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(workdir, "..", "fakes.err"), "w"),
            text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            raise Failure("fake services did not start: " + line)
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


class Launcher:
    """One run of the launcher copy; input in the window's design space."""

    def __init__(self, exe, env, log_path, answer_consent=True):
        self.log_path = log_path
        self.env = env
        if answer_consent:
            self._decline_reports_if_fresh()
        with open(os.path.join(os.path.dirname(exe), "stderr.txt"), "a") as err:
            self.proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=err)
        self.win = wait_for(self._find_window, "the launcher window")
        wait_for(lambda: "масштаб окна" in self.log_since_start(), "the window to be sized")
        time.sleep(1.5)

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

    def geometry(self):
        g = dict(l.split("=", 1) for l in self._xdo("getwindowgeometry", "--shell", self.win).split())
        x, y, w, h = int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])
        return x, y, w, h, w / 1000.0

    def screen_point(self, dx, dy):
        x, y, _, _, s = self.geometry()
        return int(round(x + dx * s)), int(round(y + dy * s))

    def move(self, dx, dy):
        px, py = self.screen_point(dx, dy)
        self._xdo("mousemove", str(px), str(py))
        time.sleep(0.25)

    def click(self, dx, dy):
        self.move(dx, dy)
        self._xdo("mousedown", "1")
        time.sleep(0.12)
        self._xdo("mouseup", "1")
        time.sleep(0.4)

    def type(self, text):
        self._xdo("type", "--delay", "40", text)
        time.sleep(0.3)

    def press(self, key):
        # Held for a few frames: the UI library samples key state per frame.
        self._xdo("keydown", key)
        time.sleep(0.15)
        self._xdo("keyup", key)
        time.sleep(0.3)

    def wheel_down(self, dx, dy, steps):
        self.move(dx, dy)
        for _ in range(steps):
            self._xdo("click", "5")
            time.sleep(0.02)
        time.sleep(0.6)

    def shot(self, path):
        from PIL import ImageGrab
        x, y, w, h, s = self.geometry()
        im = ImageGrab.grab(xdisplay=self.env["DISPLAY"]).crop((x, y, x + w, y + h)).convert("RGB")
        im.save(path)
        return im, s

    def close(self):
        self.click(964, 21)  # the title bar's close button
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
