#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into <root>/<target>/.

Usage: make_corpus.py <root> [<target>=<executable> ...]

Text formats are written here; the named executables write their own seeds
(made with the launcher's encoders) when run with DKL_FUZZ_SEEDS set.
"""
import json
import os
import shutil
import subprocess
import sys

HEX = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"


def manifest():
    files = [{"p": "Game/data.pak", "h": HEX, "s": 1234},
             {"p": "Client.exe", "h": HEX.upper(), "s": 5, "x": 3}]
    doc = {"format": 1, "channel": "live", "version": 17, "meta": {"note": "seed", "n": [1, 2.5, None]},
           "files": files}
    keyed = {"format": 1, "channel": "live", "version": 3,
             "files": {"b.txt": {"h": HEX, "s": 1}, "a.txt": {"h": HEX, "s": 2, "x": 1}}}
    body = json.dumps(doc)
    return {
        "array": body,
        "object": json.dumps(keyed),
        "signed": "DKM1 " + "QUFB" * 21 + "QQ==\n" + body,
        "other_channel": json.dumps({"format": 1, "channel": "beta", "version": 1, "files": []}),
        "bad_entry": json.dumps({"format": 1, "channel": "live", "version": 1,
                                 "files": [{"p": "x", "h": "short", "s": -1}]}),
    }


def config():
    return {
        "builtin": "[auth]\nbase=https://auth.example.test\nfiles=https://auth.example.test/gamefiles\n\n"
                   "[urls]\nnews=https://auth.example.test/launcher/news\n\n[client]\nexe=Client.exe\n"
                   "exe_override=runner.exe\ndrive_login=0\nlogin_delay_ms=6000\n\n[server.vornik]\n"
                   "dir=vornik\nupdate=192.0.2.1:60010\ngame=192.0.2.1:60000\nfast=live\n",
        "local": "# local\r\n[proxy]\r\nsocks=127.0.0.1:1080\r\ngame_host = 192.0.2.9\r\ngame_port=60001\r\n"
                 "[update]\r\nbase=off\r\nself=0\r\n[servers]\r\nplayable=vornik,zerkal\r\n; end",
    }


def prefs():
    return {
        "full": "remember=1\nminimize_on_play=0\nserver=zerkal\nlast_login=player@example.test\n"
                "use_socks=true\nsocks=127.0.0.1:1080\nui_scale=150\ndpi_fix=1\nclassic_vornik=0\n"
                "admin_login=x\nreports=2\nreports_consent_ver=3\ninstall_id=abc\ndownload_limit=512\n",
        "odd": "  server =  vornik  \r\nui_scale=-99999999999\n=\nnoequals\n",
    }


def session():
    # First byte odd: the rest is protected by the target before it is read.
    return {
        "plain_v2": "\x01DKL2\nplayer@example.test\tdev-1\nsecond@example.test\tdev-2\r\n",
        "plain_old": "\x01player@example.test\r\ndev-1\r\n",
        "raw": "\x00" + "\x00" * 12 + "blob" * 8,
    }


def game_cfg():
    return {
        "crlf": "set r_mode \"6\"\r\nset r_fullscreen \"0\"\r\nset r_lensflare \"0\"\r\nbind x \"say\"\r\n",
        "lf": "set logfile \"0\"\nset snd_volume \"0.5\" // loud\nset r_mode \"1\"\nset r_mode \"2\"",
    }


def http_head():
    return {
        "login": "GET /uid.php?mode=login&login=a%40b.test&passw=x&akey=1 HTTP/1.1\r\nHost: 127.0.0.1:8\r\n\r\n"
                 "\n--\nplayer@example.test\n--\nT-1",
        "proc": "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
                "   0: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000\n",
        "connect": "CONNECT host.example.test:443 HTTP/1.1\r\n\r\n",
    }


def login_proxy():
    return {
        "login": "GET /uid.php?mode=login&login=player%40example.test&passw=x HTTP/1.0\r\n\r\n",
        "host": "GET /uid.php?mode=login HTTP/1.1\r\nHost: 127.0.0.1:1\r\nUser-Agent: x\r\n\r\n",
        "other": "POST /news.php?id=1 HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n",
    }


def auth():
    ok = {"ok": True, "login": "Player@example.test", "ticket": "T", "device": "d", "host": "192.0.2.1",
          "port": 60000, "update": "192.0.2.1:60010",
          "profile": {"email": "player@example.test", "exp": 4102444800, "sig": "c2ln"},
          "eula": {"version": "3", "accepted": False, "required": True}}
    return {
        "challenge": "\x00\x00" + json.dumps({"nonce": "n-1", "ver_required": "9.9"}),
        "clear_ok": "\x01\x00" + json.dumps(ok),
        "session_eula": "\x02\x00" + json.dumps({"ok": False, "error": "eula", "eula": {"version": "4"}}),
        "eula_fail": "\x03\x03" + json.dumps({"ok": False, "error": "eula_version"}),
        "test_ok": "\x04\x00" + json.dumps(ok),
    }


def site():
    feed = {"ok": True, "servers": {"vornik": {"title": "Vornik", "up": True, "online": 12},
                                    "zerkal": {"up": False, "online": -1}},
            "news": [{"title": "Новости \u2615 дня", "date": "01.02.2026", "excerpt": "a  b",
                      "url": "http://site.example.test/n/1", "image": "http://site.example.test/1.png"}],
            "links": {"site": "https://site.example.test/", "register": "r"}}
    profile = {"ok": True, "email": "player@example.test",
               "servers": {"vornik": {"has_hero": True, "hero": "H", "level": "12", "jets": 99,
                                      "play_seconds": 3600, "rank": 5}}}
    eula = {"ok": True, "version": "3", "date": "2026", "title": "Соглашение", "intro": ["a", 1],
            "sections": [{"title": "1", "items": ["x", "y"]}, 5]}
    return {
        "feed": "\x00\x00" + json.dumps(feed, ensure_ascii=False),
        "profile": "\x01\x00" + json.dumps(profile),
        "eula": "\x02\x00" + json.dumps(eula, ensure_ascii=False),
        "clean": "\x03\x00" + "  текст \u2b50\ufe0f с \U0001F600 эмодзи",
    }


def socks():
    return {
        "ok_ipv4": "\x00\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90",
        "ok_name": "\x00\x05\x00\x05\x00\x00\x03\x0bexample.org\x01\xbb",
        "ok_ipv6": "\x01\x05\x00\x05\x00\x00\x04" + "\x00" * 15 + "\x01\x00\x50",
        "auth": "\x00\x05\x02",
        "refused": "\x00\x05\x00\x05\x05\x00\x01",
        "hostport": "\x02127.0.0.1:1080",
    }


def picture():
    """Small real pictures of the kinds a news feed serves, made with PIL,
    and the hostile inputs that crashed the earlier decoder."""
    import io
    from PIL import Image
    seeds = {}
    base = Image.new("RGB", (24, 16))
    for x in range(24):
        for y in range(16):
            base.putpixel((x, y), (x * 10, y * 15, (x * y) % 256))
    kinds = {
        "rgb.png": (base, "PNG", {}),
        "rgba.png": (base.convert("RGBA"), "PNG", {}),
        "grey.png": (base.convert("L"), "PNG", {}),
        "palette.png": (base.convert("P"), "PNG", {}),
        "interlaced.png": (base, "PNG", {"interlace": 1}),
        "baseline.jpg": (base, "JPEG", {"quality": 80}),
        "progressive.jpg": (base, "JPEG", {"quality": 60, "progressive": True}),
        "grey.jpg": (base.convert("L"), "JPEG", {}),
    }
    for name, (im, fmt, kw) in kinds.items():
        buf = io.BytesIO()
        im.save(buf, fmt, **kw)
        seeds[name] = buf.getvalue()
    seeds["pgm16"] = b"P5\n4000 4000\n65535\n"
    seeds["jpeg_dht"] = bytes.fromhex("FFD8FFC4008A018485")
    return seeds


BINARY = {"picture": picture}

TEXT = {
    "manifest": manifest, "config": config, "prefs": prefs, "session": session, "game_cfg": game_cfg,
    "http_head": http_head, "login_proxy": login_proxy, "auth": auth, "site": site, "socks": socks,
}


def main():
    root = sys.argv[1]
    for name, make in TEXT.items():
        folder = os.path.join(root, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for seed, text in make().items():
            # Characters below 0x100 are single bytes unless the seed needs UTF-8.
            data = text.encode("latin-1") if all(ord(c) < 0x100 for c in text) else text.encode("utf-8")
            with open(os.path.join(folder, seed), "wb") as f:
                f.write(data)
    for name, make in BINARY.items():
        folder = os.path.join(root, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for seed, data in make().items():
            with open(os.path.join(folder, seed), "wb") as f:
                f.write(data)
    for arg in sys.argv[2:]:
        name, exe = arg.split("=", 1)
        folder = os.path.join(root, name)
        shutil.rmtree(folder, ignore_errors=True)
        env = dict(os.environ, DKL_FUZZ_SEEDS=folder)
        subprocess.run([exe], env=env, check=True, stdout=subprocess.DEVNULL)
        if not os.listdir(folder):
            sys.exit(f"make_corpus: {exe} wrote no seeds")


if __name__ == "__main__":
    main()
