#!/usr/bin/env python3
"""A web server on 127.0.0.1:<port> whose every answer is a body of 100 MB
sent 4 KB every 50 ms: a download that stays open for minutes without
filling the sockets' buffers, so a cut connection is seen by the client at
once."""
import socketserver
import sys
import time
from http.server import BaseHTTPRequestHandler


class Trickle(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(100 * 1024 * 1024))
        self.end_headers()
        chunk = b"x" * 4096
        try:
            while True:
                self.wfile.write(chunk)
                self.wfile.flush()
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        sys.stderr.write("%s\n" % (self.requestline,))


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", int(sys.argv[1])), Trickle).serve_forever()
