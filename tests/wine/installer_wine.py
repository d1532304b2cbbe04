#!/usr/bin/python3
"""The launcher's installer under Wine, as a player's computer runs it.

In the Windows stage's prefix, on its display:
- a folder that cannot be written is refused before anything is copied;
- a silent install (/S /D=...) into a folder with Cyrillic letters and
  spaces puts the launcher (the signed one, byte for byte) and the
  uninstaller there, a Start-menu and a desktop shortcut to it, and the
  uninstall entry under HKCU with the build's version;
- the installed launcher starts and draws its screen (screenshot mode);
- while it runs, a silent install refuses to go on (exit code 3) and leaves
  the launcher alone;
- installing again over it keeps a game copy, Launcher.local.cfg and the
  player's data folder;
- a silent uninstall removes the launcher, its shortcuts and the uninstall
  entry and keeps the game copy, the overrides and the data folder.

Run: installer_wine.py --setup build/win64-test/DKLauncher-Setup.exe
                       --launcher build/win64-test/DKLauncher.exe --version 0.1.0.33
                       [--ca build/win64-test/signing/test-ca.pem]
Needs WINEPREFIX (a prefix of the Windows stage) and DISPLAY; the loader is
DKL_WINE (default wine64).
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from harness import Bmp, check, run_main, wait_for  # noqa: E402
import wine_env  # noqa: E402
from signature_check import verify  # noqa: E402

UNINST_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Draskel"
# Windows path of the install folder, and its parts as separate arguments:
# NSIS reads /D= to the end of the command line, unquoted, and Wine would
# quote one argument that holds spaces.
INSTALL_WIN = r"C:\Игры и программы\Драскель тест"


def wine(args, display, timeout=300):
    with tempfile.TemporaryFile() as out:
        p = subprocess.run([wine_env.WINE64] + args, env=wine_env.wine_env(display),
                           timeout=timeout, stdout=out, stderr=subprocess.STDOUT)
        out.seek(0)
        return p.returncode, out.read().decode(errors="replace")


def setup(exe, display, folder=INSTALL_WIN):
    return wine([exe, "/S"] + ("/D=" + folder).split(" "), display)


def unix_path(win):
    """C:\\... inside the prefix."""
    assert win[:3].upper() == "C:\\"
    return os.path.join(wine_env.prefix(), "drive_c", *win[3:].split("\\"))


def user_dir(*parts):
    """A folder of the prefix's user (users/<name>/...)."""
    home = os.path.dirname(os.path.dirname(os.path.dirname(wine_env.data_dir())))
    return os.path.join(home, *parts)


def uninstall_entry(display, tmp):
    """The uninstall entry's values as reg export writes them ({} when absent)."""
    out = os.path.join(tmp, "entry.reg")
    if os.path.exists(out):
        os.remove(out)
    rc, _ = wine(["reg", "export", UNINST_KEY, wine_env.win_path(out), "/y"], display)
    if rc != 0 or not os.path.exists(out):
        return {}
    text = open(out, "rb").read().decode("utf-16")
    values = {}
    for line in text.splitlines():
        if line.startswith('"') and "=" in line:
            name, _, value = line.partition("=")
            if value.startswith('"'):
                value = value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
            values[name.strip('"')] = value
    return values


def lnk_points_to(path, target_name):
    data = open(path, "rb").read()
    return target_name.encode("utf-16-le") in data or target_name.encode() in data


def run(ctx):
    args, tmp, art = ctx.args, ctx.tmp, ctx.art
    display = ctx.display
    for what, path in (("installer", args.setup), ("signed launcher", args.launcher)):
        check(os.path.exists(path), "the %s is built (%s)" % (what, path))
    setup_exe = os.path.abspath(args.setup)
    data = wine_env.data_dir()
    shutil.rmtree(data, ignore_errors=True)
    # A fresh prefix's desktop is the Linux home: the shortcut must land in
    # the prefix instead.
    desktop = user_dir("Desktop")
    if os.path.islink(desktop):
        os.remove(desktop)
    os.makedirs(desktop, exist_ok=True)
    start_menu = os.path.join(os.path.dirname(data), "Microsoft", "Windows", "Start Menu",
                              "Programs", "Draskel.lnk")
    desktop_lnk = os.path.join(desktop, "Draskel.lnk")
    folder = unix_path(INSTALL_WIN)
    shutil.rmtree(os.path.dirname(folder), ignore_errors=True)

    # A folder that cannot be written is refused, nothing copied. The tests
    # run as whatever user, root included, so the folder is on a drive of
    # its own that nobody can write: /proc.
    drive = next(d for d in "rqpoyx" if not os.path.lexists(
        os.path.join(wine_env.prefix(), "dosdevices", d + ":")))
    link = os.path.join(wine_env.prefix(), "dosdevices", drive + ":")
    os.symlink("/proc", link)
    try:
        rc, out = setup(setup_exe, display, drive.upper() + r":\Draskel")
    finally:
        os.remove(link)
    check(rc == 2, "a folder that cannot be written is refused (exit code %d)%s"
          % (rc, "\n" + out if rc != 2 else ""))
    check(not os.path.exists(start_menu) and not uninstall_entry(display, tmp),
          "nothing is installed into a folder that cannot be written")

    rc, out = setup(setup_exe, display)
    check(rc == 0, "silent install into %s (exit code %d)%s" % (INSTALL_WIN, rc, "\n" + out if rc else ""))
    exe = os.path.join(folder, "DKLauncher.exe")
    with open(exe, "rb") as got, open(args.launcher, "rb") as want:
        check(got.read() == want.read(), "the installed launcher is the signed build")
    check(os.path.isfile(os.path.join(folder, "Uninstall.exe")), "the uninstaller is installed")
    if args.ca:
        rc, out = verify(args.ca, os.path.join(folder, "Uninstall.exe"))
        check(rc == 0, "the uninstaller is signed%s" % ("\n" + out if rc else ""))
    for lnk in (start_menu, desktop_lnk):
        check(os.path.isfile(lnk) and lnk_points_to(lnk, "DKLauncher.exe"),
              "shortcut %s to the launcher" % os.path.relpath(lnk, wine_env.prefix()))
    entry = uninstall_entry(display, tmp)
    want = {"DisplayName": "Draskel", "Publisher": "Draskel", "DisplayVersion": args.version,
            "InstallLocation": INSTALL_WIN, "DisplayIcon": INSTALL_WIN + r"\DKLauncher.exe,0",
            "UninstallString": '"%s\\Uninstall.exe"' % INSTALL_WIN}
    for name, value in want.items():
        check(entry.get(name) == value,
              "uninstall entry %s = %s (got %r)" % (name, value, entry.get(name)))
    size = int(entry.get("EstimatedSize", "dword:0").split(":")[1], 16)
    check(os.path.getsize(exe) // 1024 <= size < os.path.getsize(exe) // 1024 + 2048,
          "uninstall entry EstimatedSize %d KB fits the launcher" % size)

    # The installed launcher runs: its screen as a picture.
    with open(os.path.join(folder, "Launcher.local.cfg"), "w") as f:
        f.write(wine_env.CLOSED_SERVICES)
    shot = os.path.join(art, "installed-login.bmp")
    rc, out = wine([exe, "--shot=" + wine_env.win_path(shot), "--shot-delay=300",
                    "--shot-state=login"], display)
    check(rc == 0, "the installed launcher drew its screen (exit code %d)%s" % (rc, "\n" + out if rc else ""))
    pic = Bmp(shot)
    check((pic.w, pic.h) == (1000, 666), "the installed launcher's picture is 1000 x 666")
    check(os.path.isfile(os.path.join(data, "launcher.log")), "the launcher wrote its log")

    # A running launcher stops the installer.
    proc = subprocess.Popen([wine_env.WINE64, exe], env=wine_env.wine_env(display),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "^Draskel$"],
                                        env=dict(os.environ, DISPLAY=display),
                                        stdout=subprocess.DEVNULL).returncode == 0,
                 "the launcher's window", 120, 0.5)
        before = os.stat(exe).st_mtime_ns
        rc, out = setup(setup_exe, display)
        check(rc == 3, "a running launcher stops a silent install (exit code %d)" % rc)
        check(os.stat(exe).st_mtime_ns == before, "the running launcher was left alone")
    finally:
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
        # The Wine process of the launcher may outlive its loader: wait for
        # the window to go.
        wine(["taskkill", "/f", "/im", "DKLauncher.exe"], display, 60)

    # A game copy and the player's data survive a second install.
    copy = os.path.join(folder, "vornik")
    os.makedirs(copy)
    with open(os.path.join(copy, "Client.exe"), "wb") as f:
        f.write(b"copy of the game client")
    marker = os.path.join(data, "kept.txt")
    with open(marker, "w") as f:
        f.write("the player's")
    rc, out = setup(setup_exe, display)
    check(rc == 0, "a second install over the first (exit code %d)%s" % (rc, "\n" + out if rc else ""))
    check(open(os.path.join(copy, "Client.exe"), "rb").read() == b"copy of the game client",
          "the game copy is kept by a second install")
    check(open(os.path.join(folder, "Launcher.local.cfg")).read() == wine_env.CLOSED_SERVICES,
          "Launcher.local.cfg is kept by a second install")
    check(os.path.isfile(marker), "the data folder is kept by a second install")

    # Silent uninstall: the launcher goes, the player's things stay. The
    # uninstaller runs from a copy of itself and returns at once.
    rc, out = wine([os.path.join(folder, "Uninstall.exe"), "/S"], display)
    check(rc == 0, "silent uninstall started (exit code %d)%s" % (rc, "\n" + out if rc else ""))
    wait_for(lambda: not os.path.exists(os.path.join(folder, "Uninstall.exe")),
             "the uninstaller to finish", 120, 0.5)
    for path in (exe, start_menu, desktop_lnk):
        check(not os.path.exists(path), "uninstalled: %s is gone" % os.path.basename(path))
    check(not uninstall_entry(display, tmp), "uninstalled: the uninstall entry is gone")
    check(os.path.isfile(os.path.join(copy, "Client.exe")), "uninstalled: the game copy is kept")
    check(os.path.isfile(os.path.join(folder, "Launcher.local.cfg")),
          "uninstalled: Launcher.local.cfg is kept")
    check(os.path.isfile(marker), "uninstalled: the data folder is kept")
    shutil.rmtree(os.path.dirname(folder), ignore_errors=True)
    shutil.rmtree(data, ignore_errors=True)
    return 0


def main():
    sys.exit(run_main("installer-wine", run, [
        ("--setup", {"required": True}),
        ("--version", {"required": True}),
        ("--ca", {"help": "CA that signed the installer: its uninstaller is checked too"}),
    ], own_display=False))


if __name__ == "__main__":
    main()
