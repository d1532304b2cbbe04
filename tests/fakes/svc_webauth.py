"""Fake web sign-in page of the game site.

GET /launcher/webauth?nonce=&hwid=&response=&ver=&build=&ab=&cb=&state=
checks what the real site checks: the nonce was issued by the auth service
(and is used up here), "response" is the challenge digest with the subject
"webauth", "ab" the attestation with an empty time text, and "cb" is a
loopback receiver ("http://127.0.0.1:<port>/"). It then signs the chosen
account in (no form: there is nobody to type) and redirects the browser
with 302 to the callback:
    cb?login=&ticket=&device=&pexp=&psig=&state=     signed in
    cb?login=&device=&pexp=&psig=&eula=pending&state= signed in, licence
                                                      not yet accepted
    cb?error=<text>&state=                           the site refused
A request that fails a check gets a 400 page and no redirect. Needs the
auth plug-in (nonces, secrets, device tokens and tickets are its own).

Control (POST /_ctl/webauth, JSON, keys optional):
  {"login": "demo@draskel.example", "mode": "ok" | "error", "error": "text",
   "hold": true | false}
With "hold" the page waits (up to 120 s) until {"hold": false} comes, so a
test can look at the launcher while the browser is on the site.
GET /_ctl/webauth/state: {"visits": n, "redirects": n, "refused": [codes]}.
"""

import hashlib
import hmac
import secrets
import threading
import time
import urllib.parse

from fake_services import Response

LOCK = threading.Lock()
STATE = None


def _hmac(key, text):
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()


class WebState:
    def __init__(self, app):
        self.app = app
        self.release = threading.Event()
        self.reset()

    def reset(self):
        self.login = "demo@draskel.example"
        self.mode = "ok"
        self.error = "учётная запись не подтверждена"
        self.visits = 0
        self.redirects = 0
        self.refused = []
        self.release.set()


def _page(status, text):
    html = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Draskel</title></head>"
            "<body><h2>%s</h2></body></html>" % text)
    return Response(status, html, content_type="text/html; charset=utf-8")


def _q(req, key):
    v = req.query.get(key)
    return v[0] if v else ""


def _loopback_receiver(cb):
    """The site only ever hands tokens to a receiver on this computer."""
    p = urllib.parse.urlsplit(cb)
    return (p.scheme == "http" and p.hostname == "127.0.0.1" and p.port is not None
            and p.path == "/" and not p.query and not p.fragment)


def _check(req):
    auth = STATE.app.auth_state
    nonce, hwid, ver, build = _q(req, "nonce"), _q(req, "hwid"), _q(req, "ver"), _q(req, "build")
    with LOCK:
        issued = auth.nonces.pop(nonce, None) if nonce else None
    if issued is None or issued < time.time() - 120:
        return "nonce"
    if not hmac.compare_digest(_hmac(auth.secret, f"{nonce}|webauth|{hwid}|{ver}"), _q(req, "response")):
        return "bad_response"
    if not hmac.compare_digest(_hmac(auth.attest_key, f"{nonce}|{hwid}|{ver}|{build}|"), _q(req, "ab")):
        return "attest"
    if not _loopback_receiver(_q(req, "cb")):
        return "cb"
    if not _q(req, "state"):
        return "state"
    return None


def webauth(req):
    s = STATE
    with LOCK:
        s.visits += 1
    # Outside the lock: the control call that releases the page needs it.
    s.release.wait(120)
    err = _check(req)
    if err:
        with LOCK:
            s.refused.append(err)
        return _page(400, "Ошибка входа: " + err)
    auth = s.app.auth_state
    params = {}
    with LOCK:
        mode, login = s.mode, s.login
        acc = auth.accounts.get(login.lower())
    if mode == "error" or acc is None:
        params["error"] = s.error
    else:
        login = acc["login"]
        device = "dev-" + secrets.token_hex(20)
        exp = int(time.time()) + 3600
        psig = hmac.new(b"fake-site-profile-key", f"{login}|{exp}".encode(), hashlib.sha256).hexdigest()
        with LOCK:
            auth.devices[device] = {"login": login, "expires": time.time() + auth.device_ttl}
        params.update({"login": login, "device": device, "pexp": str(exp), "psig": psig})
        if acc["eula"] != auth.eula_version:
            params["eula"] = "pending"
        else:
            ticket = secrets.token_hex(16)
            with LOCK:
                auth.tickets[ticket] = {"login": login, "expires": time.time() + 600, "used": False}
            params["ticket"] = ticket
    params["state"] = _q(req, "state")
    with LOCK:
        s.redirects += 1
    return Response(302, b"", {"Location": _q(req, "cb") + "?" + urllib.parse.urlencode(params),
                               "Cache-Control": "no-store"})


def control(req):
    s = STATE
    if req.path.endswith("/state"):
        with LOCK:
            return {"visits": s.visits, "redirects": s.redirects, "refused": list(s.refused)}
    b = req.json() or {}
    with LOCK:
        for k in ("login", "mode", "error"):
            if k in b:
                setattr(s, k, b[k])
    if "hold" in b:
        if b["hold"]:
            s.release.clear()
        else:
            s.release.set()
    return {"ok": True}


def register(app):
    global STATE
    STATE = WebState(app)
    app.route("GET", "/launcher/webauth", webauth)
    app.control("webauth", control)
    app.on_reset(STATE.reset)
