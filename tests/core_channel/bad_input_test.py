"""Drives the real NorvaneCore with input a hostile subscription, peer or
local client can send: over-long domain names, host names holding line
breaks, durations that overflow, requests of the wrong JSON kinds and paths
that are no regular files. The core must answer and go on serving, and must
not pass a peer's line break on to another proxy.

Usage: bad_input_test.py <path of NorvaneCore> [unittest arguments]"""

import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

from core_client import Core, free_port

BINARY = None
LONG_NAME = ".".join(["a"] * 60000)


class RecordingProxy:
    """An upstream HTTP proxy on loopback that records every byte it gets and
    answers each request head with 200."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.received = b""
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        conn.settimeout(5)
        buf = b""
        try:
            while b"\r\n\r\n" not in buf:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                buf += chunk
            with self.lock:
                self.received += buf
            if b"\r\n\r\n" in buf:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                conn.recv(4096)
        except OSError:
            pass
        finally:
            conn.close()

    def data(self):
        with self.lock:
            return self.received

    def close(self):
        self.sock.close()


def exchange(port, payload, want_bytes=1, timeout=5):
    """Sends payload to the core's port and returns what comes back until the
    core closes the connection, `want_bytes` arrived, or the time is up."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        got = b""
        try:
            while len(got) < want_bytes:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            pass
        return got


def socks5_connect(name, port):
    n = name.encode("latin-1")
    return b"\x05\x01\x00" + b"\x05\x01\x00\x03" + bytes([len(n)]) + n + port.to_bytes(2, "big")


def socks4a_connect(name, port):
    return b"\x04\x01" + port.to_bytes(2, "big") + b"\x00\x00\x00\x01" + b"id\x00" + name.encode("latin-1") + b"\x00"


class BadInputTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bad_input_")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.core = Core(BINARY, self.dir).accept()
        self.assertIs(self.core.data("initTravine", json.dumps({"home-dir": self.home})), True)

    def tearDown(self):
        self.core.close()
        err = self.core.stderr()
        # A sanitizer build reports its findings on standard error.
        self.assertNotIn(b"Sanitizer", err, err[-4000:].decode(errors="replace"))
        self.assertNotIn(b"runtime error:", err, err[-4000:].decode(errors="replace"))
        shutil.rmtree(self.dir, ignore_errors=True)

    def setup_config(self, text, setup="{}"):
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(text)
        return self.core.data("setupConfig", setup, timeout=60)

    def assert_serving(self):
        self.assertIs(self.core.data("getIsInit", timeout=10), True)

    def test_documents_a_subscription_may_hold_are_refused_by_name(self):
        base = "mixed-port: 0\n"
        cases = [
            ("dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-filter: ['%s']\n" % LONG_NAME,
             "60000 labels (at most 127)"),
            ("dns:\n  enable: true\n  fallback: [1.1.1.1]\n  fallback-filter: {geoip: false, domain: ['%s']}\n" % LONG_NAME,
             "DNS FallbackDomain[0] format error: domain name"),
            ("sniffer:\n  enable: true\n  skip-domain: ['%s']\n" % LONG_NAME, "error in skip-domain"),
            ("hosts:\n  ? '%s'\n  : 1.2.3.4\n" % LONG_NAME, "hosts: domain name"),
            ("keep-alive-idle: 99999999999999\n", "keep-alive-idle: 99999999999999 seconds is out of range"),
            ("proxies:\n  - {name: h, type: http, server: 127.0.0.1, port: 1, headers: {X-A: \"v\\r\\nX-B: w\"}}\n",
             'header "X-A" cannot be sent'),
        ]
        for doc, want in cases:
            with self.subTest(want=want):
                reply = self.setup_config(base + doc)
                self.assertIn(want, reply)
                self.assertLess(len(reply), 400)  # the entry is named, not copied whole
                self.assert_serving()

    def test_peer_host_names_with_line_breaks_never_reach_the_upstream_proxy(self):
        upstream = RecordingProxy()
        self.addCleanup(upstream.close)
        port = free_port()
        reply = self.setup_config("mixed-port: %d\nmode: rule\nproxies:\n"
                                  "  - {name: up, type: http, server: 127.0.0.1, port: %d}\n"
                                  "rules:\n  - MATCH,up\n" % (port, upstream.port))
        self.assertEqual(reply, "")
        self.assertIs(self.core.data("startListener"), True)

        injected = "a.example:80 HTTP/1.1\r\nX-Injected: yes\r\n\r\nGET http://injected.example/"
        refused = [
            ("SOCKS5", socks5_connect(injected, 80), b""),
            ("SOCKS4a", socks4a_connect(injected, 80), b""),
            ("CONNECT", b"CONNECT a\x01X-Injected.example:443 HTTP/1.1\r\n\r\n", b"HTTP/1.1 400"),
            ("absolute form", b"GET http://a.example/ HTTP/1.1\r\nHost: a\x01X-Injected.example\r\n\r\n",
             b"HTTP/1.1 400"),
        ]
        for name, payload, want in refused:
            with self.subTest(name):
                got = exchange(port, payload, want_bytes=64)
                # SOCKS5 gets its method choice and nothing more; HTTP a 400.
                if name == "SOCKS5":
                    self.assertEqual(got, b"\x05\x00")
                elif name == "SOCKS4a":
                    self.assertNotEqual(got[:2], b"\x00\x5a")
                else:
                    self.assertTrue(got.startswith(want), got)

        # The same road with a proper name does reach the upstream proxy, so
        # the refusals above are not an upstream that was never used.
        got = exchange(port, socks5_connect("ok.example", 80), want_bytes=12)
        self.assertEqual(got[:4], b"\x05\x00\x05\x00")
        deadline = time.monotonic() + 5
        while b"CONNECT ok.example:80 HTTP/1.1" not in upstream.data() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn(b"CONNECT ok.example:80 HTTP/1.1\r\n", upstream.data())
        self.assertNotIn(b"Injected", upstream.data())
        self.assertNotIn(b"injected", upstream.data())
        self.assert_serving()

    def test_requests_of_the_wrong_kinds_are_answered(self):
        self.assertEqual(self.setup_config("mixed-port: 0\n"), "")
        cases = [
            ("changeProxy", {"group-name": 5, "proxy-name": []}, lambda r: r != ""),
            ("changeProxy", {"group-name": "GLOBAL", "proxy-name": {"a": 1}}, lambda r: r != ""),
            ("changeProxy", [1, 2], lambda r: r != ""),
            ("asyncTestDelay", {"proxy-name": "nope", "test-url": "http://127.0.0.1:1/", "timeout": 1e300}, lambda r: r == ""),
            ("asyncTestDelay", {"proxy-name": "nope", "test-url": "http://127.0.0.1:1/", "timeout": 9223372036854775807}, lambda r: r == ""),
            ("asyncTestDelay", {"proxy-name": "nope", "test-url": "http://127.0.0.1:1/", "timeout": -9223372036854775808}, lambda r: r == ""),
            ("asyncTestDelay", {"proxy-name": "nope", "test-url": "http://127.0.0.1:1/", "timeout": 18446744073709551615}, lambda r: r == ""),
            ("asyncTestDelay", {"proxy-name": 7, "test-url": [], "timeout": 1}, lambda r: r == ""),
        ]
        for method, data, check in cases:
            with self.subTest(method=method, data=data):
                reply = self.core.data(method, json.dumps(data), timeout=10)
                self.assertTrue(check(reply), reply)
        # Data it can read is still served: an unknown proxy is a failed test.
        delay = json.loads(self.core.data("asyncTestDelay", json.dumps({"proxy-name": "nope", "timeout": 100})))
        self.assertEqual((delay["name"], delay["value"]), ("nope", -1))
        self.assertEqual(self.core.data("changeProxy", json.dumps({"group-name": "nope", "proxy-name": "x"})),
                         "Not found group")

    def test_configuration_paths_that_are_no_regular_files(self):
        fifo = os.path.join(self.dir, "fifo.yaml")
        os.mkfifo(fifo)
        for path in ["/dev/zero", fifo, self.dir]:
            with self.subTest(path=path):
                self.assertIn("is not a regular file", self.core.data("validateConfig", path, timeout=10))
        # setupConfig reads config.yaml of the home folder: a link to a device.
        os.symlink("/dev/zero", os.path.join(self.home, "config.yaml"))
        self.assertIn("is not a regular file", self.core.data("setupConfig", "{}", timeout=10))
        self.assert_serving()


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
