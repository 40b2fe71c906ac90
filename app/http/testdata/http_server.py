#!/usr/bin/python3
"""Loopback HTTP server for the app's request tests. Prints its port, then
serves fixed routes until killed."""
import http.server
import json
import sys
import time

PROFILE = b"mixed-port: 7890\nmode: rule\nproxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 9}\n"
ROUTES = {
    "/sub": (200, {"Content-Disposition": "attachment; filename*=UTF-8''My%20Sub.yaml",
                   "subscription-userinfo": "upload=1; download=2; total=30; expire=1700000000"}, PROFILE),
    "/plain": (200, {}, PROFILE),
    "/empty": (200, {}, b""),
    "/expired": (200, {}, b'{"error":"token expired"}'),
    "/proxyless": (200, {}, b"mixed-port: 7890\nmode: rule\n"),
    "/missing": (404, {}, PROFILE),
    "/invalid": (200, {}, b"invalid: ["),
    "/ip/good": (200, {}, json.dumps({"ip": "192.0.2.7", "country_code": "NL"}).encode()),
    "/ip/nokey": (200, {}, json.dumps({"ip": "192.0.2.8"}).encode()),
    "/ip/number": (200, {}, json.dumps({"ip": 5, "cc": "DE"}).encode()),
    "/ip/gone": (500, {}, b"{}"),
    "/update/newer": (200, {}, json.dumps({"version": "v9.0.0", "body": "notes", "download_url": " https://d/x ",
                                           "force_update": " 1 "}).encode()),
    "/update/macos": (200, {}, json.dumps({"version": "1.0.0", "download_url": "https://top/x", "force_update": True,
                                           "platforms": {"macos": {"version": "9.1.0", "body": "mac"}}}).encode()),
    "/update/older": (200, {}, json.dumps({"version": "0.0.1"}).encode()),
    "/update/ftp": (200, {}, json.dumps({"version": "9.0.0", "download_url": "ftp://h/x"}).encode()),
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/ip/slow":
            time.sleep(0.5)
            path = "/ip/good"
        if path == "/ua":
            body = self.headers.get("user-agent", "").encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if path in ("/big", "/big-unsized", "/trickle"):
            self.stream(path)
            return
        status, headers, body = ROUTES.get(path, (404, {}, b""))
        self.send_response(status)
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, path):
        """A 4 MiB body told by its length or only counted, or a byte every
        0.3 s for up to 30 s; the client may hang up at any point."""
        self.send_response(200)
        if path == "/big":
            self.send_header("Content-Length", str(4 << 20))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        try:
            if path == "/trickle":
                for _ in range(100):
                    self.wfile.write(b"#")
                    self.wfile.flush()
                    time.sleep(0.3)
            else:
                for _ in range(64):
                    self.wfile.write(b"x" * (64 << 10))
        except OSError:
            pass

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
