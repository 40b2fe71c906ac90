#!/usr/bin/python3
"""Loopback file server for the app's end-to-end tests. Serves the files of
the folder given as its argument, reread at every request so a test can
change a subscription between downloads; answers /ip with a fixed address
record. Every request is appended to requests.log in that folder as
"<path>\t<user-agent>". Binds the loopback address given second (default
127.0.0.1). Prints its port, then serves until killed."""
import http.server
import json
import os
import sys

ROOT = sys.argv[1]
LOG = os.path.join(ROOT, "requests.log")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        with open(LOG, "a") as log:
            log.write("%s\t%s\n" % (path, self.headers.get("user-agent", "")))
        if path == "/ip":
            body = json.dumps({"ip": "192.0.2.7", "country_code": "NL"}).encode()
        else:
            file = os.path.join(ROOT, os.path.basename(path))
            if not os.path.isfile(file):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(file, "rb") as f:
                body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
