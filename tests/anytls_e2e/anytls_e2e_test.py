"""The real NorvaneCore, driven over its command channel, serving an AnyTLS
inbound and using an AnyTLS node that points at it (our client against our
server); curl fetches from a loopback web server through the mixed port,
and a wrong password gets nothing through.

Usage: anytls_e2e_test.py <path of NorvaneCore> [unittest arguments]"""

import hashlib
import os
import shutil
import subprocess
import queue
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
from core_client import (CoreTestCase, UdpResponder, free_port, start_capture, start_http_server,  # noqa: E402
                         tiny_dns_answer, wait_port)

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None


class AnyTLSTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = os.path.join(os.environ.get("TMPDIR", "/tmp"), "anytls-e2e-%d" % os.getpid())
        os.makedirs(cls.files, exist_ok=True)
        # Larger than one frame, so data over 64 KiB is split and joined again.
        cls.body = os.urandom(150000)
        with open(os.path.join(cls.files, "big"), "wb") as f:
            f.write(cls.body)
        cls.cert = os.path.join(cls.files, "cert.pem")
        cls.key = os.path.join(cls.files, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=anytls.test", "-keyout", cls.key, "-out", cls.cert],
                       check=True, capture_output=True, timeout=30)
        cls.web = start_http_server(files_dir=cls.files)
        cls.web_port = cls.web.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.web.shutdown()
        shutil.rmtree(cls.files, ignore_errors=True)

    def start(self, client_password, extra_listener=""):
        mixed, server = free_port(), free_port()
        config = (
            "mixed-port: %d\nmode: rule\nlog-level: info\n"
            "listeners:\n"
            "  - {name: anytls-in, type: anytls, listen: 127.0.0.1, port: %d, proxy: DIRECT,\n"
            "     users: {alice: s3cret}, certificate: %s, private-key: %s}\n%s"
            "proxies:\n"
            "  - {name: p, type: anytls, server: 127.0.0.1, port: %d, password: %s, sni: anytls.test,\n"
            "     skip-cert-verify: true, udp: true}\n"
            "rules:\n  - MATCH,p\n" % (mixed, server, "cert.pem", "key.pem", extra_listener, server, client_password))
        # Certificate paths must lie inside the core's home.
        shutil.copyfile(self.cert, os.path.join(self.home, "cert.pem"))
        shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
        core = self.start_core(BINARY, config)
        self.server_port = server
        self.assertTrue(wait_port(mixed), "the mixed port never opened")
        self.assertTrue(wait_port(server), "the AnyTLS inbound never opened: %s" % core.messages[-10:])
        return mixed

    def curl(self, port, path="/"):
        return subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "20", "--socks5-hostname",
                               "127.0.0.1:%d" % port, "http://127.0.0.1:%d%s" % (self.web_port, path)],
                              capture_output=True, timeout=30)

    def test_curl_through_our_client_and_our_server(self):
        port = self.start("s3cret")
        for _ in range(3):  # later requests reuse the idle session
            r = self.curl(port)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            self.assertIn(b"hello from the test server", r.stdout)
        r = self.curl(port, "/file/big")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())

    @unittest.skipUnless(shutil.which("tshark") and os.geteuid() == 0, "needs tshark and root to capture on loopback")
    def test_the_clients_first_records_follow_the_padding_scheme(self):
        # The default scheme: the preamble (password digest, filler length,
        # 30 bytes of filler), then packet 1 of 100-399 bytes (the settings,
        # the stream's opening and the first data, filled up with a waste
        # frame of 7 header bytes or cut), then packet 2 of 400-499. On the
        # wire each is one TLS 1.3 record: 17 bytes more (type and tag).
        port = self.start("s3cret")
        lines = start_capture(self, self.server_port)
        r = self.curl(port, "/file/big")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        records = []  # the lengths of the application-data records, in order
        try:
            while len(records) < 4:
                columns = lines.get(timeout=5)
                if len(columns) == 5 and columns[2]:
                    records += [int(n) for kind, n in zip(columns[2].split(","), columns[3].split(","))
                                if kind == "23"]
        except queue.Empty:
            pass
        # The first encrypted record is the client's Finished.
        self.assertGreaterEqual(len(records), 4, records)
        self.assertEqual(records[1], 32 + 2 + 30 + 17, records)
        self.assertTrue(100 - 7 + 17 <= records[2] < 400 + 17, records)
        self.assertTrue(400 - 7 + 17 <= records[3] < 500 + 17, records)

    def test_dig_through_a_udp_flow(self):
        dns = UdpResponder(tiny_dns_answer)
        self.addCleanup(dns.close)
        tunnel = free_port()
        self.start("s3cret", "  - {name: dns-in, type: tunnel, listen: 127.0.0.1, port: %d, network: [udp],"
                   " target: 127.0.0.1:%d}\n" % (tunnel, dns.port))
        r = subprocess.run(["dig", "+short", "+tries=2", "+time=3", "-p", str(tunnel), "@127.0.0.1", "example.test"],
                           capture_output=True, timeout=30)
        self.assertEqual(r.stdout.decode().strip(), "192.0.2.7", r.stderr.decode(errors="replace"))

    def test_wrong_password_gets_nothing_through(self):
        port = self.start("wrong")
        r = self.curl(port)
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(b"hello from the test server", r.stdout)

    def test_inbound_entries_are_checked(self):
        cases = (
            ("", "disallow using AnyTLS without certificates config"),
            (", certificate: cert.pem, private-key: key.pem, padding-scheme: '0=30-30'",
             "incorrect padding scheme format"),
        )
        for extra, message in cases:
            with self.subTest(message=message):
                shutil.copyfile(self.cert, os.path.join(self.home, "cert.pem"))
                shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
                core = self.start_core(BINARY, "mode: rule\nlisteners:\n  - {name: a, type: anytls, listen: 127.0.0.1,"
                                       " port: %d, users: {u: p}%s}\n" % (free_port(), extra))
                self.assertIsNotNone(core.wait_message(
                    lambda m: m.get("type") == "log" and message in m["data"]["Payload"]), core.messages[-5:])
                core.close()


if __name__ == "__main__":
    if not BINARY or not shutil.which("curl") or not shutil.which("openssl"):
        print("skipped: needs the NorvaneCore binary, curl and openssl")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
