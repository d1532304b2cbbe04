"""Fake update service: serves a tree published by dkl-publish
(channels/<name>/manifest.dkm and blobs/<2>/<hash>[.xz]) below a path prefix,
with Range support and failure switches.

Start options (--set key=value):
  update_tree=DIR      the published tree (may also be set at run time)
  update_prefix=/upd   path prefix of the update base (default: none)

Control (POST /_ctl/update, JSON, keys optional; every call replaces the
switches it names, POST /_ctl/reset clears them all):
  {"tree": DIR, "prefix": "/upd",
   "manifest_tree": DIR,        serve manifests from another tree (an older
                                version, a foreign key)
   "manifest_status": 503,      answer manifests with this status
   "manifest_hold": true,       keep manifest requests waiting until a call
                                with false (at most 120 s)
   "missing": {hash: n},        404 for the next n requests of a blob (-1: always)
   "corrupt": {hash: n},        one byte flipped in the next n bodies
   "drop":    {hash: [n, at]},  close the connection after `at` body bytes
   "stall":   {hash: [n, at]},  go silent after `at` body bytes (stall_ms)
   "flood":   {hash: [n, bytes]},  answer with `bytes` zero bytes instead of the blob
   "stall_ms": 120000,
   "throttle_kbps": 0}          body rate limit per request (0: none)
  hash "*" matches every blob. GET /_ctl/update returns the switches and
  {"blob_requests": {hash: count}}.
"""

import os
import re
import threading
import time

from fake_services import Response, json_response

LOCK = threading.Lock()
BLOB_RE = re.compile(r"^/blobs/([0-9a-f]{2})/([0-9a-f]{64})(\.xz)?$")
CHANNEL_RE = re.compile(r"^/channels/([A-Za-z0-9_][A-Za-z0-9._-]*)/manifest\.dkm$")


class State:
    def __init__(self, args):
        self.args = args
        self.reset()

    def reset(self):
        self.tree = self.args.get("update_tree", "")
        self.prefix = self.args.get("update_prefix", "").rstrip("/")
        self.manifest_tree = ""
        self.manifest_status = 0
        self.switches = {"missing": {}, "corrupt": {}, "drop": {}, "stall": {}, "flood": {}}
        self.stall_ms = 120000
        self.throttle_kbps = 0
        self.blob_requests = {}
        # Set: manifests are answered. Kept across resets so a waiting
        # request is let go too.
        if not hasattr(self, "released"):
            self.released = threading.Event()
        self.released.set()


STATE = None


def _take(kind, h):
    """Consumes one use of a switch for blob h; returns its extra value."""
    table = STATE.switches[kind]
    key = h if h in table else ("*" if "*" in table else None)
    if key is None:
        return None
    entry = table[key]
    count, extra = (entry[0], entry[1]) if isinstance(entry, list) else (entry, True)
    if count == 0:
        return None
    if count > 0:
        if isinstance(entry, list):
            table[key] = [count - 1, extra]
        else:
            table[key] = count - 1
    return extra


def _strip(path):
    if STATE.prefix:
        if not path.startswith(STATE.prefix + "/"):
            return None
        return path[len(STATE.prefix):]
    return path


def handle(req):
    path = _strip(req.path)
    if path is None:
        return None
    m = CHANNEL_RE.match(path)
    if m:
        STATE.released.wait(120)
        with LOCK:
            status = STATE.manifest_status
            tree = STATE.manifest_tree or STATE.tree
        if status:
            return Response(status, "unavailable")
        f = os.path.join(tree, "channels", m.group(1), "manifest.dkm")
        if not tree or not os.path.isfile(f):
            return Response(404, "no such channel")
        return Response(200, file=f, content_type="application/octet-stream")
    m = BLOB_RE.match(path)
    if not m:
        return None
    h = m.group(2)
    with LOCK:
        STATE.blob_requests[h] = STATE.blob_requests.get(h, 0) + 1
        missing = _take("missing", h)
        corrupt = _take("corrupt", h)
        drop = _take("drop", h)
        stall = _take("stall", h)
        flood = _take("flood", h)
        stall_ms = STATE.stall_ms
        kbps = STATE.throttle_kbps
        tree = STATE.tree
    f = os.path.join(tree, "blobs", m.group(1), h + (m.group(3) or ""))
    if flood is not None:
        return _flood(req, int(flood))
    if missing is not None or not os.path.isfile(f):
        return Response(404, "no such blob")
    opts = {"range_ok": True, "content_type": "application/octet-stream"}
    if drop is not None:
        opts["drop_after"] = int(drop)
    if stall is not None:
        opts["stall_after"] = int(stall)
        opts["stall_ms"] = stall_ms
    if corrupt is not None:
        with open(f, "rb") as fh:
            data = bytearray(fh.read())
        if data:
            data[len(data) // 2] ^= 0x5A
        return Response(200, bytes(data), **opts)
    if kbps:
        return _throttled(req, f, kbps)
    return Response(200, file=f, **opts)


def _flood(req, size):
    """Streams size zero bytes, whatever was asked for, until the client leaves."""
    h = req.handler
    h.send_response(200)
    h.send_header("Content-Length", str(size))
    h.send_header("Content-Type", "application/octet-stream")
    h.end_headers()
    chunk = bytes(64 * 1024)
    sent = 0
    try:
        while sent < size:
            n = min(len(chunk), size - sent)
            h.wfile.write(chunk[:n])
            sent += n
        h.wfile.flush()
    except OSError:
        pass
    return Response.handled()


def _throttled(req, f, kbps):
    """Streams the file (honouring an open-ended Range) at about kbps KiB/s."""
    size = os.path.getsize(f)
    start = 0
    rng = req.headers.get("Range", "")
    m = re.match(r"bytes=(\d+)-$", rng)
    if m:
        start = int(m.group(1))
        if start >= size:
            return Response(416, "")
    h = req.handler
    h.send_response(206 if start else 200)
    h.send_header("Content-Length", str(size - start))
    if start:
        h.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
    h.send_header("Content-Type", "application/octet-stream")
    h.end_headers()
    step = 16 * 1024
    try:
        with open(f, "rb") as fh:
            fh.seek(start)
            while True:
                chunk = fh.read(step)
                if not chunk:
                    break
                h.wfile.write(chunk)
                h.wfile.flush()
                time.sleep(step / 1024.0 / kbps)
    except OSError:
        pass
    return Response.handled()


def control(req):
    if req.method == "GET":
        with LOCK:
            return {"tree": STATE.tree, "prefix": STATE.prefix, "switches": STATE.switches,
                    "blob_requests": dict(STATE.blob_requests)}
    spec = req.json() or {}
    with LOCK:
        if "tree" in spec:
            STATE.tree = spec["tree"] or ""
        if "prefix" in spec:
            STATE.prefix = (spec["prefix"] or "").rstrip("/")
        if "manifest_tree" in spec:
            STATE.manifest_tree = spec["manifest_tree"] or ""
        if "manifest_status" in spec:
            STATE.manifest_status = int(spec["manifest_status"] or 0)
        if "manifest_hold" in spec:
            if spec["manifest_hold"]:
                STATE.released.clear()
            else:
                STATE.released.set()
        for kind in ("missing", "corrupt", "drop", "stall", "flood"):
            if kind in spec:
                STATE.switches[kind] = dict(spec[kind] or {})
        if "stall_ms" in spec:
            STATE.stall_ms = int(spec["stall_ms"])
        if "throttle_kbps" in spec:
            STATE.throttle_kbps = int(spec["throttle_kbps"] or 0)
    return json_response({"ok": True})


def register(app):
    global STATE
    STATE = State(app.args)
    app.route("GET", "/", handle, prefix=True)
    app.control("update", control)
    app.on_reset(STATE.reset)
