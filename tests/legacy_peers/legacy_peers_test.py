"""The real NorvaneCore, driven over its command channel, with ShadowsocksR
and Snell nodes served by the test-only servers beside this file; curl
fetches from a loopback web server through the core's mixed port.

Usage: legacy_peers_test.py <path of NorvaneCore> [unittest arguments]"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
sys.path.insert(0, HERE)
from core_client import CoreTestCase, free_port, start_http_server, wait_port  # noqa: E402
from ssr_server import SsrServer  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None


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
        core = self.new_core(BINARY)
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(config)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertIs(core.data("startLog"), True)
        self.assertEqual(core.data("setupConfig", json.dumps({})), "")
        self.assertIs(core.data("startListener"), True)
        return core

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


if __name__ == "__main__":
    if not BINARY or not shutil.which("curl"):
        print("skipped: needs the NorvaneCore binary and curl")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
