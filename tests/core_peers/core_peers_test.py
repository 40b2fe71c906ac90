"""The real NorvaneCore, driven over its command channel, against real peers
on loopback: a Shadowsocks node (ss-server) in front of a server that speaks
first.

Usage: core_peers_test.py <path of NorvaneCore> [unittest arguments]"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core_channel"))
from core_client import CoreTestCase, free_port, start_http_server  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None


def wait_port(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def socks5_connect(port, host, dst_port, timeout=5):
    """A SOCKS5 CONNECT through the core's mixed port; the open socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise OSError("SOCKS5 method refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", dst_port))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            raise OSError("SOCKS5 reply cut short")
        reply += chunk
    if reply[1] != 0:
        raise OSError("SOCKS5 CONNECT failed: %d" % reply[1])
    return s


class BannerServer:
    """Greets every client before it has said anything, the way SMTP, FTP and
    MySQL servers do, then echoes one line."""

    GREETING = b"220 loopback.test ESMTP ready\r\n"

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._greet, args=(c,), daemon=True).start()

    def _greet(self, c):
        with c:
            c.settimeout(10)
            try:
                c.sendall(self.GREETING)
                line = c.recv(1024)
                c.sendall(b"250 " + line)
            except OSError:
                pass

    def close(self):
        self.sock.close()


class CorePeersTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.http = start_http_server()
        cls.http_port = cls.http.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.http.shutdown()

    def setUp(self):
        super().setUp()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.terminate()
            p.wait(10)
        super().tearDown()

    def start(self, config):
        core = self.new_core(BINARY)
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(config)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertIs(core.data("startLog"), True)
        self.assertEqual(core.data("setupConfig", json.dumps({})), "")
        self.assertIs(core.data("startListener"), True)
        return core

    def through(self, proxy_line, extra=""):
        """A core whose every connection goes through the one proxy given;
        its mixed port."""
        port = free_port()
        self.start("mixed-port: %d\nmode: rule\nlog-level: info\n%sproxies:\n  - %s\nrules:\n  - MATCH,p\n"
                   % (port, extra, proxy_line))
        self.assertTrue(wait_port(port), "the mixed port never opened")
        return port

    def curl(self, port):
        r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "10", "--socks5", "127.0.0.1:%d" % port,
                            "http://127.0.0.1:%d/" % self.http_port], capture_output=True, timeout=20)
        return r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")

    # -- Shadowsocks node, server speaks first -------------------------------------
    def test_shadowsocks_node_reaches_a_server_that_speaks_first(self):
        ss_server = shutil.which("ss-server")
        if not ss_server:
            self.skipTest("ss-server is not installed (Debian package shadowsocks-libev)")
        banner = BannerServer()
        self.addCleanup(banner.close)
        for cipher in ("aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-cfb"):
            with self.subTest(cipher=cipher):
                ss_port = free_port()
                self.procs.append(subprocess.Popen(
                    [ss_server, "-s", "127.0.0.1", "-p", str(ss_port), "-k", "loopback-ss-secret", "-m", cipher],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                self.assertTrue(wait_port(ss_port), "ss-server never listened")
                port = self.through("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: %s, "
                                    "password: loopback-ss-secret}" % (ss_port, cipher))
                with socks5_connect(port, "127.0.0.1", banner.port) as s:
                    # Nothing is written before the greeting arrives.
                    s.settimeout(5)
                    got = b""
                    while not got.endswith(b"\r\n"):
                        chunk = s.recv(1024)
                        self.assertTrue(chunk, "closed before the greeting")
                        got += chunk
                    self.assertEqual(got, BannerServer.GREETING)
                    s.sendall(b"EHLO client\r\n")
                    self.assertEqual(s.recv(1024), b"250 EHLO client\r\n")
                # Ordinary client-first traffic goes through as before.
                self.assertIn("hello from the test server", self.curl(port))
                self.cores[-1].close()



if __name__ == "__main__":
    if not BINARY or not shutil.which("curl"):
        print("skipped: needs the NorvaneCore binary and curl")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
