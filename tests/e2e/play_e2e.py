#!/usr/bin/python3
"""End-to-end test of one Play press: a real launcher under a private Xvfb,
the local fake services (auth, site, update) and the fake game client
published in the first server's channel.

Run 1: sign in, the copy is verified from the channel, Play. The client
starts with 6907 in its copy, its login reaches the auth service through the
launcher's login proxy with the session's ticket as password and a valid
akey, and the account's row in the account menu shows "в игре".
Run 2 (restart with "drive_login" on): Play again; the launcher types the
login and a fresh ticket into the client's window through X11, and the
client's form received exactly those.

Run: play_e2e.py --launcher L --publish P --fake-client C [--artifacts DIR]
Exit code 0 when every check passed.
"""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from accounts_e2e import DEMO, card_shown, password_sign_in  # noqa: E402
from harness import (Failure, Fakes, Launcher, at_exit, check, launcher_env,  # noqa: E402
                     region_has, run_main, wait_for)

GAME_KEY = os.path.join(HERE, "..", "fakes", "keys", "game.key")
AMBER = (240, 190, 90)  # the "в игре" badge of an account row
PLAY = (849, 602)       # the Play button
ACCOUNT_MENU = (720, 321)
FIRST_ROW = (545, 342, 868, 386)

CLIENT_CONFIG = (
    '<?xml version="1.0" encoding="utf-8"?>\r\n<Config>\r\n  <Client>\r\n'
    '    <Address          Value="0.0.0.0" />\r\n    <Port             Value="60000" />\r\n'
    '  </Client>\r\n  <Worlds>\r\n  </Worlds>\r\n</Config>\r\n')


def post(fakes, path, body):
    req = urllib.request.Request(fakes.base + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=fakes.ctx, timeout=10) as r:
        return json.loads(r.read())


def publish(publisher, fake_client, tree, src):
    shutil.copy2(fake_client, os.path.join(src, "Client.exe"))
    os.makedirs(os.path.join(src, "Game"))
    with open(os.path.join(src, "Game", "ClientConfig.xml"), "w", newline="") as f:
        f.write(CLIENT_CONFIG)
    subprocess.run([publisher, "publish", "--key", GAME_KEY, "--out", tree, "--channel", "vornik",
                    "--version", "1", src], check=True, stdout=subprocess.DEVNULL)


def write_local_cfg(app, base, drive):
    with open(os.path.join(app, "Launcher.local.cfg"), "w") as f:
        f.write("[auth]\nbase=%s\n[urls]\nsite=%s/\nfeed=%s/launcher/feed\n"
                "eula=%s/launcher/eula\nprofile=%s/launcher/profile\n"
                "cabinet=%s/cabinet\nforgot=%s/password/forgot\n"
                "[update]\nbase=%s/upd\nself=0\n"
                "[client]\ndrive_login=%d\nlogin_delay_ms=800\n"
                % (base, base, base, base, base, base, base, base, 1 if drive else 0))


def events(copy, prefix):
    try:
        with open(os.path.join(copy, "fake_client.txt"), encoding="utf-8") as f:
            return [l.rstrip("\n") for l in f if l.startswith(prefix)]
    except FileNotFoundError:
        return []


def value(line, key):
    """Value of key in "<event> k=v k=v" (a value runs to the next " k=")."""
    tag = " " + key + "="
    i = line.find(tag)
    if i < 0:
        return None
    rest = line[i + len(tag):]
    parts = rest.split(" ")
    out = [parts[0]]
    for p in parts[1:]:
        if "=" in p:
            break
        out.append(p)
    return " ".join(out)


def in_game_badge(launcher, path):
    im, s = launcher.shot(path)
    return region_has(im, s, FIRST_ROW, AMBER, 30)


def account_menu_badge(launcher, path):
    # The client's window may cover the launcher's (no window manager here).
    launcher._xdo("windowraise", launcher.win)
    launcher.click(*ACCOUNT_MENU)
    shown = in_game_badge(launcher, path)
    launcher.click(*ACCOUNT_MENU)  # closes it again
    return shown


def used_tickets(fakes):
    return [t for t, v in fakes.auth_state()["tickets"].items() if v["used"] and v["login"] == DEMO[0]]


def press_play(launcher, what):
    # Play refuses while the copy's check still runs: press until it takes.
    def pressed():
        launcher.click(*PLAY)
        return "клиент запущен pid=" in launcher.log_since_start()
    wait_for(pressed, what, 90, 1.5)


def stop_client(copy):
    with open(os.path.join(copy, "fake_client.quit"), "w") as f:
        f.write("0")
    wait_for(lambda: events(copy, "exit "), "the fake client to exit")


def wait_port_free(port, timeout=120):
    # The login proxy's port is fixed: another launcher on this machine
    # holds it while it runs. And the proxy closes a client's connection
    # first, so its side lingers in TIME_WAIT for a minute, during which a
    # listener that does not ask for address reuse cannot bind the port.
    def free():
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False
        finally:
            s.close()
    wait_for(free, "port %d to be free" % port, timeout, 1.0)


def start_launcher(exe, env, log_path, launcher_class=Launcher):
    # Another launcher on this machine may take the port between the check
    # and the start: then start again.
    for _ in range(5):
        wait_port_free(8455, 600)
        launcher = launcher_class(exe, env, log_path)
        if "authproxy: слушаю 127.0.0.1:8455" in launcher.log_since_start():
            return launcher
        launcher.kill()
    raise Failure("the login proxy's port stayed taken")


def check_login_through_proxy(fakes, copy, launcher):
    """The client's login was accepted and reached the service with the
    session's one ticket as its password, put in by the launcher's proxy.
    Returns the tickets used and the service's record of the login."""
    login = wait_for(lambda: events(copy, "login status="), "the client's login", 60)[0]
    check(value(login, "status") == "200" and "rsid=" in login, "the client's login was accepted")
    used = used_tickets(fakes)
    check(len(used) == 1, "the session's ticket was used as the password")
    seen = [r for r in fakes.get("/_ctl/log") if r["path"] == "/uid.php"]
    check(len(seen) == 1 and ("passw=" + used[0]) in seen[0]["raw_path"],
          "the login reached the service with the ticket")
    log = launcher.log_since_start()
    check("подставлен билет для %s" % DEMO[0] in log and "rsid= x1" in log,
          "the proxy put the ticket in and saw the answer")
    return used, seen[0]


def set_up_play(args, tmp, fakes, display):
    """The fake client published as the channel's version 1 and served by the
    update fake; the launcher copied into tmp/app with a local configuration
    that points at the fakes, and an environment of its own home and
    configuration folders on the given display.
    Returns the app folder, the launcher, its environment and its log."""
    tree, src = os.path.join(tmp, "tree"), os.path.join(tmp, "src")
    os.makedirs(src)
    publish(args.publish, args.fake_client, tree, src)
    post(fakes, "/_ctl/update", {"tree": tree, "prefix": "/upd"})

    app = os.path.join(tmp, "app")
    os.makedirs(app)
    exe = os.path.join(app, "dklauncher")
    shutil.copy2(args.launcher, exe)
    write_local_cfg(app, fakes.base, drive=False)
    env = launcher_env(tmp, fakes, display)
    return app, exe, env, os.path.join(env["XDG_CONFIG_HOME"], "Draskel", "launcher.log")


def sign_in_verified(launcher, art):
    """Signs in with the demo account's password and waits for the copy's
    check from the channel; the signed-in card must show."""
    password_sign_in(launcher, DEMO, "the password sign-in")
    wait_for(lambda: "канал vornik версия 1 — записано" in launcher.log(), "the copy's check", 120)
    check(wait_for(lambda: card_shown(launcher, os.path.join(art, "01-signed-in.png")),
                   "the signed-in card", 15), "signed in, copy verified from the channel")


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def stop_clients(copy):
    """Asks every fake client still running to quit and waits until they
    have, so that none writes into the scratch folder as it goes."""
    if not os.path.isdir(copy):
        return
    with open(os.path.join(copy, "fake_client.quit"), "w") as f:
        f.write("0")
    pids = [int(value(line, "pid").split()[0]) for line in events(copy, "start ")]
    wait_for(lambda: not any(running(pid) for pid in pids), "the fake clients to quit")


def run(ctx):
    args, tmp, art, xvfb = ctx.args, ctx.tmp, ctx.art, ctx.xvfb
    copy = os.path.join(tmp, "app", "vornik")
    ctx.keep(os.path.join(tmp, "config", "Draskel", "launcher.log"))
    ctx.keep(os.path.join(copy, "fake_client.txt"))
    os.makedirs(os.path.join(tmp, "fakes"))
    fakes = Fakes(os.path.join(tmp, "fakes"))
    # After the launchers are stopped, before the services are.
    at_exit(lambda: stop_clients(copy))
    app, exe, env, log_path = set_up_play(args, tmp, fakes, xvfb.display)

    # Run 1: sign in, the copy is verified, Play.
    launcher = start_launcher(exe, env, log_path)
    sign_in_verified(launcher, art)
    check(not account_menu_badge(launcher, os.path.join(art, "02-menu-before.png")),
          "no \"в игре\" badge before Play")

    press_play(launcher, "the client start")
    start = wait_for(lambda: events(copy, "start "), "the client's start record")[0]
    check(value(start, "args") == "6907", "client started with the argument 6907")
    check(value(start, "cwd") == copy, "client started in its copy folder")
    used, seen = check_login_through_proxy(fakes, copy, launcher)
    if args.app_key:
        akey = hashlib.md5((DEMO[0] + args.app_key + used[0]).encode()).hexdigest()
        check(("akey=" + akey) in seen["raw_path"], "the login carried a valid akey")
    check(wait_for(lambda: account_menu_badge(launcher, os.path.join(art, "03-menu-in-game.png")),
                   "the badge", 15), "the account's row shows \"в игре\"")
    stop_client(copy)
    launcher.close()
    launcher = None

    # Run 2: drive_login on; the client waits for its form.
    write_local_cfg(app, fakes.base, drive=True)
    os.remove(os.path.join(copy, "fake_client.txt"))
    env2 = dict(env, DKL_FAKE_CLIENT_LOGIN="form")
    launcher = start_launcher(exe, env2, log_path)
    check(wait_for(lambda: card_shown(launcher, os.path.join(art, "04-restored.png")),
                   "the restored card", 30), "signed in again after the restart")
    wait_for(lambda: launcher.log_since_start().count("канал vornik версия 1") > 0, "the second check", 120)
    press_play(launcher, "the driven client start")
    wait_for(lambda: "автологин подан в окно клиента (login=%s)" % DEMO[0] in launcher.log_since_start(),
             "the driven login", 60)
    form = wait_for(lambda: events(copy, "form "), "the client's form", 15)[0]
    login = wait_for(lambda: events(copy, "login status="), "the driven client's login", 30)[0]
    fresh = [t for t in used_tickets(fakes) if t not in used]
    check(len(fresh) == 1, "a fresh ticket was used for the driven login")
    check(value(form, "login") == DEMO[0], "the login was typed into the client's form")
    check(value(form, "passw") == fresh[0], "the ticket was typed into the client's form")
    check(value(login, "status") == "200", "the driven client's login was accepted")
    from PIL import ImageGrab
    ImageGrab.grab(xdisplay=xvfb.display).save(os.path.join(art, "05-driven-client.png"))
    stop_client(copy)
    launcher.close()
    launcher = None

    text = open(log_path, encoding="utf-8", errors="replace").read()
    tickets = list(fakes.auth_state()["tickets"].keys())
    check(not [t for t in tickets if t in text], "the launcher log holds no ticket")
    shutil.copy2(log_path, os.path.join(art, "launcher.log"))
    return 0

def main():
    sys.exit(run_main("play", run, [
        ("--publish", {"required": True}),
        ("--fake-client", {"required": True}),
        ("--app-key", {"default": "", "help": "the build's application key, to check akey"}),
    ]))


if __name__ == "__main__":
    main()
