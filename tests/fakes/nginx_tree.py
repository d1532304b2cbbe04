#!/usr/bin/python3
"""Serves a published update tree (channels/… and blobs/…) over HTTPS with
Debian's nginx on loopback: the web server a real update service runs. The
Python fake (fake_services.py) stays for what a plain file server cannot do
(failure modes, refusals, the other services).

nginx runs in the foreground as a child of this program, as the calling
user, with its own prefix, configuration, logs and pid file in the work
folder; it is stopped when this program ends.

Run:
    nginx_tree.py --tree DIR [--prefix /upd] [--workdir DIR]
                  [--cert CHAIN --key KEY --ca CA] [--limit-rate 160k]
                  [--workers N] [--stdin-lifeline]

Without --cert a fresh test CA and server certificate are made (as the
fakes make theirs); with it, a certificate of the fakes can be reused so
that one CA file trusts both servers. When serving, one line is printed:
    READY {"port": P, "base": "https://127.0.0.1:P<prefix>",
           "root": "https://127.0.0.1:P", "ca": ".../ca.pem",
           "access_log": "...", "workdir": "...", "pid": nginx pid}
GET <root>/_status answers nginx's stub status: its "requests" count grows
when a request starts (the access log is written when one ends). The access
log has one line per request: method, path, the Range header ("-" when
absent), status and body bytes sent.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NGINX = "/usr/sbin/nginx"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config(work, tree, prefix, port, chain, key, limit_rate, workers):
    # Running as root, nginx would hand its workers to "nobody", who may not
    # read a private scratch folder: keep the caller's user either way.
    user = "user root root;\n" if os.geteuid() == 0 else ""
    limit = "limit_rate %s;" % limit_rate if limit_rate else ""
    return f"""{user}daemon off;
worker_processes {workers};
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    log_format tree '$request_method $uri "$http_range" $status $body_bytes_sent';
    access_log {work}/access.log tree;
    client_body_temp_path {work}/tmp/body;
    proxy_temp_path {work}/tmp/proxy;
    fastcgi_temp_path {work}/tmp/fastcgi;
    uwsgi_temp_path {work}/tmp/uwsgi;
    scgi_temp_path {work}/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {chain};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache shared:tls:10m;
        location = /_status {{ stub_status; access_log off; }}
        location {prefix}/ {{
            alias {tree}/;
            {limit}
        }}
    }}
}}
"""


def die_with_parent():
    # nginx goes away with this program, even when it is killed.
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def main():
    p = argparse.ArgumentParser(description="Serve a published update tree with nginx")
    p.add_argument("--tree", required=True)
    p.add_argument("--prefix", default="")
    p.add_argument("--workdir")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca")
    p.add_argument("--limit-rate", default="")
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--stdin-lifeline", action="store_true")
    a = p.parse_args()

    own = a.workdir is None
    work = tempfile.mkdtemp(prefix="dklnginx.") if own else os.path.abspath(a.workdir)
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    prefix = "/" + a.prefix.strip("/") if a.prefix.strip("/") else ""
    tree = os.path.abspath(a.tree)
    proc = None

    def stop(code=0):
        if proc and proc.poll() is None:
            proc.terminate()  # fast shutdown of the master and its workers
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)
        if own:
            shutil.rmtree(work, ignore_errors=True)
        os._exit(code)

    signal.signal(signal.SIGTERM, lambda *_: stop(0))
    signal.signal(signal.SIGINT, lambda *_: stop(0))

    if a.cert:
        chain, key, ca = a.cert, a.key, a.ca
    else:
        sys.path.insert(0, HERE)
        from fake_services import make_certificates
        chain, key = make_certificates(work, ["DNS:localhost", "IP:127.0.0.1"], False)
        ca = os.path.join(work, "ca.pem")

    # The port is picked here and may be taken in between: try a few.
    for _ in range(5):
        port = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(config(work, tree, prefix, port, chain, key, a.limit_rate, a.workers))
        proc = subprocess.Popen([NGINX, "-p", work, "-e", os.path.join(work, "error.log"),
                                 "-c", conf], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=die_with_parent)
        up = False
        for _ in range(300):
            if proc.poll() is not None:
                break
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    up = True
                    break
            except OSError:
                time.sleep(0.05)
        if up:
            break
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        proc = None
    if proc is None:
        try:
            with open(os.path.join(work, "error.log")) as f:
                sys.stderr.write("nginx_tree: nginx did not start:\n" + f.read())
        except OSError:
            sys.stderr.write("nginx_tree: nginx did not start\n")
        stop(2)

    root = "https://127.0.0.1:%d" % port
    ready = {"port": port, "base": root + prefix, "root": root, "ca": ca,
             "access_log": os.path.join(work, "access.log"), "workdir": work, "pid": proc.pid}
    sys.stdout.write("READY " + json.dumps(ready) + "\n")
    sys.stdout.flush()

    if a.stdin_lifeline:
        while sys.stdin.buffer.read(4096):
            pass
        stop(0)
    proc.wait()
    stop(0)


if __name__ == "__main__":
    main()
