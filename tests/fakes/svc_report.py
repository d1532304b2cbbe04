"""Fake report service of the game site at /launcher/report.

GET answers the service settings and consent texts. POST takes one
multipart/form-data report and checks what the real service would: the
boundary of the content type, the parts in order ("meta", then optional
"comment" and "contact", then "bundle" with filename "report.zip"), meta as
a JSON object, and an archive that unzips cleanly, holds report.json and
carries none of the planted secrets (names or contents, any case). A report
that passes gets a code; one that fails is answered 400 and kept apart.

Control (POST /_ctl/report, JSON, keys optional):
  {"info": {...settings reply...} | null (the default reply),
   "info_status": n, "refuse": "too_big" | "rate_limited" | "disabled" | null,
   "refuse_status": n (default 429), "fail": "500html" | "badjson" | "drop" | null,
   "secrets": ["text", ...], "delay_ms": n (before an upload is answered)}
GET /_ctl/report/state:
  {"accepted": [{"code", "kind", "error_code", "summary", "comment", "contact",
                 "files": [...], "meta": {...}}, ...],
   "rejected": [{"problems": [...]}, ...], "info_requests": n}
"""

import io
import json
import re
import threading
import time
import zipfile

from fake_services import failure_response, json_response

LOCK = threading.Lock()
STATE = None

BOUNDARY = re.compile(r"^----dkreport[0-9a-f]{8}[0-9a-f]{8}$")


class ReportState:
    def __init__(self):
        self.reset()

    def reset(self):
        self.info = None
        self.info_status = 200
        self.refuse = None
        self.refuse_status = 429
        self.fail = None
        self.secrets = []
        self.delay_ms = 0
        self.accepted = []
        self.rejected = []
        self.info_requests = 0
        self.serial = 0


def default_info():
    return {
        "enabled": True,
        "policy_url": "https://draskel.example/privacy#p-reports",
        "consent": {
            "version": 3,
            "title": "Помогите нам сделать игру лучше",
            "text": "Если игра закроется с ошибкой, лаунчер пришлёт нам короткий отчёт.",
            "points": ["Отчёт анонимный.", "Внутри только техническое.",
                       "Передумать можно в настройках."],
            "accept": "Отправлять отчёты",
            "decline": "Не сейчас",
        },
        "manual": {"text": "Опишите, что случилось, так мы быстрее найдём причину."},
    }


def parse_multipart(ctype, body, problems):
    """The parts as (headers dict, content) in order, or None."""
    m = re.match(r"^multipart/form-data; boundary=(.+)$", ctype or "")
    if not m:
        problems.append("content type is not multipart/form-data with a boundary: %r" % ctype)
        return None
    boundary = m.group(1)
    if not BOUNDARY.match(boundary):
        problems.append("unexpected boundary %r" % boundary)
    delim = b"--" + boundary.encode()
    closing = delim + b"--\r\n"
    if not body.endswith(closing):
        problems.append("body does not end with the closing line")
        return None
    if not body.startswith(delim + b"\r\n"):
        problems.append("body does not start with the boundary")
        return None
    parts = []
    rest = body[:-len(closing)]
    for chunk in rest.split(delim + b"\r\n")[1:]:
        if not chunk.endswith(b"\r\n"):
            problems.append("a part does not end with CR LF")
            return None
        chunk = chunk[:-2]
        head, sep, content = chunk.partition(b"\r\n\r\n")
        if not sep:
            problems.append("a part has no header end")
            return None
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            k, _, v = line.partition(": ")
            headers[k.lower()] = v
        parts.append((headers, content))
    return parts


def check_report(req):
    problems = []
    parts = parse_multipart(req.headers.get("Content-Type"), req.body, problems)
    if parts is None:
        return None, problems
    names = []
    fields = {}
    for headers, content in parts:
        disp = headers.get("content-disposition", "")
        m = re.match(r'^form-data; name="([a-z]+)"(; filename="([^"]*)")?$', disp)
        if not m:
            problems.append("bad Content-Disposition %r" % disp)
            continue
        name = m.group(1)
        names.append(name)
        if name == "bundle":
            if m.group(3) != "report.zip":
                problems.append("bundle filename %r" % m.group(3))
            if headers.get("content-type") != "application/zip":
                problems.append("bundle content type %r" % headers.get("content-type"))
        elif headers.get("content-type") != "text/plain; charset=utf-8":
            problems.append("%s content type %r" % (name, headers.get("content-type")))
        fields[name] = content
    order = [n for n in ("meta", "comment", "contact", "bundle") if n in names]
    if names != order or "meta" not in names or "bundle" not in names:
        problems.append("parts in order meta, comment, contact, bundle; got %s" % names)
    try:
        meta = json.loads(fields.get("meta", b"").decode("utf-8"))
        if not isinstance(meta, dict):
            raise ValueError("not an object")
    except ValueError as e:
        problems.append("meta is not a JSON object: %s" % e)
        meta = {}
    for key in ("comment", "contact"):
        if key in fields and not fields[key]:
            problems.append("empty %s part sent" % key)

    files = []
    everything = [fields.get("meta", b"")]
    try:
        z = zipfile.ZipFile(io.BytesIO(fields.get("bundle", b"")))
        bad = z.testzip()
        if bad is not None:
            problems.append("archive entry %s is damaged" % bad)
        files = z.namelist()
        for name in files:
            everything.append(name.encode())
            everything.append(z.read(name))
        if "report.json" not in files:
            problems.append("report.json missing from the archive")
        else:
            json.loads(z.read("report.json").decode("utf-8"))
    except (zipfile.BadZipFile, ValueError, KeyError) as e:
        problems.append("archive does not unzip: %s" % e)
    blob = b"\n".join(everything).lower()
    with LOCK:
        secrets = list(STATE.secrets)
    for s in secrets:
        if s.encode().lower() in blob:
            problems.append("planted secret %r is in the report" % s)
    return {
        "kind": meta.get("kind"), "error_code": meta.get("error_code"),
        "summary": meta.get("summary"),
        "comment": fields.get("comment", b"").decode("utf-8", "replace"),
        "contact": fields.get("contact", b"").decode("utf-8", "replace"),
        "files": files, "meta": meta,
    }, problems


def info(req):
    with LOCK:
        STATE.info_requests += 1
        fail, body, status = STATE.fail, STATE.info, STATE.info_status
    if fail:
        return failure_response(fail)
    return json_response(default_info() if body is None else body, status)


def upload(req):
    with LOCK:
        fail, refuse, refuse_status = STATE.fail, STATE.refuse, STATE.refuse_status
        delay = STATE.delay_ms
    if delay:
        time.sleep(delay / 1000.0)
    if fail:
        return failure_response(fail)
    if refuse:
        return json_response({"error": refuse}, refuse_status)
    report, problems = check_report(req)
    with LOCK:
        if problems:
            STATE.rejected.append({"problems": problems})
            return json_response({"error": "bad_request", "problems": problems}, 400)
        STATE.serial += 1
        report["code"] = "DK-%04d-%04X" % (STATE.serial, (STATE.serial * 40503) & 0xFFFF)
        STATE.accepted.append(report)
    return {"ok": True, "code": report["code"]}


def control(req):
    if req.path.endswith("/state"):
        with LOCK:
            return {"accepted": list(STATE.accepted), "rejected": list(STATE.rejected),
                    "info_requests": STATE.info_requests}
    b = req.json() or {}
    with LOCK:
        for k in ("info", "info_status", "refuse", "refuse_status", "fail", "secrets",
                  "delay_ms"):
            if k in b:
                setattr(STATE, k, b[k])
    return {"ok": True}


def register(app):
    global STATE
    STATE = ReportState()
    app.route("GET", "/launcher/report", info)
    app.route("POST", "/launcher/report", upload)
    app.control("report", control)
    app.on_reset(STATE.reset)
