"""Fake game site: feed with server status, three news items with real
PNG/JPEG pictures and site links; the player's profile (checks the signed
e-mail token the auth service issued); the licence agreement text.

Control (POST /_ctl/site, JSON, keys optional):
  {"fail": "500html" | "badjson" | "drop" | null, "fail_paths": ["/launcher/feed"],
   "delay_ms": n, "eula_version": "...", "online": n, "up": bool}
"""

import hashlib
import hmac
import io
import os
import re
import threading
import time
import zlib
import struct

from fake_services import Response, failure_response, json_response

SITE_KEY = b"fake-site-profile-key"
LOCK = threading.Lock()


class SiteState:
    def __init__(self, app):
        self.app = app
        self.reset()

    def reset(self):
        self.fail = None
        self.fail_paths = None
        self.delay_ms = 0
        self.eula_version = self.app.args.get("eula_version", "2026-11")
        self.online = 1234
        self.up = True


STATE = None
IMAGES = {}


def _png(w, h, pixel):
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            rows.extend(pixel(x, y))
    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def _make_images():
    # A dusk sky over hills, a forge glow and a sea; each 300 x 120.
    def sky(x, y):
        t = y / 120.0
        hill = 80 + int(18 * ((x / 37.0) % 2 - 1) ** 2)
        if y > hill:
            return (12, 40 + y // 6, 38)
        return (int(40 + 120 * t), int(60 + 60 * t), int(140 - 40 * t))

    def forge(x, y):
        dx, dy = x - 150, y - 70
        d = (dx * dx + dy * dy) ** 0.5
        g = max(0, 255 - int(d * 2.2))
        return (min(255, 30 + g), min(255, 12 + g // 2), 10 + g // 8)

    IMAGES["news1.png"] = ("image/png", _png(300, 120, sky))
    IMAGES["news2.png"] = ("image/png", _png(300, 120, forge))
    try:
        from PIL import Image  # JPEG needs an encoder the standard library lacks
        img = Image.new("RGB", (320, 128))
        px = img.load()
        for y in range(128):
            for x in range(320):
                wave = int(10 * (1 + ((x + y * 3) % 40) / 40.0))
                px[x, y] = (10 + y // 4, 60 + y // 2 + wave, 120 + y // 2)
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=85)
        IMAGES["news3.jpg"] = ("image/jpeg", buf.getvalue())
    except ImportError:
        IMAGES["news3.jpg"] = ("image/png", _png(320, 128, lambda x, y: (10, 60 + y // 2, 120)))


def _failure(req):
    s = STATE
    if s.delay_ms:
        time.sleep(s.delay_ms / 1000.0)
    if not s.fail or (s.fail_paths and req.path not in s.fail_paths):
        return None
    return failure_response(s.fail)


def _base(req):
    """Links on the address the client used: a client that reaches the
    service by name (WinHTTP under Wine takes no IP address hosts) gets
    links by name."""
    host = req.headers.get("Host", "")
    if re.fullmatch(r"(localhost|127\.0\.0\.1):[0-9]+", host):
        return ("https://" if req.tls else "http://") + host
    return STATE.app.base_url


def feed(req):
    f = _failure(req)
    if f:
        return f
    base = _base(req)
    return {
        "ok": True,
        "servers": {
            "zerkal": {"title": "Зеркальный", "up": STATE.up, "online": STATE.online // 2},
            "vornik": {"title": "Ворник", "up": STATE.up, "online": STATE.online},
            "test": {"title": "Тест", "up": True, "online": 3},
        },
        "news": [
            {"title": "Осенний турнир кланов", "date": "12.12.2026",
             "excerpt": "Регистрация команд открыта до конца недели. 🏆 Призы — редкие реликвии.",
             "url": base + "/news/1", "image": base + "/img/news1.png"},
            {"title": "Обновление 3.14: кузница", "date": "10.12.2026",
             "excerpt": "Новая система ковки, переработанные рецепты и баланс умений.",
             "url": base + "/news/2", "image": base + "/img/news2.png"},
            {"title": "Зимний фестиваль", "date": "05.12.2026",
             "excerpt": "Ледяные острова снова открыты для путешественников.",
             "url": "/news/3", "image": base + "/img/news3.jpg"},
        ],
        "links": {"site": base + "/", "cabinet": base + "/cabinet", "register": base + "/register",
                  "forgot": base + "/password/forgot", "support": base + "/support",
                  "news": base + "/news", "ratings": base + "/ratings"},
    }


def image(req):
    name = req.path.rsplit("/", 1)[-1]
    if name not in IMAGES:
        return None
    ctype, data = IMAGES[name]
    return Response(200, data, content_type=ctype)


def profile(req):
    f = _failure(req)
    if f:
        return f
    q = req.query
    email = (q.get("email") or [""])[0]
    exp = (q.get("exp") or [""])[0]
    sig = (q.get("sig") or [""])[0]
    want = hmac.new(SITE_KEY, f"{email}|{exp}".encode(), hashlib.sha256).hexdigest()
    try:
        live = int(exp) > time.time()
    except ValueError:
        live = False
    if not hmac.compare_digest(want, sig):
        return json_response({"ok": False, "error": "подпись профиля не сходится"}, status=403)
    if not live:
        return json_response({"ok": False, "error": "подпись профиля истекла"}, status=403)
    return {
        "ok": True, "email": email,
        "servers": {
            "vornik": {"title": "Ворник", "has_hero": True, "hero": "Арделия", "clan": "Северный ветер",
                       "last_login": "11.12.2026 21:40", "level": 47, "jets": 1520300,
                       "play_seconds": 735120, "rank": 12},
            "zerkal": {"title": "Зеркальный", "has_hero": False},
        },
    }


def eula(req):
    f = _failure(req)
    if f:
        return f
    sections = []
    for n, title in enumerate(["Общие положения", "Учётная запись", "Правила поведения",
                               "Виртуальные ценности", "Ответственность сторон",
                               "Заключительные положения"], start=1):
        items = [f"{n}.{k}. Пункт {k} раздела «{title}»: игрок соблюдает правила игры, "
                 f"уважает других участников и не использует сторонние программы, "
                 f"дающие преимущество." for k in range(1, 6)]
        items.append("• Нарушение этого раздела может привести к ограничению доступа.")
        sections.append({"title": f"{n}. {title}", "items": items})
    return {
        "ok": True, "version": STATE.eula_version, "date": "01.11.2026",
        "title": "Лицензионное соглашение", "subtitle": "Редакция " + STATE.eula_version,
        "url": STATE.app.base_url + "/eula",
        "intro": ["Настоящее соглашение регулирует использование игры Draskel и лаунчера.",
                  "Прочитайте его до конца, прежде чем принять."],
        "sections": sections,
    }


def control(req):
    b = req.json() or {}
    with LOCK:
        for k in ("fail", "fail_paths", "delay_ms", "eula_version", "online", "up"):
            if k in b:
                setattr(STATE, k, b[k])
    return {"ok": True}


def register(app):
    global STATE
    STATE = SiteState(app)
    _make_images()
    app.route("GET", "/launcher/feed", feed)
    app.route("GET", "/img/", image, prefix=True)
    app.route("GET", "/launcher/profile", profile)
    app.route("GET", "/launcher/eula", eula)
    app.control("site", control)
    app.on_reset(STATE.reset)
