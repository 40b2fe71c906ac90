"""The real NorvaneCore, driven over its command channel, with ShadowsocksR
and Snell nodes served by the test-only servers beside this file (no Debian
package serves either; Debian's obfs-server stands in front of the Snell
server for its disguise); curl fetches from a loopback web server, and UDP
goes through a SOCKS5 association, through the core's mixed port.

Usage: legacy_peers_test.py <path of NorvaneCore> [unittest arguments]"""

import base64
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
sys.path.insert(0, HERE)
from core_client import CoreTestCase, UdpResponder, free_port, start_http_server, wait_port  # noqa: E402
from snell_server import SnellServer  # noqa: E402
from ssr_server import SsrServer  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None


def socks5_udp_exchange(test, port, target_port, payloads):
    """Sends each payload through a SOCKS5 UDP association on the core's
    mixed port to 127.0.0.1:target_port and checks the echo."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as ctl:
        ctl.sendall(b"\x05\x01\x00")
        test.assertEqual(ctl.recv(2), b"\x05\x00")
        ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        reply = ctl.recv(10)
        test.assertEqual(reply[1], 0)
        relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(5)
            head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port)
            for payload in payloads:
                u.sendto(head + payload, relay)
                data, _ = u.recvfrom(65535)
                test.assertEqual(data, head + b"echo:" + payload)


class LegacyPeersTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = os.path.join(os.environ.get("TMPDIR", "/tmp"), "legacy-peers-%d" % os.getpid())
        os.makedirs(cls.files, exist_ok=True)
        # Larger than one frame of every protocol and one record of the TLS
        # disguise, so framing across reads is exercised.
        cls.body = os.urandom(150000)
        with open(os.path.join(cls.files, "big"), "wb") as f:
            f.write(cls.body)
        cls.web = start_http_server(files_dir=cls.files)
        cls.web_port = cls.web.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.web.shutdown()
        shutil.rmtree(cls.files, ignore_errors=True)

    def start(self, config):
        return self.start_core(BINARY, config)

    def through(self, proxy_line):
        port = free_port()
        self.start("mixed-port: %d\nmode: rule\nlog-level: info\nproxies:\n  - %s\nrules:\n  - MATCH,p\n"
                   % (port, proxy_line))
        self.assertTrue(wait_port(port), "the mixed port never opened")
        return port

    def curl(self, port, path="/", host="127.0.0.1"):
        r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "20", "--socks5-hostname",
                            "127.0.0.1:%d" % port, "http://%s:%d%s" % (host, self.web_port, path)],
                           capture_output=True, timeout=30)
        return r

    def refusal(self, proxy_line):
        """What validateConfig says of a configuration with this one proxy."""
        core = self.new_core(BINARY)
        path = os.path.join(self.home, "bad.yaml")
        with open(path, "w") as f:
            f.write("proxies:\n  - %s\n" % proxy_line)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        text = core.data("validateConfig", path)
        core.close()
        return text

    # -- ShadowsocksR --------------------------------------------------------------------
    SSR_CASES = [
        # cipher, obfs, obfs-param, protocol, protocol-param, what the server checked
        ("none", "plain", "", "origin", "", []),
        ("aes-256-cfb", "http_simple", "", "auth_sha1_v4", "", ["http request GET /", "auth_sha1_v4 first packet"]),
        ("aes-128-ctr", "http_post", "cdn.example#X-Test: 1\nX-Other: 2", "auth_aes128_md5", "1234:user-secret",
         ["http request POST", "auth_aes128_md5 first packet"]),
        ("rc4-md5", "random_head", "", "auth_aes128_sha1", "", ["random head", "auth_aes128_sha1 first packet"]),
        ("chacha20-ietf", "tls1.2_ticket_auth", "cdn.example", "auth_chain_a", "",
         ["tls hello", "tls finished"]),
        ("aes-256-ctr", "tls1.2_ticket_fastauth", "", "auth_chain_b", "77:chain-secret",
         ["tls hello", "tls finished", "auth_chain_b uid 77"]),
        ("none", "http_simple", "", "auth_chain_b", "", ["auth_chain_b uid"]),
    ]

    def ssr_line(self, server, cipher, obfs, obfs_param, protocol, protocol_param):
        return ("{name: p, type: ssr, server: 127.0.0.1, port: %d, password: loopback-ssr-secret, cipher: %s, "
                "obfs: %s, obfs-param: %s, protocol: %s, protocol-param: %s}"
                % (server.port, cipher, obfs, json.dumps(obfs_param), protocol, json.dumps(protocol_param)))

    def test_ssr_node_reaches_the_web_server_through_every_plugin(self):
        for cipher, obfs, obfs_param, protocol, protocol_param, checked in self.SSR_CASES:
            with self.subTest(cipher=cipher, obfs=obfs, protocol=protocol):
                server = SsrServer("loopback-ssr-secret", cipher, obfs, protocol, protocol_param)
                self.addCleanup(server.close)
                port = self.through(self.ssr_line(server, cipher, obfs, obfs_param, protocol, protocol_param))
                r = self.curl(port)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertIn(b"hello from the test server", r.stdout)
                r = self.curl(port, "/file/big")
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())
                self.assertEqual(server.errors, [])
                self.assertIn("connect 127.0.0.1:%d" % self.web_port, server.notes)
                for what in checked:
                    self.assertTrue(any(n.startswith(what) for n in server.notes), (what, server.notes))
                if obfs == "http_post":
                    head = server.heads[0]
                    self.assertIn("Host: cdn.example:%d\r\nX-Test: 1\r\nX-Other: 2" % server.port, head)
                    self.assertNotIn("User-Agent", head)
                if obfs == "tls1.2_ticket_auth":
                    self.assertEqual(server.sni[0], "cdn.example")
                self.cores[-1].close()

    def test_ssr_node_carries_udp(self):
        echo = UdpResponder(lambda data: b"echo:" + data)
        self.addCleanup(echo.close)
        cases = [
            ("none", "origin", ""),
            ("aes-256-cfb", "auth_aes128_md5", "1234:user-secret"),
            ("chacha20-ietf", "auth_chain_a", ""),
            ("rc4-md5", "auth_chain_b", "77:chain-secret"),
        ]
        for cipher, protocol, param in cases:
            with self.subTest(cipher=cipher, protocol=protocol):
                server = SsrServer("loopback-ssr-secret", cipher, "plain", protocol, param)
                self.addCleanup(server.close)
                line = self.ssr_line(server, cipher, "plain", "", protocol, param)[:-1] + ", udp: true}"
                port = self.through(line)
                socks5_udp_exchange(self, port, echo.port, [b"first datagram", os.urandom(1200)])
                self.assertEqual(server.errors, [])
                self.assertIn("datagram to 127.0.0.1:%d" % echo.port, server.notes)
                if param:
                    self.assertIn("datagram uid %s" % param.split(":")[0], server.notes)
                self.cores[-1].close()

    def test_ssr_share_link_of_a_subscription_becomes_a_working_node(self):
        server = SsrServer("loopback-ssr-secret", "aes-128-ctr", "http_simple", "auth_aes128_sha1")
        self.addCleanup(server.close)

        def b64(text):
            return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")

        link = "ssr://" + b64("127.0.0.1:%d:auth_aes128_sha1:aes-128-ctr:http_simple:%s/?remarks=%s&obfsparam=%s"
                              % (server.port, b64("loopback-ssr-secret"), b64("Old node"), b64("cdn.example")))
        with open(os.path.join(self.home, "sub.txt"), "w") as f:
            f.write(base64.b64encode((link + "\n").encode()).decode())
        port = free_port()
        core = self.start("mixed-port: %d\nmode: rule\nproxy-providers:\n  sub: {type: file, path: ./sub.txt}\n"
                          "proxy-groups:\n  - {name: g, type: select, use: [sub]}\nrules:\n  - MATCH,g\n" % port)
        self.assertTrue(core.wait_message(lambda m: m["type"] == "loaded" and m["data"] == "sub"))
        self.assertTrue(wait_port(port), "the mixed port never opened")
        r = self.curl(port)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(b"hello from the test server", r.stdout)
        self.assertIn("auth_aes128_sha1 first packet", server.notes)
        self.assertEqual(server.heads[0].split("\r\n")[1], "Host: cdn.example:%d" % server.port)

    def test_ssr_destination_name_travels_to_the_server(self):
        server = SsrServer("loopback-ssr-secret", "aes-128-cfb", "plain", "auth_aes128_md5")
        self.addCleanup(server.close)
        port = self.through(self.ssr_line(server, "aes-128-cfb", "plain", "", "auth_aes128_md5", ""))
        r = self.curl(port, host="web.loopback.test")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn("connect web.loopback.test:%d" % self.web_port, server.notes)

    def test_ssr_tampered_reply_ends_the_stream(self):
        # Every reply chunk has its last byte flipped: the frame's tag no
        # longer matches and the client must end the stream, never hand the
        # undecoded bytes to the application.
        for protocol in ("auth_sha1_v4", "auth_aes128_sha1", "auth_chain_a"):
            with self.subTest(protocol=protocol):
                server = SsrServer("loopback-ssr-secret", "aes-256-cfb", "plain", protocol, tamper=True)
                self.addCleanup(server.close)
                port = self.through(self.ssr_line(server, "aes-256-cfb", "plain", "", protocol, ""))
                r = self.curl(port)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                self.cores[-1].close()

    def test_ssr_entries_are_checked(self):
        line = ("{name: p, type: ssr, server: 127.0.0.1, port: 1, password: x, cipher: %s, obfs: %s, "
                "protocol: %s}")
        cases = [
            (("NONE", "plain", "origin"), "ssr 127.0.0.1:1 cipher: NONE initialize error: cipher not supported"),
            (("aes-256-gcm", "plain", "origin"), "aes-256-gcm is not none or a supported stream cipher in ssr"),
            (("Dummy", "plain", "origin"), "Dummy is not none or a supported stream cipher in ssr"),
            (("AES-256-CFB", "tls1.3", "origin"), "ssr 127.0.0.1:1 initialize obfs error: Obfs tls1.3 not supported"),
            (("none", "plain", "auth_chain_z"),
             "ssr 127.0.0.1:1 initialize protocol error: protocol auth_chain_z not supported"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertIn(text, self.refusal(line % args))
        for good in (("dummy", "plain", "origin"), ("AES-256-CFB", "random_head", "auth_sha1_v4")):
            with self.subTest(good=good):
                self.assertEqual(self.refusal(line % good), "")

    # -- Snell ----------------------------------------------------------------------------
    def snell_line(self, port, version, extra=""):
        return ("{name: p, type: snell, server: 127.0.0.1, port: %d, psk: loopback-snell-psk, version: %d%s}"
                % (port, version, extra))

    def fetch_both(self, port):
        r = self.curl(port)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(b"hello from the test server", r.stdout)
        r = self.curl(port, "/file/big")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())

    def test_snell_node_reaches_the_web_server_in_every_version(self):
        for version, command in ((1, 1), (2, 5), (3, 1)):
            with self.subTest(version=version):
                server = SnellServer("loopback-snell-psk", version)
                self.addCleanup(server.close)
                port = self.through(self.snell_line(server.port, version))
                self.fetch_both(port)
                self.assertEqual(server.errors, [])
                self.assertEqual(server.requests[0], ("127.0.0.1", self.web_port, command))
                self.cores[-1].close()

    def test_snell_version2_reuses_its_connection(self):
        server = SnellServer("loopback-snell-psk", 2)
        self.addCleanup(server.close)
        port = self.through(self.snell_line(server.port, 2))
        for _ in range(3):
            r = self.curl(port)
            self.assertIn(b"hello from the test server", r.stdout, r.stderr)
            # The finished request's stream goes back to the pool once its
            # end marker is written.
            time.sleep(0.3)
        self.assertEqual(len(server.requests), 3)
        self.assertEqual(server.connections, 1)
        self.assertEqual(server.errors, [])

    def test_snell_under_simple_obfs(self):
        obfs_server = shutil.which("obfs-server")
        if not obfs_server:
            self.skipTest("obfs-server is missing (Debian package simple-obfs)")
        for mode, version in (("http", 3), ("tls", 3), ("tls", 2)):
            with self.subTest(mode=mode, version=version):
                server = SnellServer("loopback-snell-psk", version)
                self.addCleanup(server.close)
                obfs_port = free_port()
                proc = subprocess.Popen([obfs_server, "-s", "127.0.0.1", "-p", str(obfs_port), "--obfs", mode,
                                         "-r", "127.0.0.1:%d" % server.port],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(proc.wait, 10)
                self.addCleanup(proc.terminate)
                self.assertTrue(wait_port(obfs_port), "obfs-server never listened")
                port = self.through(self.snell_line(obfs_port, version,
                                                    ", obfs-opts: {mode: %s, host: cdn.example}" % mode))
                self.fetch_both(port)
                self.assertEqual(server.errors, [])
                if version == 2:
                    # A pooled stream is reused through the disguise too.
                    time.sleep(0.3)
                    self.fetch_both(port)
                    self.assertEqual(len(server.requests), 4)
                    self.assertLess(server.connections, 4)
                self.cores[-1].close()

    def test_snell_refused_or_altered_reply_ends_the_stream(self):
        cases = [
            ("server error", dict(reply_error=(7, "nope"))),
            ("altered chunk", dict(tamper=True)),
        ]
        for what, kwargs in cases:
            with self.subTest(what):
                server = SnellServer("loopback-snell-psk", 1, **kwargs)
                self.addCleanup(server.close)
                port = self.through(self.snell_line(server.port, 1))
                r = self.curl(port)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(len(server.requests), 1)
                self.cores[-1].close()

    def test_snell_version3_carries_udp(self):
        echo = UdpResponder(lambda data: b"echo:" + data)
        self.addCleanup(echo.close)
        server = SnellServer("loopback-snell-psk", 3)
        self.addCleanup(server.close)
        port = self.through(self.snell_line(server.port, 3, ", udp: true"))
        socks5_udp_exchange(self, port, echo.port, [b"first datagram", os.urandom(3000)])
        self.assertEqual(server.requests[0], ("udp", 0, 6))
        self.assertEqual(server.errors, [])

    def test_nodes_dial_through_their_dialer_proxy(self):
        microsocks = shutil.which("microsocks")
        if not microsocks:
            self.skipTest("microsocks is not installed (Debian package microsocks)")
        ssr = SsrServer("loopback-ssr-secret", "aes-128-cfb", "plain", "auth_aes128_md5")
        self.addCleanup(ssr.close)
        nodes = [
            ("ssr", self.ssr_line(ssr, "aes-128-cfb", "plain", "", "auth_aes128_md5", "")),
            ("snell v1", None, 1),
            ("snell v2, pooled", None, 2),
        ]
        for node in nodes:
            what, line = node[0], node[1]
            with self.subTest(what):
                if line is None:
                    server = SnellServer("loopback-snell-psk", node[2])
                    self.addCleanup(server.close)
                    line = self.snell_line(server.port, node[2])
                socks_port = free_port()
                line = line[:-1] + ", dialer-proxy: s5}\n  - {name: s5, type: socks5, server: 127.0.0.1, port: %d}" \
                    % socks_port
                # Without the SOCKS5 server the node cannot be reached ...
                port = self.through(line)
                self.assertNotEqual(self.curl(port).returncode, 0)
                self.cores[-1].close()
                # ... with it, it is.
                proc = subprocess.Popen([microsocks, "-i", "127.0.0.1", "-p", str(socks_port)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(proc.wait, 10)
                self.addCleanup(proc.terminate)
                self.assertTrue(wait_port(socks_port), "microsocks never listened")
                port = self.through(line)
                r = self.curl(port)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertIn(b"hello from the test server", r.stdout)
                self.cores[-1].close()

    def test_snell_entries_are_checked(self):
        cases = [
            ("udp: true", "snell version 1 not support UDP"),
            ("version: 2, udp: true", "snell version 2 not support UDP"),
            ("version: 4", "snell version error: 4"),
            ("obfs-opts: {mode: websocket}", "snell 127.0.0.1:1 obfs mode error: websocket"),
        ]
        line = "{name: p, type: snell, server: 127.0.0.1, port: 1, psk: x, %s}"
        for extra, text in cases:
            with self.subTest(extra=extra):
                self.assertIn(text, self.refusal(line % extra))
        for good in ("version: 3, udp: true", "obfs-opts: {mode: ''}", "obfs-opts: {mode: tls}"):
            with self.subTest(good=good):
                self.assertEqual(self.refusal(line % good), "")


if __name__ == "__main__":
    if not BINARY or not shutil.which("curl"):
        print("skipped: needs the NorvaneCore binary and curl")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
