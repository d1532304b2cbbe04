#!/usr/bin/python3
"""End-to-end test of error reports with the real dklauncher under a private
Xvfb, against the local fake services (the report service checks every
upload: multipart layout, an archive that unzips with report.json, and no
planted secret).

- A launcher killed by SIGSEGV; the next start shows the consent window;
  accepting sends the crash at once: the fake receives one valid report
  and the launcher logs its code. Another crash within 24 hours sends
  nothing on the next start (the rate limit survives restarts).
- In a second data folder: crash, consent window, decline: nothing is sent,
  and after a restart the window does not come back.
- The command-line mode: "--report-zip=" writes an archive that unzip -t
  accepts; "--report-send" prints the code and exits 0, and exits 1 with
  the reason when the service refuses.
- The report window from the settings page, walked with real clicks: form,
  sending, failed, retry, sent with the code, done.

Run: report_e2e.py --launcher build/dev/launcher/dklauncher [--artifacts DIR]
"""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import (Failure, Fakes, Launcher, check, region_has, run_main,  # noqa: E402
                     wait_for)

SECRET = "planted.login@mail.example"
CYAN = (52, 226, 236)      # primary buttons, the code
RED = (240, 110, 110)      # "Отчёт не отправился"
GREEN = (102, 232, 122)    # the tick of the sent page
DIM = (96, 124, 134)       # the comment's placeholder


def control(fakes, body):
    req = urllib.request.Request(fakes.base + "/_ctl/report", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, context=fakes.ctx, timeout=10) as r:
        return json.loads(r.read())


def state(fakes, with_update_checks=True):
    """The reports received. Every run of the launcher also checks the
    selected copy once; no update channel serves it here, so for a player
    who agreed the launcher reports that failure too ("update_failed_<id>",
    at most once a day), at a time of its own. Checks about other reports
    leave those out."""
    st = fakes.get("/_ctl/report/state")
    if st["rejected"]:
        raise Failure("the report service refused an upload: %s" % st["rejected"])
    return [r for r in st["accepted"]
            if with_update_checks or not (r["kind"] == "auto" and
                                          (r["error_code"] or "").startswith("update_failed_"))]


def reports(fakes):
    return state(fakes, with_update_checks=False)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


class Install:
    """One launcher copy with its own data folder."""

    def __init__(self, launcher, root, name, fakes, display):
        self.root = os.path.join(root, name)
        self.app = os.path.join(self.root, "app")
        os.makedirs(self.app)
        self.exe = os.path.join(self.app, "dklauncher")
        shutil.copy2(launcher, self.exe)
        b = fakes.base
        with open(os.path.join(self.app, "Launcher.local.cfg"), "w") as f:
            f.write("[auth]\nbase=%s\n[urls]\nsite=%s/\nfeed=%s/launcher/feed\n"
                    "eula=%s/launcher/eula\nprofile=%s/launcher/profile\n"
                    "report=%s/launcher/report\n[update]\nbase=off\n" % (b, b, b, b, b, b))
        home, cfg = os.path.join(self.root, "home"), os.path.join(self.root, "config")
        os.makedirs(home)
        os.makedirs(cfg)
        self.data = os.path.join(cfg, "Draskel")
        os.makedirs(self.data)
        # A login the report must never carry.
        with open(os.path.join(self.data, "settings.ini"), "w") as f:
            f.write("last_login=%s\n" % SECRET)
        self.log_path = os.path.join(self.data, "launcher.log")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
            "XDG_CONFIG_HOME": cfg, "DISPLAY": display, "SSL_CERT_FILE": fakes.ca,
            "GALLIUM_DRIVER": "softpipe",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
        }
        if "UBSAN_OPTIONS" in os.environ:
            self.env["UBSAN_OPTIONS"] = os.environ["UBSAN_OPTIONS"]

    def settings(self):
        return read(os.path.join(self.data, "settings.ini"))

    def start(self):
        return Launcher(self.exe, self.env, self.log_path, answer_consent=False)

    def crash(self):
        """Starts the launcher and kills it by SIGSEGV: a dump and its marker stay."""
        before = len(glob.glob(os.path.join(self.data, "crash", "launcher-*.dmp")))
        la = self.start()
        la.proc.send_signal(signal.SIGSEGV)
        rc = la.proc.wait(60)
        check(rc == -signal.SIGSEGV, "the launcher died by SIGSEGV")
        check(os.path.exists(os.path.join(self.data, "crash", "pending.txt")),
              "a pending crash dump is left")
        # Dumps are named by the second: the next crash must get its own.
        wait_for(lambda: len(glob.glob(os.path.join(self.data, "crash", "launcher-*.dmp"))) > before,
                 "the dump", 10)

    def cli(self, *args):
        p = subprocess.run([self.exe, *args], env=self.env, capture_output=True, text=True,
                           timeout=180)
        return p.returncode, p.stdout, p.stderr


def click_until(la, x, y, pred, what, tries=4, wait=20):
    """Clicks until pred holds, waiting long enough for a slow frame to show
    the click's effect before clicking again."""
    for _ in range(tries):
        la.click(x, y)
        try:
            return wait_for(pred, what, wait)
        except Failure:
            pass
    raise Failure("no effect of the click: " + what)


def consent_shown(la, path):
    im, s = la.shot(path)
    # The accept button of the consent window, and its check-mark icon.
    return (region_has(im, s, (520, 452, 560, 468), CYAN, 30)
            and region_has(im, s, (272, 176, 290, 192), CYAN, 60))


def test_accept(inst, fakes, art):
    inst.crash()
    la = inst.start()
    try:
        check(wait_for(lambda: consent_shown(la, os.path.join(art, "report-01-consent.png")),
                       "the consent window", 20), "consent window after the crash")
        check(state(fakes) == [], "nothing sent before the player decided")
        click_until(la, 620, 460, lambda: "reports=1" in inst.settings(), "accept")  # "Отправлять отчёты"
        got = wait_for(lambda: reports(fakes), "the crash report", 120)
        check(len(got) == 1, "one report received")
        r = got[0]
        check(r["kind"] == "crash" and r["error_code"] == "launcher_crash",
              "a launcher-crash report (%s, %s)" % (r["kind"], r["error_code"]))
        check("report.json" in r["files"] and
              any(f.startswith("dumps/launcher-") for f in r["files"]),
              "the archive holds report.json and the launcher's dump")
        wait_for(lambda: "отчёт отправлен: %s (crash," % r["code"] in la.log(), "the code in the log")
        print("ok: the launcher logged the report code", r["code"], flush=True)
        s = inst.settings()
        check("reports=1" in s and "reports_consent_ver=3" in s,
              "consent and its version stored")
        check(not consent_shown(la, os.path.join(art, "report-02-after-accept.png")),
              "the consent window is gone")
        la.close()
    finally:
        la.kill()

    # Another crash within 24 hours: the next start sends nothing.
    inst.crash()
    la = inst.start()
    try:
        wait_for(lambda: "масштаб окна" in la.log_since_start(), "the restart")
        la.shot(os.path.join(art, "report-03-second-crash.png"))
        got = reports(fakes)
        check(len(got) == 1, "the same crash again within 24 hours is not sent (%s)"
              % [(r["kind"], r["error_code"]) for r in got])
        check(not consent_shown(la, os.path.join(art, "report-03-second-crash.png")),
              "no consent window once agreed")
        la.close()
    finally:
        la.kill()


def test_decline(inst, fakes, art):
    sent = len(state(fakes))
    inst.crash()
    la = inst.start()
    try:
        check(wait_for(lambda: consent_shown(la, os.path.join(art, "report-04-consent-2.png")),
                       "the consent window", 20), "consent window in a fresh folder")
        click_until(la, 330, 460, lambda: "reports=2" in inst.settings(), "decline")  # "Не сейчас"
        wait_for(lambda: "отчёты об ошибках: игрок отказался (окно согласия)" in la.log(),
                 "the refusal's log line", 10)
        la.close()
    finally:
        la.kill()
    la = inst.start()
    try:
        check(not consent_shown(la, os.path.join(art, "report-05-declined-restart.png")),
              "after a refusal the window stays away across a restart")
        la.close()
    finally:
        la.kill()
    check(len(state(fakes)) == sent, "nothing was sent after the refusal")


def test_cli(inst, fakes, art):
    out = os.path.join(inst.root, "report.zip")
    rc, so, se = inst.cli("--report-zip=" + out)
    check(rc == 0, "--report-zip exits 0 (%d: %s)" % (rc, se))
    t = subprocess.run(["unzip", "-t", out], capture_output=True, text=True)
    check(t.returncode == 0 and "report.json" in t.stdout, "unzip -t accepts the archive")
    check("отчёт (--report-zip): собран, meta" in read(inst.log_path), "the build is logged")

    rc, so, se = inst.cli("--report-send")
    got = reports(fakes)
    check(rc == 0, "--report-send exits 0 (%d: %s)" % (rc, se))
    check(got and so.strip() == got[-1]["code"], "the code on standard output (%r)" % so)
    check(got[-1]["summary"] == "Проверка отчёта из командной строки"
          and got[-1]["comment"] == "проверка, удалить", "the command-line report's texts")

    control(fakes, {"refuse": "disabled", "refuse_status": 503})
    rc, so, se = inst.cli("--report-send", "--report-zip=" + out + ".2")
    control(fakes, {"refuse": None})
    check(rc == 1, "a refused report exits 1 (got %d)" % rc)
    check("приём отчётов временно выключен" in se, "a clear reason on standard error (%r)" % se)
    check(not os.path.exists(out + ".2"), "with both options nothing is written")


def page_shot(la, art, name):
    return la.shot(os.path.join(art, name))


def test_window(inst, fakes, art):
    la = inst.start()
    try:
        def open_form():
            la.click(33, 142)  # the rail's settings entry
            la.click(900, 484)  # "Отправить отчёт"
            try:
                return wait_for(lambda: region_has(*page_shot(la, art, "report-07-form.png"),
                                                   (540, 552, 600, 568), CYAN, 30), "the form", 20)
            except Failure:
                return False
        check(any(open_form() for _ in range(4)), "page 1: the form with its send button")
        # Type only once the field has the keyboard: the comment's
        # placeholder goes away, the contact field shows its text cursor.
        placeholder = lambda: region_has(*page_shot(la, art, "report-08-form-filled.png"),
                                         (290, 232, 420, 246), DIM, 20)
        click_until(la, 500, 320, lambda: not placeholder(), "the comment box takes the keyboard")
        la.type("Igra zakrylas posle boya")
        def cursor():
            # The text cursor stands above the hint's lower-case letters.
            im, sc = page_shot(la, art, "report-08-form-filled.png")
            return any(sum(im.getpixel((int(x * sc), int(y * sc)))) > 300
                       for x in range(280, 287) for y in range(379, 385))
        click_until(la, 500, 387, cursor, "the contact field takes the keyboard")
        la.type("Tihiy_Shtorm")
        page_shot(la, art, "report-08-form-filled.png")
        page_shot(la, art, "report-08-form-filled.png")

        # Page 4: the service refuses.
        control(fakes, {"refuse": "too_big", "refuse_status": 413})
        n = len(reports(fakes))
        failed = lambda: region_has(*page_shot(la, art, "report-09-failed.png"),
                                    (440, 270, 560, 286), RED, 30)
        click_until(la, 628, 560, failed, "page 4 after ОТПРАВИТЬ", wait=60)
        print("ok:", "page 4: the failed report", flush=True)

        # Page 2 while the service takes its time, then page 3 with the code.
        control(fakes, {"refuse": None, "delay_ms": 30000})

        def sending():
            im, s = page_shot(la, art, "report-10-sending.png")
            return (not region_has(im, s, (540, 552, 600, 568), CYAN, 30)
                    and region_has(im, s, (476, 318, 524, 330), CYAN, 120))
        click_until(la, 628, 560, sending, "page 2 after ПОВТОРИТЬ", wait=8)
        print("ok:", "page 2: the sending page (dots, no buttons)", flush=True)
        got = wait_for(lambda: reports(fakes)[n:], "the manual report", 120)
        control(fakes, {"delay_ms": 0})
        r = got[0]
        check(r["kind"] == "manual" and r["comment"] == "Igra zakrylas posle boya"
              and r["contact"] == "Tihiy_Shtorm", "the typed comment and contact arrived (%r, %r)" % (r["comment"], r["contact"]))

        def sent():
            im, s = page_shot(la, art, "report-11-sent.png")
            return (region_has(im, s, (420, 335, 580, 360), CYAN, 30)
                    and region_has(im, s, (488, 218, 512, 238), GREEN, 40))
        check(wait_for(sent, "page 3", 30), "page 3: sent, with the code %s in its box" % r["code"])
        closed = lambda: not region_has(*page_shot(la, art, "report-12-closed.png"),
                                        (420, 335, 580, 360), CYAN, 30)
        click_until(la, 500, 560, closed, "ГОТОВО closes the window")
        print("ok:", "the window closed", flush=True)
        la.close()
    finally:
        la.kill()


def run(ctx):
    os.makedirs(os.path.join(ctx.tmp, "fakes"))
    fakes = Fakes(os.path.join(ctx.tmp, "fakes"))
    control(fakes, {"secrets": [SECRET]})
    first = Install(ctx.args.launcher, ctx.tmp, "one", fakes, ctx.display)
    test_accept(first, fakes, ctx.art)
    second = Install(ctx.args.launcher, ctx.tmp, "two", fakes, ctx.display)
    test_decline(second, fakes, ctx.art)
    test_cli(first, fakes, ctx.art)
    test_window(first, fakes, ctx.art)
    print("all report checks passed; pictures in", ctx.art)


def main():
    sys.exit(run_main("report", run, shots_in_tmp=True))


if __name__ == "__main__":
    main()
