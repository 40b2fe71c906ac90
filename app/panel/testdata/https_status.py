#!/usr/bin/python3
"""HTTPS server on loopback for the network diagnosis tests. Arguments: the
certificate file, its key file, and what every GET of any path gets: a
status code (answered with a short body), or "silent" (the connection is
taken and nothing is ever answered). Binds 127.0.0.1 on a free port (or the
port given fourth), prints the port, then serves until killed; each request
line is printed as it arrives."""
import http.server
import socketserver
import ssl
import sys
import time

CERT, KEY, MODE = sys.argv[1], sys.argv[2], sys.argv[3]
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0
ADDRESS = sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("GET %s %s" % (self.headers.get("host", ""), self.path), flush=True)
        if MODE == "silent":
            time.sleep(60)
            return
        body = b"diagnosis\n"
        self.send_response(int(MODE))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server((ADDRESS, PORT), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
