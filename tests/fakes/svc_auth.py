"""Fake auth service: challenge, password sign-in, sessions with game
tickets, licence acceptance, test-server access and sign-out, and the game
client's own login ("/uid.php?mode=login").

It checks what the real service checks: one-time nonces, the challenge
digest keyed with the build's secret, the attestation ("ab" = HMAC-SHA-256
keyed with the attestation key over "nonce|hwid|ver|build|tc", "tc" within
five minutes of now), the password, device tokens and their expiry, bans.
The client's login is accepted only with "passw" = a live, unused ticket of
that login (ASCII case ignored) and "akey" = MD5 hex of login + application
key + ticket; it consumes the ticket and answers "rsid=...". A refusal is a
403 with "error=<code>" (ticket, login, akey) and no "rsid=".

Settings (--set key=value, all optional):
  auth_secret, attest_key   the launcher build's values (dev defaults)
  app_key                   the build's application key (dev default)
  ver_required              minimum launcher version announced by the challenge
  eula_version              current licence edition (default "2026-11")
Accounts: demo@draskel.example / draskel-demo (accepted the licence),
          admin@draskel.example / admin-pass (test-server rights),
          fresh@draskel.example / fresh-pass (has not accepted the licence),
          banned@draskel.example / banned-pass (banned).

Control (POST /_ctl/auth, JSON body, every key optional):
  {"fail": "500html" | "badjson" | "drop" | null, "fail_paths": [...],
   "delay_ms": n, "ver_required": "0.2.0", "eula_version": "...",
   "expire_devices": true, "device_ttl": seconds,
   "add_account": {"login", "password", "admin", "banned", "eula"},
   "ban": "login", "reset_eula": "login"}
GET /_ctl/auth/state returns the accounts, live devices and issued tickets.
"""

import hashlib
import hmac
import json
import secrets
import threading
import time

from fake_services import Response, failure_response, json_response

SITE_KEY = b"fake-site-profile-key"
LOCK = threading.Lock()


def _hmac(key, text):
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()


def profile_sig(email, exp):
    return hmac.new(SITE_KEY, f"{email}|{exp}".encode(), hashlib.sha256).hexdigest()


class AuthState:
    def __init__(self, args):
        self.args = args
        self.reset()

    def reset(self):
        self.secret = self.args.get("auth_secret", "dev-challenge-secret-not-for-release")
        self.attest_key = self.args.get("attest_key", "dev-attestation-key-not-for-release")
        self.app_key = self.args.get("app_key", "dev_application_key_not_for_release1")
        self.ver_required = self.args.get("ver_required", "")
        self.eula_version = self.args.get("eula_version", "2026-11")
        self.fail = None
        self.fail_paths = None
        self.delay_ms = 0
        self.device_ttl = 30 * 24 * 3600
        self.nonces = {}
        self.devices = {}   # token -> {"login", "expires"}
        self.tickets = {}   # ticket -> {"login", "expires", "used"}
        self.accounts = {}
        for login, pw, admin, banned, eula in [
            ("demo@draskel.example", "draskel-demo", False, False, True),
            ("admin@draskel.example", "admin-pass", True, False, True),
            ("fresh@draskel.example", "fresh-pass", False, False, False),
            ("banned@draskel.example", "banned-pass", False, True, True),
        ]:
            self.add_account(login, pw, admin, banned, eula)

    def add_account(self, login, password, admin=False, banned=False, eula=True):
        self.accounts[login.lower()] = {
            "login": login, "password": password, "admin": bool(admin),
            "banned": bool(banned),
            "eula": self.eula_version if eula else "",
            "heroes": True,
        }


STATE = None


def _refusal(code, status=200):
    return json_response({"ok": False, "error": code}, status=status)


def _failure(req):
    s = STATE
    if s.delay_ms:
        time.sleep(s.delay_ms / 1000.0)
    if not s.fail or (s.fail_paths and req.path not in s.fail_paths):
        return None
    return failure_response(s.fail)


def _check_signed(body, subject):
    """None when the request's nonce, digest and attestation hold; else an
    error code."""
    s = STATE
    nonce = body.get("nonce")
    with LOCK:
        issued = s.nonces.pop(nonce, None) if isinstance(nonce, str) else None
    if issued is None or issued < time.time() - 120:
        return "nonce"
    hwid, ver, build = body.get("hwid", ""), body.get("ver", ""), body.get("build")
    want = _hmac(s.secret, f"{nonce}|{subject}|{hwid}|{ver}")
    if not hmac.compare_digest(want, str(body.get("response", ""))):
        return "bad_response"
    tc = str(body.get("tc", ""))
    try:
        fresh = abs(int(tc) - time.time()) <= 300
    except ValueError:
        fresh = False
    ab = _hmac(s.attest_key, f"{nonce}|{hwid}|{ver}|{build}|{tc}")
    if not fresh or not hmac.compare_digest(ab, str(body.get("ab", ""))):
        return "attest"
    if s.ver_required and ver != s.ver_required:
        return "version"
    return None


def _profile_token(login):
    exp = int(time.time()) + 3600
    return {"email": login, "exp": exp, "sig": profile_sig(login, exp)}


def _eula_state(acc):
    s = STATE
    return {"version": s.eula_version, "accepted": acc["eula"] == s.eula_version,
            "required": True}


def _account_for_device(token):
    s = STATE
    with LOCK:
        d = s.devices.get(token) if isinstance(token, str) else None
        if d is None or d["expires"] < time.time():
            return None
        return s.accounts.get(d["login"].lower())


def _new_ticket(login):
    t = secrets.token_hex(16)
    with LOCK:
        STATE.tickets[t] = {"login": login, "expires": time.time() + 600, "used": False}
    return t


def challenge(req):
    f = _failure(req)
    if f:
        return f
    nonce = secrets.token_hex(16)
    with LOCK:
        STATE.nonces[nonce] = time.time()
    out = {"nonce": nonce}
    if STATE.ver_required:
        out["ver_required"] = STATE.ver_required
    return out


def _body(req):
    b = req.json()
    return b if isinstance(b, dict) else {}


def clear(req):
    f = _failure(req)
    if f:
        return f
    body = _body(req)
    login = body.get("login", "")
    err = _check_signed(body, login)
    if err:
        return _refusal(err, 403 if err in ("attest", "bad_response", "nonce") else 200)
    acc = STATE.accounts.get(str(login).lower())
    if acc is None or not hmac.compare_digest(acc["password"], str(body.get("passw", ""))):
        return _refusal("bad_credentials", 401)
    if acc["banned"]:
        return _refusal("banned")
    device = "dev-" + secrets.token_hex(20)
    with LOCK:
        STATE.devices[device] = {"login": acc["login"], "expires": time.time() + STATE.device_ttl}
    return {"ok": True, "login": acc["login"], "device": device,
            "profile": _profile_token(acc["login"]), "eula": _eula_state(acc)}


def session(req):
    f = _failure(req)
    if f:
        return f
    body = _body(req)
    err = _check_signed(body, "session")
    if err:
        return _refusal(err, 403 if err != "version" else 200)
    acc = _account_for_device(body.get("device"))
    if acc is None:
        return _refusal("device")
    if acc["banned"]:
        return _refusal("banned")
    if acc["eula"] != STATE.eula_version:
        return json_response({"ok": False, "error": "eula", "eula": _eula_state(acc)})
    out = {"ok": True, "login": acc["login"], "profile": _profile_token(acc["login"]),
           "eula": _eula_state(acc)}
    if body.get("ticket") is True:
        out["ticket"] = _new_ticket(acc["login"])
    return out


def eula(req):
    f = _failure(req)
    if f:
        return f
    body = _body(req)
    err = _check_signed(body, "eula")
    if err:
        return _refusal(err)
    acc = _account_for_device(body.get("device"))
    if acc is None:
        return _refusal("device")
    if acc["banned"]:
        return _refusal("banned")
    if body.get("accept") is not True:
        return _refusal("bad_request")
    if body.get("version") != STATE.eula_version:
        return _refusal("eula_version")
    acc["eula"] = STATE.eula_version
    return {"ok": True, "eula": _eula_state(acc)}


def testaccess(req):
    f = _failure(req)
    if f:
        return f
    body = _body(req)
    err = _check_signed(body, "testaccess")
    if err:
        return _refusal(err)
    acc = _account_for_device(body.get("device"))
    if acc is None:
        return _refusal("device")
    via = body.get("via") or []
    ok = acc["admin"]
    accounts = [_account_for_device(v) for v in via if isinstance(v, str)]
    if any(a and a["admin"] for a in accounts):
        ok = True
    if not ok:
        return _refusal("denied")
    out = {"ok": True, "login": acc["login"], "host": "127.0.0.1", "port": 60100,
           "update": "127.0.0.1:60110"}
    if body.get("check") is not True:
        out["ticket"] = _new_ticket(acc["login"])
    return out


def _q(req, key):
    v = req.query.get(key)
    return v[0] if v else ""


def uid(req):
    f = _failure(req)
    if f:
        return f
    if _q(req, "mode") != "login":
        return Response(400, "error=mode\n", content_type="text/plain")
    login, ticket = _q(req, "login"), _q(req, "passw")
    want = hashlib.md5((login + STATE.app_key + ticket).encode()).hexdigest()
    err = None
    with LOCK:
        t = STATE.tickets.get(ticket)
        if t is None or t["used"] or t["expires"] < time.time():
            err = "ticket"
        elif t["login"].encode().lower() != login.encode().lower():  # ASCII case only
            err = "login"
        elif not hmac.compare_digest(want.encode(), _q(req, "akey").encode()):
            err = "akey"
        else:
            t["used"] = True
    if err:
        return Response(403, f"error={err}\n", content_type="text/plain")
    return Response(200, f"rsid={secrets.token_hex(16)}\nlogin={login}\n",
                    content_type="text/plain")


def logout(req):
    body = _body(req)
    with LOCK:
        STATE.devices.pop(body.get("device"), None)
    return {"ok": True}


def control(req):
    s = STATE
    if req.path.endswith("/state"):
        with LOCK:
            return {"accounts": s.accounts,
                    "devices": {k: v["login"] for k, v in s.devices.items()},
                    "tickets": {k: dict(v) for k, v in s.tickets.items()},
                    "eula_version": s.eula_version}
    b = req.json() or {}
    with LOCK:
        if "fail" in b:
            s.fail = b["fail"]
            s.fail_paths = b.get("fail_paths")
        if "delay_ms" in b:
            s.delay_ms = int(b["delay_ms"])
        if "ver_required" in b:
            s.ver_required = b["ver_required"] or ""
        if "eula_version" in b:
            s.eula_version = b["eula_version"]
        if "device_ttl" in b:
            s.device_ttl = int(b["device_ttl"])
        if b.get("expire_devices"):
            for d in s.devices.values():
                d["expires"] = 0
        if "ban" in b:
            s.accounts[b["ban"].lower()]["banned"] = True
        if "reset_eula" in b:
            s.accounts[b["reset_eula"].lower()]["eula"] = ""
    if "add_account" in b:
        a = b["add_account"]
        with LOCK:
            s.add_account(a["login"], a["password"], a.get("admin", False),
                          a.get("banned", False), a.get("eula", True))
    return {"ok": True}


def register(app):
    global STATE
    STATE = AuthState(app.args)
    app.auth_state = STATE
    app.route("GET", "/launcher/challenge", challenge)
    app.route("POST", "/launcher/clear", clear)
    app.route("POST", "/launcher/session", session)
    app.route("POST", "/launcher/eula", eula)
    app.route("POST", "/launcher/testaccess", testaccess)
    app.route("POST", "/launcher/logout", logout)
    app.route("GET", "/uid.php", uid)
    app.control("auth", control)
    app.on_reset(STATE.reset)
