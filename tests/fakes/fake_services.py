#!/usr/bin/env python3
"""Local HTTPS fakes of the game's online services, for tests and the demo.

Python 3 standard library only, plus the openssl command-line tool, which
makes a fresh test CA, an intermediate and a server certificate for
127.0.0.1 and localhost on every run. Listens on 127.0.0.1 only.

Run:
    fake_services.py [--port N] [--http-port N] [--workdir DIR]
                     [--plugins all|none|name,name] [--names SAN,SAN]
                     [--full-chain] [--set key=value ...] [--stdin-lifeline]
                     [--verbose]

When serving, one line is printed on stdout and flushed:
    READY {"port": P, "http_port": H, "base": "https://127.0.0.1:P",
           "http_base": "http://127.0.0.1:H", "ca": ".../ca.pem",
           "ca_der": ".../ca.der", "workdir": "..."}
"port" is the HTTPS port, "http_port" a plain-HTTP port serving the same
routes. With --stdin-lifeline the program ends when its standard input
reaches end of file (its starter went away); SIGTERM ends it at any time.

Plug-in interface (stable; other fakes are written against it)
---------------------------------------------------------------
Every module tests/fakes/svc_<name>.py that is selected by --plugins (all of
them by default) is imported and its register(app) is called once, before
the server starts. Plug-ins import what they need with
    from fake_services import Response, json_response, text_response, failure_response
and use the App object they are given:

    app.route(method, path, handler, prefix=False)
        method is "GET", "POST", ... or "*"; path is matched exactly, or as a
        prefix when prefix=True (the longest prefix wins).
        handler(req) returns a Response, or a dict/list (sent as JSON 200),
        or a str/bytes (sent as 200 body), or None (404).
    app.control(name, handler)
        POST/GET /_ctl/<name> and /_ctl/<name>/<anything> call handler(req);
        its return value is sent like a route's. Use it for failure
        switches a test flips at run time.
    app.on_reset(fn)          fn() is called by POST /_ctl/reset.
    app.args                  dict of --set key=value pairs.
    app.workdir               folder of this run (certificates live here).
    app.base_url, app.http_base_url, app.ca_file   (set before serving).
    app.note(text)            a line on stderr, for diagnostics.

The request object req has: method, path (no query), query (dict of lists,
from the query string), raw_path (path with query), headers (case-
insensitive mapping), body (bytes), json() (parsed body or None), tls
(bool), client (address pair), and handler (the BaseHTTPRequestHandler, for
plug-ins that must write the socket themselves; they then return
Response.handled()).

Response(status=200, body=b"", headers=None, reason=None, **options)
    body: bytes or str. headers: dict or list of pairs. reason: status text.
    Options:
      content_type  sets Content-Type.
      file          path of a file to stream instead of body.
      size          generated body of this many bytes (see pattern) instead
                    of body; never held in memory.
      pattern       True: byte i of a generated body is i % 251 (default);
                    False: every byte is fill (default b"x").
      range_ok      honour "Range: bytes=a-" / "bytes=a-b": 206 with
                    Content-Range, 416 when a is at or past the end.
      delay_ms      wait before sending anything.
      stall_after   send that many body bytes, then go silent for stall_ms
                    (default 120000) and close.
      drop_after    send that many body bytes, then close the connection
                    (the declared length is not reached).
      raw           bytes written verbatim as the whole response, then the
                    connection is closed.
      close         send "Connection: close" and close after the response.
      chunk_size, chunk_delay_ms
                    send the body in pieces of chunk_size bytes with a pause
                    of chunk_delay_ms after each (a slow but steady server).

Generic test routes and control endpoints (not written to the request log)
---------------------------------------------------------------------------
POST /_ctl/route   body: {"method": "GET"|"*", "path": "/x", "prefix": false,
                   ...Response fields...} or {..., "responses": [{...}, ...]}
                   (the n-th matching request gets responses[n], the last one
                   repeats). Response fields as JSON: status, reason, headers,
                   body (text), body_b64, content_type, size, pattern, fill,
                   range (range_ok), delay_ms, stall_after, stall_ms,
                   drop_after, raw_b64, close, chunk_size, chunk_delay_ms,
                   redirect (Location; status 302
                   unless given). A route with the same method and path
                   replaces the earlier one. Test routes win over plug-ins.
POST /_ctl/reset   forget test routes, the request log and the counters, and
                   call the plug-ins' reset hooks.
GET  /_ctl/log     the request log: [{"method", "path", "raw_path",
                   "headers": [[name, value], ...], "body_b64", "body_len",
                   "tls"}, ...] in arrival order.
GET  /_ctl/stats   {"connections": accepted TCP connections on both ports,
                   "tls_connections": n, "http_connections": n}; connections
                   that opened with a control request are not counted.
GET  /_echo        the request as JSON (method, path, headers, body text).
"""

import argparse
import base64
import importlib.util
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
CHUNK = 64 * 1024

# Plug-ins import this module by name even when it runs as a script.
sys.modules.setdefault("fake_services", sys.modules[__name__])


class Response:
    def __init__(self, status=200, body=b"", headers=None, reason=None, *,
                 content_type=None, file=None, size=None, pattern=True,
                 fill=b"x", range_ok=False, delay_ms=0, stall_after=None,
                 stall_ms=120000, drop_after=None, raw=None, close=False,
                 chunk_size=None, chunk_delay_ms=0):
        self.status = int(status)
        self.body = body.encode() if isinstance(body, str) else bytes(body or b"")
        if isinstance(headers, dict):
            headers = list(headers.items())
        self.headers = [(str(k), str(v)) for k, v in (headers or [])]
        self.reason = reason
        if content_type:
            self.headers.append(("Content-Type", content_type))
        self.file = file
        self.size = size
        self.pattern = pattern
        self.fill = fill.encode() if isinstance(fill, str) else fill
        self.range_ok = range_ok
        self.delay_ms = delay_ms
        self.stall_after = stall_after
        self.stall_ms = stall_ms
        self.drop_after = drop_after
        self.raw = raw
        self.close = close
        self.chunk_size = chunk_size
        self.chunk_delay_ms = chunk_delay_ms
        self.is_handled = False

    @staticmethod
    def handled():
        r = Response()
        r.is_handled = True
        return r

    @classmethod
    def from_spec(cls, s):
        headers = s.get("headers") or []
        if isinstance(headers, dict):
            headers = list(headers.items())
        headers = [tuple(h) for h in headers]
        status = s.get("status")
        if s.get("redirect") is not None:
            headers.append(("Location", s["redirect"]))
            status = status or 302
        body = s.get("body", "")
        if "body_b64" in s:
            body = base64.b64decode(s["body_b64"])
        raw = base64.b64decode(s["raw_b64"]) if "raw_b64" in s else None
        return cls(status or 200, body, headers, s.get("reason"),
                   content_type=s.get("content_type"), file=s.get("file"),
                   size=s.get("size"), pattern=s.get("pattern", True),
                   fill=s.get("fill", "x"), range_ok=s.get("range", False),
                   delay_ms=s.get("delay_ms", 0), stall_after=s.get("stall_after"),
                   stall_ms=s.get("stall_ms", 120000), drop_after=s.get("drop_after"),
                   raw=raw, close=s.get("close", False), chunk_size=s.get("chunk_size"),
                   chunk_delay_ms=s.get("chunk_delay_ms", 0))

    def total_length(self):
        if self.file is not None:
            return os.path.getsize(self.file)
        if self.size is not None:
            return int(self.size)
        return len(self.body)

    def read(self, offset, n):
        """Body bytes [offset, offset + n)."""
        if self.file is not None:
            with open(self.file, "rb") as f:
                f.seek(offset)
                return f.read(n)
        if self.size is not None:
            n = max(0, min(n, int(self.size) - offset))
            if not self.pattern:
                return (self.fill * n)[:n] if len(self.fill) != 1 else self.fill * n
            return pattern_bytes(offset, n)
        return self.body[offset:offset + n]


_PATTERN = bytes(i % 251 for i in range(251 * 64))


def pattern_bytes(offset, n):
    """Byte i of a generated body is i % 251."""
    out = bytearray()
    pos = offset
    while len(out) < n:
        start = pos % 251
        take = min(n - len(out), len(_PATTERN) - start)
        out += _PATTERN[start:start + take]
        pos += take
    return bytes(out)


def json_response(obj, status=200, headers=None):
    return Response(status, json.dumps(obj, ensure_ascii=False).encode(), headers,
                    content_type="application/json; charset=utf-8")


def text_response(text, status=200, content_type="text/plain; charset=utf-8", headers=None):
    return Response(status, text, headers, content_type=content_type)


def failure_response(kind):
    """The broken answers the service plug-ins can be switched to: "500html",
    "502html", "badjson" (a truncated JSON body) or "drop" (the connection
    closes without an answer). None for anything else."""
    if kind == "500html":
        return Response(500, "<html><body><h1>500 Internal Server Error</h1></body></html>",
                        content_type="text/html")
    if kind == "502html":
        return Response(502, "<html><body>Bad Gateway</body></html>", content_type="text/html")
    if kind == "badjson":
        return Response(200, "{\"ok\": tru", content_type="application/json")
    if kind == "drop":
        return Response(200, raw=b"")
    return None


class Request:
    def __init__(self, handler, method, raw_path, body, tls):
        self.handler = handler
        self.method = method
        self.raw_path = raw_path
        parts = urllib.parse.urlsplit(raw_path)
        self.path = parts.path
        self.query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        self.headers = handler.headers
        self.body = body
        self.tls = tls
        self.client = handler.client_address
        self.app = handler.server.app

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return None


class App:
    def __init__(self, workdir, args):
        self.workdir = workdir
        self.args = args
        self.base_url = ""
        self.http_base_url = ""
        self.ca_file = ""
        self.lock = threading.Lock()
        self.plugin_routes = []   # (method, path, prefix, handler)
        self.controls = {}
        self.reset_hooks = []
        self.test_routes = {}     # (method, path) -> {"prefix", "responses", "hits"}
        self.request_log = []
        self.stats = {"connections": 0, "tls_connections": 0, "http_connections": 0}
        self.verbose = False

    # --- plug-in API ---
    def route(self, method, path, handler, prefix=False):
        self.plugin_routes.append((method.upper(), path, prefix, handler))

    def control(self, name, handler):
        self.controls[name] = handler

    def on_reset(self, fn):
        self.reset_hooks.append(fn)

    def note(self, text):
        sys.stderr.write("fake_services: %s\n" % text)
        sys.stderr.flush()

    # --- dispatch ---
    def count_connection(self, tls, step=1):
        with self.lock:
            self.stats["connections"] += step
            self.stats["tls_connections" if tls else "http_connections"] += step

    def dispatch(self, req):
        if req.path == "/_ctl" or req.path.startswith("/_ctl/"):
            return self.dispatch_control(req)
        with self.lock:
            self.request_log.append({
                "method": req.method, "path": req.path, "raw_path": req.raw_path,
                "headers": [[k, v] for k, v in req.headers.items()],
                "body_b64": base64.b64encode(req.body).decode(), "body_len": len(req.body),
                "tls": req.tls,
            })
            spec = self.match_test_route(req)
        if spec is not None:
            return Response.from_spec(spec)
        if req.path == "/_echo":
            return json_response({"method": req.method, "path": req.path,
                                  "headers": [[k, v] for k, v in req.headers.items()],
                                  "body": req.body.decode("utf-8", "replace")})
        handler = self.match_plugin_route(req)
        if handler is None:
            return text_response("not found", 404)
        return handler(req)

    def match_test_route(self, req):
        best = None
        for (method, path), r in self.test_routes.items():
            if method not in ("*", req.method):
                continue
            if path == req.path or (r["prefix"] and req.path.startswith(path)):
                key = (path == req.path, len(path), method != "*")
                if best is None or key > best[0]:
                    best = (key, r)
        if best is None:
            return None
        r = best[1]
        i = min(r["hits"], len(r["responses"]) - 1)
        r["hits"] += 1
        return r["responses"][i]

    def match_plugin_route(self, req):
        best = None
        for method, path, prefix, handler in self.plugin_routes:
            if method not in ("*", req.method):
                continue
            if path == req.path or (prefix and req.path.startswith(path)):
                key = (path == req.path, len(path))
                if best is None or key > best[0]:
                    best = (key, handler)
        return best[1] if best else None

    def dispatch_control(self, req):
        name = req.path[len("/_ctl/"):] if req.path.startswith("/_ctl/") else ""
        head = name.split("/", 1)[0]
        if name == "route" and req.method == "POST":
            spec = req.json()
            if not isinstance(spec, dict) or "path" not in spec:
                return json_response({"error": "route needs a JSON object with a path"}, 400)
            responses = spec.get("responses") or [spec]
            with self.lock:
                self.test_routes[(spec.get("method", "GET").upper(), spec["path"])] = {
                    "prefix": bool(spec.get("prefix", False)), "responses": responses, "hits": 0}
            return json_response({"ok": True})
        if name == "reset" and req.method == "POST":
            with self.lock:
                self.test_routes.clear()
                self.request_log.clear()
                for k in self.stats:
                    self.stats[k] = 0
            for fn in self.reset_hooks:
                fn()
            return json_response({"ok": True})
        if name == "log":
            with self.lock:
                return json_response(list(self.request_log))
        if name == "stats":
            with self.lock:
                return json_response(dict(self.stats))
        if head in self.controls:
            return self.controls[head](req)
        return json_response({"error": "unknown control " + name}, 404)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "DKLFake/1"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.app.verbose:
            sys.stderr.write("fake_services: %s\n" % (fmt % args))

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = bytearray()
            while True:
                line = self.rfile.readline(1024)
                n = int(line.split(b";")[0].strip() or b"0", 16)
                if n == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(n)
                self.rfile.readline(16)
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def handle_any(self):
        app = self.server.app
        body = self.read_body()
        req = Request(self, self.command, self.path, body, self.server.tls)
        first = not getattr(self, "seen_request", False)
        self.seen_request = True
        if first and (req.path == "/_ctl" or req.path.startswith("/_ctl/")):
            # A test's own control calls are not traffic of the client under test.
            app.count_connection(self.server.tls, -1)
        try:
            result = app.dispatch(req)
        except Exception:  # a broken plug-in answers 500 instead of killing the connection thread
            app.note("handler failed:\n" + traceback.format_exc())
            result = text_response("internal error", 500)
        if isinstance(result, Response) and result.is_handled:
            return
        if result is None:
            result = text_response("not found", 404)
        elif isinstance(result, (dict, list)):
            result = json_response(result)
        elif isinstance(result, (str, bytes)):
            result = Response(200, result)
        elif isinstance(result, tuple):
            result = Response(*result)
        self.write_response(result)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = handle_any

    def sleep_ms(self, ms):
        end = time.monotonic() + ms / 1000.0
        while time.monotonic() < end and not self.server.app_stopping.is_set():
            time.sleep(min(0.05, max(0.0, end - time.monotonic())))

    def drop(self):
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def write_response(self, r):
        if r.delay_ms:
            self.sleep_ms(r.delay_ms)
        if r.raw is not None:
            self.wfile.write(r.raw)
            self.drop()
            return
        total = r.total_length()
        status, start, end = r.status, 0, total
        headers = list(r.headers)
        rng = self.headers.get("Range", "")
        if r.range_ok and rng.startswith("bytes="):
            first, _, last = rng[6:].split(",")[0].strip().partition("-")
            try:
                a = int(first)
                b = int(last) if last else total - 1
            except ValueError:
                a, b = None, None
            if a is not None:
                if a >= total:
                    status, start, end = 416, 0, 0
                    headers.append(("Content-Range", "bytes */%d" % total))
                    r = Response(416, b"", headers)
                else:
                    b = min(b, total - 1)
                    status, start, end = 206, a, b + 1
                    headers.append(("Content-Range", "bytes %d-%d/%d" % (a, b, total)))
        if r.range_ok:
            headers.append(("Accept-Ranges", "bytes"))
        self.send_response_only(status, r.reason)
        self.send_header("Date", self.date_time_string())
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(end - start))
        if r.close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD" or status in (204, 304) or status < 200:
            self.wfile.flush()
            return
        limit = end - start
        cut, stall = None, False
        if r.stall_after is not None:
            cut, stall = int(r.stall_after), True
        if r.drop_after is not None and (cut is None or int(r.drop_after) < cut):
            cut, stall = int(r.drop_after), False
        sent = 0
        while sent < limit and (cut is None or sent < cut):
            n = min(int(r.chunk_size or CHUNK), limit - sent)
            if cut is not None:
                n = min(n, cut - sent)
            data = r.read(start + sent, n)
            if not data:
                break
            self.wfile.write(data)
            sent += len(data)
            if r.chunk_delay_ms and sent < limit:
                self.wfile.flush()
                self.sleep_ms(r.chunk_delay_ms)
        self.wfile.flush()
        if cut is not None and cut <= sent < limit:
            if stall:
                self.sleep_ms(r.stall_ms)
            self.drop()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    request_queue_size = 64

    def __init__(self, app, port, tls_context, stopping):
        self.app = app
        self.tls_context = tls_context
        self.tls = tls_context is not None
        self.app_stopping = stopping
        super().__init__(("127.0.0.1", port), Handler)

    def process_request(self, request, client_address):
        self.app.count_connection(self.tls)
        super().process_request(request, client_address)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a silent
        # client never holds up the accept loop.
        if self.tls_context is not None:
            request.settimeout(30)
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            request.settimeout(None)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, ssl.SSLError, socket.timeout, BrokenPipeError)):
            return
        if self.app.verbose:
            super().handle_error(request, client_address)


def run_openssl(args, workdir):
    subprocess.run(["openssl"] + args, cwd=workdir, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(workdir, names, full_chain):
    """Test root -> intermediate -> server certificate, EC P-256 keys."""
    def key(name):
        run_openssl(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-out", name], workdir)

    def ext(name, text):
        with open(os.path.join(workdir, name), "w") as f:
            f.write(text)

    key("ca.key")
    run_openssl(["req", "-x509", "-new", "-key", "ca.key", "-sha256", "-days", "3650",
                 "-subj", "/O=DKL Tests/CN=DKL Test Root %d" % os.getpid(),
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 "-out", "ca.pem"], workdir)
    run_openssl(["x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der"], workdir)

    key("int.key")
    run_openssl(["req", "-new", "-key", "int.key", "-subj", "/O=DKL Tests/CN=DKL Test Intermediate",
                 "-out", "int.csr"], workdir)
    ext("int.ext", "basicConstraints=critical,CA:TRUE,pathlen:0\n"
                   "keyUsage=critical,keyCertSign,cRLSign\n"
                   "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    run_openssl(["x509", "-req", "-in", "int.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-sha256",
                 "-days", "3000", "-extfile", "int.ext", "-out", "int.pem"], workdir)

    key("server.key")
    run_openssl(["req", "-new", "-key", "server.key", "-subj", "/O=DKL Tests/CN=" + names[0].split(":", 1)[1],
                 "-out", "server.csr"], workdir)
    ext("server.ext", "basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=serverAuth\n"
                      "subjectAltName=" + ",".join(names) + "\n"
                      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    run_openssl(["x509", "-req", "-in", "server.csr", "-CA", "int.pem", "-CAkey", "int.key",
                 "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-sha256",
                 "-days", "825", "-extfile", "server.ext", "-out", "server.pem"], workdir)

    chain = os.path.join(workdir, "chain.pem")
    with open(chain, "w") as out:
        parts = ["server.pem", "int.pem"] + (["ca.pem"] if full_chain else [])
        for p in parts:
            with open(os.path.join(workdir, p)) as f:
                out.write(f.read())
    return chain, os.path.join(workdir, "server.key")


def load_plugins(app, which):
    if which == "none":
        return
    names = None if which == "all" else [n.strip() for n in which.split(",") if n.strip()]
    found = sorted(f[4:-3] for f in os.listdir(HERE) if f.startswith("svc_") and f.endswith(".py"))
    for name in (found if names is None else names):
        path = os.path.join(HERE, "svc_%s.py" % name)
        spec = importlib.util.spec_from_file_location("svc_" + name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.register(app)


def main():
    p = argparse.ArgumentParser(description="Local HTTPS fakes of the game's services")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--http-port", type=int, default=0)
    p.add_argument("--workdir")
    p.add_argument("--plugins", default="all")
    p.add_argument("--names", default="DNS:localhost,IP:127.0.0.1",
                   help="subjectAltName entries of the server certificate")
    p.add_argument("--full-chain", action="store_true", help="send the root with the chain")
    p.add_argument("--set", action="append", default=[], metavar="KEY=VALUE")
    p.add_argument("--stdin-lifeline", action="store_true")
    p.add_argument("--verbose", action="store_true")
    a = p.parse_args()

    own_workdir = a.workdir is None
    workdir = tempfile.mkdtemp(prefix="dklfake.") if own_workdir else os.path.abspath(a.workdir)
    os.makedirs(workdir, exist_ok=True)
    stopping = threading.Event()

    def cleanup_and_exit(code=0):
        # No locks here: SIGTERM may land while the lifeline is already on
        # its way out, and the handler runs on the same thread.
        if own_workdir:
            shutil.rmtree(workdir, ignore_errors=True)
        os._exit(code)

    signal.signal(signal.SIGTERM, lambda *_: cleanup_and_exit(0))
    signal.signal(signal.SIGINT, lambda *_: cleanup_and_exit(0))

    try:
        chain, key = make_certificates(workdir, [n.strip() for n in a.names.split(",")], a.full_chain)
    except subprocess.CalledProcessError as e:
        sys.stderr.write("fake_services: openssl failed: %s\n" % e.stderr.decode(errors="replace"))
        cleanup_and_exit(2)

    args = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in a.set)
    app = App(workdir, args)
    app.verbose = a.verbose
    app.ca_file = os.path.join(workdir, "ca.pem")

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(chain, key)
    ctx.set_alpn_protocols(["http/1.1"])

    https = Server(app, a.port, ctx, stopping)
    http = Server(app, a.http_port, None, stopping)
    port, http_port = https.server_address[1], http.server_address[1]
    app.base_url = "https://127.0.0.1:%d" % port
    app.http_base_url = "http://127.0.0.1:%d" % http_port

    try:
        load_plugins(app, a.plugins)
    except Exception:
        sys.stderr.write("fake_services: plug-in failed:\n" + traceback.format_exc())
        cleanup_and_exit(3)

    for srv in (https, http):
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    ready = {"port": port, "http_port": http_port, "base": app.base_url,
             "http_base": app.http_base_url, "ca": app.ca_file,
             "ca_der": os.path.join(workdir, "ca.der"), "workdir": workdir}
    sys.stdout.write("READY " + json.dumps(ready) + "\n")
    sys.stdout.flush()

    if a.stdin_lifeline:
        while sys.stdin.buffer.read(4096):
            pass
        cleanup_and_exit(0)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
