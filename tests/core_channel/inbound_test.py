"""Drives the real NorvaneCore's inbound listeners with slow, idle, leaving
and hostile clients: every handshake has a deadline, descriptors running out
do not stop the command channel, the HTTP proxy forwards absolute-form https
requests and aborts the upstream request of a client that left, and ports
out of range are refused.

Usage: inbound_test.py <path of NorvaneCore> [unittest arguments]"""

import json
import os
import resource
import select
import socket
import ssl
import sys
import threading
import time
import unittest
import http.server

from core_client import Core, CoreTestCase, CountingServer, free_port, make_cert, start_http_server, wait_for

BINARY = None
# The listeners' handshake deadline, in seconds.
HANDSHAKE_DEADLINE = 10


def request(port, payload, want=b"\r\n\r\n", timeout=5):
    """Sends payload to the core's port; what comes back until `want` was
    seen, the core closed, or the time is up."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        return read_until(s, want)


def read_until(s, want):
    got = b""
    try:
        while want not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    return got


def read_response(s):
    """One response with a Content-Length body from socket s."""
    got = read_until(s, b"\r\n\r\n")
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            break
        body += chunk
    return head, body


def closed_by_peer(s, wait):
    """True when the peer closed (or reset) s within `wait` seconds; what it
    sends meanwhile is read and dropped."""
    until = time.monotonic() + wait
    while True:
        ready, _, _ = select.select([s], [], [], max(0, until - time.monotonic()))
        if not ready:
            return False
        try:
            if s.recv(4096) == b"":
                return True
        except OSError:
            return True


class TLSHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"over tls: " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class TLSServer(CountingServer):
    """An HTTPS server on loopback with the given certificate; counts the
    TLS connections it accepted."""

    def __init__(self, crt, key):
        super().__init__(("127.0.0.1", 0), TLSHandler)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(crt, key)
        self.connections = 0
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def get_request(self):
        conn, addr = self.socket.accept()
        self.connections += 1
        return self.context.wrap_socket(conn, server_side=True), addr


class SilentOrigin:
    """An origin that reads a request head and never answers; it records when
    the proxy closes the connection it sent the request on."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.got_request = threading.Event()
        self.closed = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            if b"\r\n\r\n" in read_until(conn, b"\r\n\r\n"):
                self.got_request.set()
                conn.settimeout(30)
                if read_until(conn, b"never") == b"":
                    self.closed.set()

    def close(self):
        self.sock.close()


class InboundTest(CoreTestCase):
    def serve(self, srv):
        """srv, stopped and closed after the test."""
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        return srv

    def start_core(self, config, preexec=None):
        core = Core(BINARY, self.dir, preexec=preexec).accept()
        self.cores.append(core)
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(config)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home})), True)
        self.assertEqual(core.data("setupConfig", "{}", timeout=60), "")
        self.assertIs(core.data("startListener"), True)
        return core

    def test_stalled_clients_are_closed_at_the_handshake_deadline(self):
        mixed, socks, http_port, ss = free_port(), free_port(), free_port(), free_port()
        origin = self.serve(start_http_server())
        self.start_core("mixed-port: %d\nsocks-port: %d\nport: %d\nmode: direct\n"
                        "listeners:\n  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: %d,"
                        " cipher: aes-128-gcm, password: pw, udp: false}\n" % (mixed, socks, http_port, ss))
        target = "http://127.0.0.1:%d/" % origin.server_address[1]
        host = "127.0.0.1:%d" % origin.server_address[1]
        clients = [
            ("mixed port, nothing sent", mixed, b""),
            ("mixed port, SOCKS5 greeting without its request", mixed, b"\x05\x01\x00"),
            ("SOCKS port, half a SOCKS4 request", socks, b"\x04\x01\x00\x50"),
            ("HTTP port, a head without its end", http_port, ("GET %s HTTP/1.1\r\nHost: %s\r\n" % (target, host)).encode()),
            ("Shadowsocks, part of a salt", ss, os.urandom(8)),
        ]
        results = {}

        def hold(name, port, payload):
            start = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(payload)
                if closed_by_peer(s, HANDSHAKE_DEADLINE + 5):
                    results[name] = time.monotonic() - start

        def dribble():
            # A head that would take a minute at one byte a second.
            name = "mixed port, an HTTP head at one byte a second"
            head = ("GET %s HTTP/1.1\r\nHost: %s\r\nX-Pad: %s\r\n\r\n" % (target, host, "p" * 60)).encode()
            start = time.monotonic()
            with socket.create_connection(("127.0.0.1", mixed), timeout=5) as s:
                for b in head:
                    try:
                        s.sendall(bytes([b]))
                    except OSError:
                        results[name] = time.monotonic() - start
                        return
                    if closed_by_peer(s, 1):
                        results[name] = time.monotonic() - start
                        return

        def idle_after_a_request():
            name = "mixed port, idle keep-alive after one request"
            with socket.create_connection(("127.0.0.1", mixed), timeout=5) as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nProxy-Connection: keep-alive\r\n\r\n"
                           % (target, host)).encode())
                head, _ = read_response(s)
                if not head.startswith(b"HTTP/1.1 200"):
                    return
                start = time.monotonic()
                if closed_by_peer(s, HANDSHAKE_DEADLINE + 5):
                    results[name] = time.monotonic() - start

        threads = [threading.Thread(target=hold, args=c) for c in clients]
        threads += [threading.Thread(target=dribble), threading.Thread(target=idle_after_a_request)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(HANDSHAKE_DEADLINE + 10)
        names = [c[0] for c in clients] + ["mixed port, an HTTP head at one byte a second",
                                           "mixed port, idle keep-alive after one request"]
        for name in names:
            with self.subTest(name):
                self.assertIn(name, results, "still open after %d s" % (HANDSHAKE_DEADLINE + 5))
                self.assertGreater(results[name], HANDSHAKE_DEADLINE - 1.5)
                self.assertLess(results[name], HANDSHAKE_DEADLINE + 3)
        # A client that completes its handshake in time is served.
        head = request(mixed, ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, host)).encode())
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)

    def test_descriptors_running_out_leave_the_command_channel_serving(self):
        soft, hard = 128, 512
        own_soft, own_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if own_hard != resource.RLIM_INFINITY and own_hard < hard + 200:
            self.skipTest("the test needs %d descriptors of its own" % (hard + 200))
        if own_soft != resource.RLIM_INFINITY and own_soft < hard + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard + 200, own_hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (own_soft, own_hard))
        mixed = free_port()
        origin = self.serve(start_http_server())
        core = self.start_core("mixed-port: %d\nmode: direct\n" % mixed,
                               preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))

        # The soft limit was raised to the hard one.
        with open("/proc/%d/limits" % core.proc.pid) as f:
            line = next(l for l in f if l.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], [str(hard), str(hard)])

        # More idle clients than the core has descriptors.
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(hard + 50):
            clients.append(socket.create_connection(("127.0.0.1", mixed), timeout=5))
        # The ones beyond the budget are closed at once, not left unanswered:
        # at least those past the limit and its reserve of 64.
        refused = set()

        def count_refused():
            refused.update(i for i, c in enumerate(clients) if i not in refused and closed_by_peer(c, 0))
            return len(refused) >= 50 + 64
        self.assertTrue(wait_for(count_refused, 5), len(refused))

        # The command channel still opens files.
        valid = os.path.join(self.dir, "valid.yaml")
        with open(valid, "w") as f:
            f.write("mixed-port: 0\nmode: direct\n")
        self.assertEqual(core.data("validateConfig", valid, timeout=10), "")
        self.assertIs(core.data("getIsInit", timeout=10), True)

        for c in clients:
            c.close()
        clients.clear()
        get = "GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % ((origin.server_address[1],) * 2)
        self.assertTrue(wait_for(lambda: request(mixed, get.encode()).startswith(b"HTTP/1.1 200"), 10))

    def test_absolute_form_https_requests_are_forwarded_over_tls(self):
        trusted_crt, trusted_key = make_cert(self.dir)
        other_dir = os.path.join(self.dir, "other")
        os.mkdir(other_dir)
        untrusted_crt, untrusted_key = make_cert(other_dir)
        trusted = self.serve(TLSServer(trusted_crt, trusted_key))
        untrusted = self.serve(TLSServer(untrusted_crt, untrusted_key))
        mixed = free_port()
        os.environ["SSL_CERT_FILE"] = trusted_crt
        try:
            self.start_core("mixed-port: %d\nmode: direct\n" % mixed)
        finally:
            del os.environ["SSL_CERT_FILE"]

        with socket.create_connection(("127.0.0.1", mixed), timeout=10) as s:
            for path in ["/one", "/two"]:
                url = "https://127.0.0.1:%d%s" % (trusted.server_address[1], path)
                s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nProxy-Connection: keep-alive\r\n\r\n"
                           % (url, trusted.server_address[1])).encode())
                head, body = read_response(s)
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                self.assertEqual(body, b"over tls: " + path.encode())
        self.assertEqual(trusted.connections, 1, "the second request reused the TLS connection")

        # A certificate the engine does not trust: Bad Gateway.
        url = "https://127.0.0.1:%d/" % untrusted.server_address[1]
        head = request(mixed, ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                               % (url, untrusted.server_address[1])).encode(), timeout=15)
        self.assertTrue(head.startswith(b"HTTP/1.1 502 Bad Gateway"), head)

    def test_a_client_that_leaves_aborts_its_upstream_request(self):
        origin = SilentOrigin()
        self.addCleanup(origin.close)
        mixed = free_port()
        self.start_core("mixed-port: %d\nmode: direct\n" % mixed)
        s = socket.create_connection(("127.0.0.1", mixed), timeout=5)
        self.addCleanup(s.close)
        s.sendall(("GET http://127.0.0.1:%d/slow HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nProxy-Connection: keep-alive\r\n"
                   "\r\n" % (origin.port, origin.port)).encode())
        self.assertTrue(origin.got_request.wait(5))
        s.close()
        self.assertTrue(origin.closed.wait(5), "the upstream request outlived its client")

    def test_ports_out_of_range_are_refused(self):
        core = self.start_core("mixed-port: 0\nmode: direct\n")
        for doc, want in [("mixed-port: -1\n", "mixed-port: -1 is out of range (0 to 65535)"),
                          ("mixed-port: 65536\n", "mixed-port: 65536 is out of range (0 to 65535)"),
                          ("socks-port: 4294967376\n", "socks-port: 4294967376 is out of range (0 to 65535)")]:
            with self.subTest(doc=doc):
                with open(os.path.join(self.home, "config.yaml"), "w") as f:
                    f.write(doc)
                self.assertEqual(core.data("setupConfig", "{}", timeout=30), want)
        self.assertEqual(core.data("updateConfig", json.dumps({"mixed-port": -1})),
                         "mixed-port: -1 is out of range (0 to 65535)")

        mixed = free_port()
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("mixed-port: %d\nmode: direct\n" % mixed)
        self.assertEqual(core.data("setupConfig", "{}", timeout=30), "")
        self.assertIs(core.data("startListener"), True)
        for port in ["99999", "4294967376", "-80", "8x"]:
            with self.subTest(connect_port=port):
                head = request(mixed, ("CONNECT 127.0.0.1:%s HTTP/1.1\r\n\r\n" % port).encode())
                self.assertTrue(head.startswith(b"HTTP/1.1 400 Bad Request"), head)
        # SOCKS4a naming an empty host is refused (91), not granted.
        reply = request(mixed, b"\x04\x01\x00\x50\x00\x00\x00\x01id\x00\x00", want=b"\x00\x5b\x00\x50")
        self.assertEqual(reply[:2], b"\x00\x5b")


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
