#!/usr/bin/python3
"""End-to-end test of the account screens with a real launcher, real clicks
and typing (xdotool) under a private Xvfb, against the local fake services.

A player signs in with a password, is remembered across a restart, adds a
second account that has not accepted the licence, reads the licence to its
end and accepts it, and switches back to the first account without a
password. Screenshots of every stage go to the artifacts folder.

Run: accounts_e2e.py --launcher build/dev/launcher/dklauncher [--artifacts DIR]
Exit code 0 when every check passed.
"""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import (Fakes, Launcher, check, launcher_env, region_has, run_main,  # noqa: E402
                     wait_for)

DEMO = ("demo@draskel.example", "draskel-demo")
FRESH = ("fresh@draskel.example", "fresh-pass")

GREEN = (102, 232, 122)   # "Вход выполнен" dot of the signed-in card
ACCEPT_ON = (52, 226, 236)  # enabled accept button of the licence screen


def card_shown(launcher, path):
    im, s = launcher.shot(path)
    # The green dot left of "Вход выполнен" under the sign-out button.
    return region_has(im, s, (560, 503, 650, 516), GREEN)


def accept_enabled(launcher, path):
    im, s = launcher.shot(path)
    return region_has(im, s, (625, 600, 660, 608), ACCEPT_ON, 25)


def password_sign_in(launcher, account, what):
    """Types the account's login and password into the sign-in form and
    waits until the service has let it in."""
    launcher.click(660, 356)
    launcher.type(account[0])
    launcher.click(640, 396)
    launcher.type(account[1])
    launcher.press("Return")
    wait_for(lambda: "clearance ok login=%s" % account[0] in launcher.log(), what)


def run(ctx):
    args, tmp, art, xvfb = ctx.args, ctx.tmp, ctx.art, ctx.xvfb
    ctx.keep(os.path.join(tmp, "config", "Draskel", "launcher.log"))
    os.makedirs(os.path.join(tmp, "fakes"))
    fakes = Fakes(os.path.join(tmp, "fakes"))

    app = os.path.join(tmp, "app")
    os.makedirs(app)
    exe = os.path.join(app, "dklauncher")
    shutil.copy2(args.launcher, exe)
    b = fakes.base
    with open(os.path.join(app, "Launcher.local.cfg"), "w") as f:
        f.write("[auth]\nbase=%s\n[urls]\nsite=%s/\nfeed=%s/launcher/feed\n"
                "eula=%s/launcher/eula\nprofile=%s/launcher/profile\n"
                "cabinet=%s/cabinet\nforgot=%s/password/forgot\n[update]\nbase=off\n"
                % (b, b, b, b, b, b, b))
    env = launcher_env(tmp, fakes, xvfb.display)
    data = os.path.join(env["XDG_CONFIG_HOME"], "Draskel")
    log_path = os.path.join(data, "launcher.log")
    session = os.path.join(data, "session.bin")

    # 1. Sign in with a password.
    launcher = Launcher(exe, env, log_path)
    launcher.shot(os.path.join(art, "01-login-form.png"))
    password_sign_in(launcher, DEMO, "the password sign-in")
    wait_for(lambda: os.path.exists(session), "session.bin")
    check(wait_for(lambda: card_shown(launcher, os.path.join(art, "02-signed-in.png")),
                   "the signed-in card", 15), "signed-in card after the password sign-in")
    with open(session, "rb") as f:
        blob = f.read()
    check(DEMO[0].encode() not in blob and DEMO[1].encode() not in blob,
          "session.bin holds neither login nor password in the clear")
    launcher.close()
    launcher = None

    # 2. Restart: restored from session.bin without a password.
    sessions_before = len(fakes.requests("POST", "/launcher/session"))
    launcher = Launcher(exe, env, log_path)
    wait_for(lambda: len(fakes.requests("POST", "/launcher/session")) > sessions_before,
             "the restore's session request")
    check(wait_for(lambda: card_shown(launcher, os.path.join(art, "03-restored.png")),
                   "the restored card", 15), "signed-in card restored after a restart")
    check(launcher.log_since_start().count("clearance ok") == 0,
          "the restart needed no password sign-in")

    # 3. Add a second account from the account menu; it has not accepted
    # the licence.
    launcher.click(720, 321)  # "Ещё аккаунт"
    launcher.shot(os.path.join(art, "04-account-menu.png"))
    launcher.click(700, 410)  # "Войти в другой аккаунт" under the one row
    launcher.shot(os.path.join(art, "05-add-account.png"))
    password_sign_in(launcher, FRESH, "the second sign-in")
    wait_for(lambda: fakes.requests("GET", "/launcher/eula"), "the licence text fetch")
    launcher.settle()  # the text laid out
    launcher.shot(os.path.join(art, "06-licence.png"))

    # 4. The tick is refused before the end of the text.
    launcher.click(179, 570)
    check(not accept_enabled(launcher, os.path.join(art, "07-licence-unread.png")),
          "accept stays disabled before the text was read to its end")
    launcher.wheel_down(500, 360, 200)
    launcher.click(179, 570)
    check(wait_for(lambda: accept_enabled(launcher, os.path.join(art, "08-licence-read.png")),
                   "the accept button", 10), "accept enabled after reading and ticking")
    launcher.click(723, 614)
    wait_for(lambda: "соглашение принято" in launcher.log(), "the acceptance")
    state = fakes.auth_state()
    check(state["accounts"][FRESH[0]]["eula"] == state["eula_version"],
          "the service recorded the acceptance")
    check(wait_for(lambda: card_shown(launcher, os.path.join(art, "09-accepted.png")),
                   "the card after acceptance", 15), "licence screen gone after acceptance")

    # 5. Switch back to the first account without a password.
    devices = {v: k for k, v in state["devices"].items()}
    demo_device = devices.get(DEMO[0])
    check(demo_device is not None, "the first account's device token is live")
    sessions_before = len(fakes.requests("POST", "/launcher/session"))
    launcher.click(720, 321)  # "Сменить аккаунт"
    launcher.shot(os.path.join(art, "10-switch-menu.png"))
    launcher.click(650, 342 + 44 + 20.5)  # second row: the first account
    wait_for(lambda: any(r.get("device") == demo_device
                         for r in fakes.requests("POST", "/launcher/session")[sessions_before:]),
             "the switch's session request")
    check(wait_for(lambda: card_shown(launcher, os.path.join(art, "11-switched.png")),
                   "the card after the switch", 15), "signed-in card after the switch")
    check(launcher.log().count("clearance ok") == 2, "the switch needed no password")
    launcher.close()
    launcher = None

    # 6. Nothing secret in the log.
    text = open(log_path, encoding="utf-8", errors="replace").read()
    secrets = [DEMO[1], FRESH[1]]
    state = fakes.auth_state()
    secrets += list(state["devices"].keys()) + list(state.get("tickets", {}).keys())
    for r in fakes.requests("POST", "/launcher/session") + fakes.requests("POST", "/launcher/clear"):
        for k in ("device", "password", "ticket"):
            if isinstance(r.get(k), str) and r[k]:
                secrets.append(r[k])
    leaked = [s for s in set(secrets) if s in text]
    check(not leaked, "the launcher log holds no password, ticket or device token")
    shutil.copy2(log_path, os.path.join(art, "launcher.log"))
    return 0

def main():
    sys.exit(run_main("accounts", run))


if __name__ == "__main__":
    main()
