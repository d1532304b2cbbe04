"""What the tests of the Windows launcher under wine64 share: the prefix the
Windows stage made (WINEPREFIX), the launcher's data folder in it, and a
launcher copy in a private folder with every service address closed.
"""

import os
import pwd
import shutil
import subprocess
import tempfile

WINE64 = "/usr/lib/wine/wine64"
# The shipped 32-bit launcher runs under the 32-bit loader in a win32 prefix.
WINE64 = os.environ.get("DKL_WINE", WINE64)

# Every service address points at a closed loopback port.
CLOSED_SERVICES = ("[auth]\nbase=https://127.0.0.1:9\n[urls]\nsite=https://127.0.0.1:9/\n"
                   "feed=https://127.0.0.1:9/feed\nprofile=https://127.0.0.1:9/profile\n"
                   "[update]\nbase=off\n")


def prefix():
    p = os.environ.get("WINEPREFIX")
    if not p or not os.path.isdir(os.path.join(p, "drive_c")):
        raise RuntimeError("WINEPREFIX must name a prepared wine prefix (scripts/test-windows)")
    return p


def data_dir():
    """The launcher's data folder: the roaming application data of the user."""
    user = pwd.getpwuid(os.getuid()).pw_name
    return os.path.join(prefix(), "drive_c", "users", user, "AppData", "Roaming", "Draskel")


def win_path(path):
    """A Linux path as Windows programs under Wine see it (drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def install(launcher, folder, name="dklauncher.exe"):
    os.makedirs(folder, exist_ok=True)
    exe = os.path.join(folder, name)
    shutil.copy2(launcher, exe)
    with open(os.path.join(folder, "Launcher.local.cfg"), "w") as f:
        f.write(CLOSED_SERVICES)
    return exe


def wine_env(display):
    env = dict(os.environ)
    env.update({"WINEDEBUG": "-all", "DISPLAY": display,
                "WINEDLLOVERRIDES": "mscoree=;mshtml=;winemenubuilder.exe="})
    # Nobody is there to click: a message box would hold the test until its
    # time limit. The launcher logs the message and goes on instead.
    env["DKL_UNATTENDED"] = "1"
    return env


def run(exe, args, display, timeout=180):
    # The output goes through a file: a Wine service that the program starts
    # inherits it and stays up, and a pipe would never see its end.
    with tempfile.TemporaryFile() as out:
        p = subprocess.run([WINE64, exe] + args, env=wine_env(display), timeout=timeout,
                           stdout=out, stderr=subprocess.STDOUT)
        out.seek(0)
        # Wine passes on the low byte of the Windows exit code.
        return p.returncode, out.read().decode(errors="replace")


def start(exe, args, display):
    return subprocess.Popen([WINE64, exe] + args, env=wine_env(display),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
