"""Stream multiplexing through the real NorvaneCore, our client against our
server: core A has a Shadowsocks node whose `smux` map turns multiplexing
on, core B a Shadowsocks inbound that serves the multiplexed sessions.
curl and dig go through A's listeners; 100 parallel downloads share one TCP
connection to B and arrive intact; a stream nobody reads does not hold the
others back.

Usage: mux_e2e_test.py <path of NorvaneCore> [unittest arguments]"""

import concurrent.futures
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
from core_client import CoreTestCase, UdpResponder, free_port, free_udp_port, established_to, start_http_server, tiny_dns_answer, wait_port  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None


class MuxTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = os.path.join(os.environ.get("TMPDIR", "/tmp"), "mux-e2e-%d" % os.getpid())
        os.makedirs(cls.files, exist_ok=True)
        cls.body = os.urandom(200000)
        with open(os.path.join(cls.files, "big"), "wb") as f:
            f.write(cls.body)
        with open(os.path.join(cls.files, "huge"), "wb") as f:
            f.write(os.urandom(32 << 20))
        cls.web = start_http_server(files_dir=cls.files)
        cls.web_port = cls.web.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.web.shutdown()
        shutil.rmtree(cls.files, ignore_errors=True)

    def start_pair(self, smux, dns_port=None):
        """Core B (Shadowsocks inbound) and core A (mixed port, a UDP tunnel
        to `dns_port`, everything through the multiplexed node); returns A's
        mixed port, A's tunnel port and B's inbound port."""
        server, mixed, tunnel = free_port(), free_port(), free_udp_port()
        self.start_core(BINARY, (
            "mode: rule\nlog-level: info\n"
            "listeners:\n"
            "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: %d, proxy: DIRECT,"
            " cipher: aes-128-gcm, password: pw, udp: true}\n"
            "rules:\n  - MATCH,DIRECT\n" % server))
        self.assertTrue(wait_port(server), "the Shadowsocks inbound never opened")
        self.home = os.path.join(self.dir, "home-a")
        os.makedirs(self.home, exist_ok=True)
        tunnel_line = ""
        if dns_port:
            tunnel_line = ("listeners:\n  - {name: d, type: tunnel, listen: 127.0.0.1, port: %d, network: [udp],"
                           " target: 127.0.0.1:%d}\n" % (tunnel, dns_port))
        self.start_core(BINARY, (
            "mixed-port: %d\nmode: rule\nlog-level: info\n%s"
            "proxies:\n"
            "  - {name: p, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: pw,\n"
            "     smux: %s}\n"
            "rules:\n  - MATCH,p\n" % (mixed, tunnel_line, server, smux)))
        self.assertTrue(wait_port(mixed), "the mixed port never opened")
        return mixed, tunnel, server

    def stop_pair(self):
        for core in self.cores:
            core.close()
        self.cores.clear()
        self.home = os.path.join(self.dir, "home")

    def curl(self, port, path="/", timeout=20):
        return subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", str(timeout), "--socks5-hostname",
                               "127.0.0.1:%d" % port, "http://127.0.0.1:%d%s" % (self.web_port, path)],
                              capture_output=True, timeout=timeout + 10)

    def test_curl_and_dig_through_each_protocol(self):
        for protocol, padding in (("smux", "false"), ("yamux", "true"), ("h2mux", "false"), ("h2mux", "true")):
            with self.subTest(protocol=protocol, padding=padding):
                dns = UdpResponder(tiny_dns_answer)
                self.addCleanup(dns.close)
                mixed, tunnel, _ = self.start_pair(
                    "{enabled: true, protocol: %s, padding: %s}" % (protocol, padding), dns.port)
                r = self.curl(mixed)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertIn(b"hello from the test server", r.stdout)
                r = self.curl(mixed, "/file/big")
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())
                r = subprocess.run(["dig", "+short", "+tries=2", "+time=3", "-p", str(tunnel), "@127.0.0.1",
                                    "example.test"], capture_output=True, timeout=30)
                self.assertEqual(r.stdout.decode().strip(), "192.0.2.7", r.stderr.decode(errors="replace"))
                self.stop_pair()

    def test_hundred_parallel_downloads_over_one_connection(self):
        # HTTP/2 sessions take as many streams as the server allows (100 until
        # its settings arrive), so h2mux may open a second one here.
        for protocol in ("smux", "yamux"):
            with self.subTest(protocol=protocol):
                mixed, _, server = self.start_pair("{enabled: true, protocol: %s, max-connections: 1}" % protocol)
                peak = 0
                with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
                    futures = [pool.submit(self.curl, mixed, "/file/big", 60) for _ in range(100)]
                    while not all(f.done() for f in futures):
                        peak = max(peak, established_to(server))
                        time.sleep(0.05)
                self.assertEqual(peak, 1)
                want = hashlib.sha256(self.body).hexdigest()
                for r in (f.result() for f in futures):
                    self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                    self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), want)
                self.assertEqual(established_to(server), 1)
                self.stop_pair()

    def test_server_without_multiplexing_is_named_in_the_log(self):
        # Debian's v2ray serves VMess but not the engine's multiplexed
        # sessions: every stream ends unanswered, and the log says why.
        v2ray = shutil.which("v2ray") or "/usr/bin/v2ray"
        if not os.access(v2ray, os.X_OK):
            self.skipTest("v2ray is not installed")
        uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"
        server, mixed = free_port(), free_port()
        path = os.path.join(self.dir, "v2ray.json")
        with open(path, "w") as f:
            json.dump({"log": {"loglevel": "warning"},
                       "inbounds": [{"port": server, "listen": "127.0.0.1", "protocol": "vmess",
                                     "settings": {"clients": [{"id": uuid, "alterId": 0}]}}],
                       # What it dials (the session's marker name) is sent to a
                       # closed port, so it ends the connection at once.
                       "outbounds": [{"protocol": "freedom",
                                      "settings": {"redirect": "127.0.0.1:%d" % free_port()}}]}, f)
        peer = subprocess.Popen([v2ray, "-config", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (peer.terminate(), peer.wait(10)))
        self.assertTrue(wait_port(server), "v2ray never listened")
        core = self.start_core(BINARY, (
            "mixed-port: %d\nmode: rule\nlog-level: warning\nproxies:\n"
            "  - {name: p, type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, cipher: auto,"
            " smux: {enabled: true, protocol: smux}}\nrules:\n  - MATCH,p\n" % (mixed, server, uuid)))
        self.assertTrue(wait_port(mixed))
        r = self.curl(mixed, timeout=10)
        self.assertNotIn(b"hello from the test server", r.stdout)
        line = core.wait_message(lambda m: m.get("type") == "log"
                                 and "does the server accept multiplexing?" in m["data"]["Payload"])
        self.assertIsNotNone(line, [m for m in core.messages if m.get("type") == "log"][-12:])
        self.assertEqual(line["data"]["LogLevel"], "warning")
        self.assertIn("127.0.0.1:%d" % server, line["data"]["Payload"])

    def test_unread_stream_does_not_stall_the_others(self):
        mixed, _, server = self.start_pair("{enabled: true, max-connections: 1}")
        slow = socket.create_connection(("127.0.0.1", mixed), timeout=10)
        self.addCleanup(slow.close)
        slow.sendall(b"\x05\x01\x00")
        self.assertEqual(slow.recv(2), b"\x05\x00")
        slow.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", self.web_port))
        self.assertEqual(slow.recv(10)[:2], b"\x05\x00")
        slow.sendall(b"GET /file/huge HTTP/1.0\r\nHost: x\r\n\r\n")
        time.sleep(1)  # the huge body fills every window on its way and stops
        started = time.monotonic()
        for _ in range(5):
            r = self.curl(mixed, "/file/big", timeout=10)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(established_to(server), 1)


if __name__ == "__main__":
    if not BINARY or not shutil.which("curl") or not shutil.which("dig"):
        print("skipped: needs the NorvaneCore binary, curl and dig")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
