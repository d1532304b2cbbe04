#!/usr/bin/python3
"""End-to-end test of the browser sign-in with a real browser.

The launcher opens the site's sign-in page with xdg-open, as it would on any
desktop; here xdg-open is a stand-in on PATH that starts headless Chromium
with a throwaway profile. Chromium loads the fake site over HTTPS (it trusts
the fakes' per-run CA by that CA's SPKI hash; the fakes send the full chain),
the fake site redirects it to the launcher's loopback receiver, and the
player is signed in. Then: the receiver is gone after the callback (a second
one finds no port), and a sign-in cancelled from the form ignores the
browser's late callback. Every browser is killed at the end.

Run: websignin_e2e.py --launcher build/dev/launcher/dklauncher [--artifacts DIR]
Exit code 0 when every check passed.
"""

import base64
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import (Fakes, Launcher, at_exit, check, launcher_env, region_has,  # noqa: E402
                     run_main, wait_for)

LOGIN = "demo@draskel.example"
GREEN = (102, 232, 122)     # "Вход выполнен" dot of the signed-in card
LINK = (96, 214, 226)       # "Войти через сайт — без пароля"
SECONDARY = (128, 160, 170)  # "Отменить вход через сайт"
LINK_BAND = (560, 502, 735, 524)  # the link's line, with or without a message above

OPENER = """#!/bin/sh
# Test stand-in for the desktop's opener: headless Chromium with a throwaway
# profile, in a process group of its own so that the test can end it.
dir='%(dir)s'
echo $$ >>"$dir/pids"
exec setsid chromium --headless=new --no-sandbox --disable-gpu --no-first-run \\
  --user-data-dir="$dir/profile-$$" --ignore-certificate-errors-spki-list='%(spki)s' \\
  --dump-dom "$1" >"$dir/page-$$.html" 2>"$dir/chromium-$$.log"
"""


def spki_hash(ca_pem):
    """Base64 SHA-256 of the certificate's SubjectPublicKeyInfo."""
    pub = subprocess.run(["openssl", "x509", "-in", ca_pem, "-pubkey", "-noout"],
                         check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub,
                         check=True, capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


class Browsers:
    """The browsers the stand-in opener started."""

    def __init__(self, root):
        self.dir = os.path.join(root, "browser")
        os.makedirs(self.dir)

    def pids(self):
        try:
            with open(os.path.join(self.dir, "pids")) as f:
                return [int(x) for x in f.read().split()]
        except FileNotFoundError:
            return []

    def page(self, pid):
        try:
            with open(os.path.join(self.dir, "page-%d.html" % pid), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def alive(self, pid):
        try:
            os.killpg(pid, 0)
            return True
        except ProcessLookupError:
            return False

    def kill_all(self):
        for pid in self.pids():
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def card_shown(launcher, path):
    im, s = launcher.shot(path)
    return region_has(im, s, (560, 503, 650, 516), GREEN)


def run(ctx):
    args, tmp, art, xvfb = ctx.args, ctx.tmp, ctx.art, ctx.xvfb
    ctx.keep(os.path.join(tmp, "config", "Draskel", "launcher.log"))
    os.makedirs(os.path.join(tmp, "fakes"))
    fakes = Fakes(os.path.join(tmp, "fakes"), ["--full-chain"])
    browsers = Browsers(tmp)

    def stop_browsers():
        for name in os.listdir(browsers.dir):
            if name.endswith(".log") or name.endswith(".html"):
                shutil.copy2(os.path.join(browsers.dir, name), os.path.join(art, name))
        browsers.kill_all()
    at_exit(stop_browsers)
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    opener = os.path.join(bindir, "xdg-open")
    with open(opener, "w") as f:
        f.write(OPENER % {"dir": browsers.dir, "spki": spki_hash(fakes.ca)})
    os.chmod(opener, 0o755)

    app = os.path.join(tmp, "app")
    os.makedirs(app)
    exe = os.path.join(app, "dklauncher")
    shutil.copy2(args.launcher, exe)
    b = fakes.base
    with open(os.path.join(app, "Launcher.local.cfg"), "w") as f:
        f.write("[auth]\nbase=%s\nwebauth=%s/launcher/webauth\n[urls]\nsite=%s/\n"
                "feed=%s/launcher/feed\neula=%s/launcher/eula\nprofile=%s/launcher/profile\n"
                "[update]\nbase=off\n" % (b, b, b, b, b, b))
    env = launcher_env(tmp, fakes, xvfb.display)
    env["PATH"] = bindir + ":" + env["PATH"]
    log_path = os.path.join(env["XDG_CONFIG_HOME"], "Draskel", "launcher.log")

    launcher = Launcher(exe, env, log_path)
    im, s = launcher.shot(os.path.join(art, "01-login-form.png"))
    check(region_has(im, s, LINK_BAND, LINK), "the form offers the browser sign-in link")

    # 1. The browser reaches the site; the page is held there so the
    # launcher can be seen waiting.
    fakes.post("/_ctl/webauth", {"hold": True})
    launcher.click(647, 509)
    wait_for(lambda: fakes.get("/_ctl/webauth/state")["visits"] >= 1,
             "the browser on the site's sign-in page", 90)
    m = wait_for(lambda: re.search(r"webauth: открываю браузер, приёмник 127\.0\.0\.1:(\d+)",
                                   launcher.log()), "the receiver's port in the log")
    port = int(m.group(1))
    im, s = launcher.shot(os.path.join(art, "02-waiting-browser.png"))
    check(region_has(im, s, LINK_BAND, SECONDARY, 12) and not region_has(im, s, LINK_BAND, LINK, 12),
          "while the browser is out, the form offers only the cancel link")

    # 2. The site lets the browser go on; its redirect signs the player in.
    fakes.post("/_ctl/webauth", {"hold": False})
    wait_for(lambda: "webauth: билет получен для %s (device=yes)" % LOGIN in launcher.log(),
             "the callback", 60)
    check(wait_for(lambda: card_shown(launcher, os.path.join(art, "03-signed-in.png")),
                   "the signed-in card", 15), "signed in through the browser")
    pid = browsers.pids()[0]
    page = wait_for(lambda: browsers.page(pid) if "Вход выполнен" in browsers.page(pid) else None,
                    "the browser's page", 60)
    check("Эту вкладку можно закрыть" in page, "the browser shows the success page")
    state = fakes.auth_state()
    check(LOGIN in state["devices"].values(), "the site's device token is live on the service")
    check(fakes.get("/_ctl/webauth/state")["refused"] == [], "the site accepted the signed challenge")

    # 3. One-shot: nothing listens on the receiver's port any more.
    refused = False
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        refused = True
    check(refused, "a second callback finds the receiver closed")

    # 4. Sign out, start again and cancel while the browser is held; its
    # late callback must not sign anybody in.
    launcher.click(647, 473)  # "ВЫЙТИ ИЗ АККАУНТА"
    wait_for(lambda: not card_shown(launcher, os.path.join(art, "04-signed-out.png")),
             "the login form after sign-out", 15)
    fakes.post("/_ctl/webauth", {"hold": True})
    launcher.click(647, 509)
    wait_for(lambda: fakes.get("/_ctl/webauth/state")["visits"] >= 2, "the second browser", 90)
    launcher.click(647, 509)  # "Отменить вход через сайт"
    wait_for(lambda: "webauth: вход через сайт отменён" in launcher.log(), "the cancel", 15)
    launcher.shot(os.path.join(art, "05-cancelled.png"))
    fakes.post("/_ctl/webauth", {"hold": False})
    wait_for(lambda: fakes.get("/_ctl/webauth/state")["redirects"] >= 2, "the late redirect", 30)
    second = browsers.pids()[1]
    wait_for(lambda: not browsers.alive(second), "the second browser to give up", 90)
    check("Вход выполнен" not in browsers.page(second), "the late callback reached no receiver")
    check(launcher.log().count("webauth: билет получен") == 1, "the cancelled sign-in stays cancelled")
    check(not card_shown(launcher, os.path.join(art, "06-after-cancel.png")), "nobody signed in")
    launcher.close()
    launcher = None

    # 5. Nothing secret in the log: tokens, tickets, the sign-in states.
    text = open(log_path, encoding="utf-8", errors="replace").read()
    state = fakes.auth_state()
    secrets = list(state["devices"].keys()) + list(state["tickets"].keys())
    for e in fakes.get("/_ctl/log"):
        if e["path"] == "/launcher/webauth":
            secrets += re.findall(r"[?&]state=([0-9a-f]+)", e["raw_path"])
    check(len(secrets) >= 4 and not [x for x in secrets if x in text],
          "the launcher log holds no device token, ticket or state")
    shutil.copy2(log_path, os.path.join(art, "launcher.log"))
    return 0

def main():
    sys.exit(run_main("websignin", run))


if __name__ == "__main__":
    main()
