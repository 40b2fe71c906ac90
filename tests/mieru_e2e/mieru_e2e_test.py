"""Two real NorvaneCores driven over their command channels: a server core
with a mieru inbound and a client core whose mieru nodes point at it (our
client against our server). curl fetches through the client core's mixed
port, dig asks a local dnsmasq through a UDP tunnel listener, a wrong
password gets nothing through, and a destination that cannot be reached is
reported as a failure to the client.

Usage: mieru_e2e_test.py <path of NorvaneCore> [unittest arguments]"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
from core_client import (CoreTestCase, free_port, free_udp_port, start_dnsmasq, start_http_server,  # noqa: E402
                         wait_port)

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None


def listening_on(port):
    """The local addresses of the TCP sockets listening on `port`, from
    /proc/net/tcp ("0100007F" is 127.0.0.1, "00000000" every address)."""
    found = []
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            addr, hexport = fields[1].split(":")
            if int(hexport, 16) == port and fields[3] == "0A":
                found.append(addr)
    return found


class MieruTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = os.path.join(os.environ.get("TMPDIR", "/tmp"), "mieru-e2e-%d" % os.getpid())
        os.makedirs(cls.files, exist_ok=True)
        # Far larger than one segment, so the writes are split and joined again.
        cls.body = os.urandom(3 * 1024 * 1024 + 12345)
        with open(os.path.join(cls.files, "big"), "wb") as f:
            f.write(cls.body)
        cls.web = start_http_server(files_dir=cls.files)
        cls.web_port = cls.web.server_address[1]
        cls.dnsmasq, cls.dns_port = start_dnsmasq()

    @classmethod
    def tearDownClass(cls):
        cls.dnsmasq.terminate()
        cls.dnsmasq.wait(10)
        cls.web.shutdown()
        shutil.rmtree(cls.files, ignore_errors=True)

    def start_in_home(self, name, config):
        """A core with a home of its own, so the two cores keep apart."""
        self.home = os.path.join(self.dir, "%s-%d" % (name, len(self.cores)))
        os.makedirs(self.home, exist_ok=True)
        return self.start_core(BINARY, config)

    def start_pair(self, nodes, client_listeners=""):
        """The server core on two ports of 127.0.0.1, and a client core whose
        `nodes` (name → extra keys, formatted with the two ports) are its
        proxies; the first node takes the mixed port's traffic."""
        ports = (free_port(), free_port())
        server = self.start_in_home("server", (
            "mode: rule\nlog-level: info\n"
            "listeners:\n"
            "  - {name: mieru-in, type: mieru, listen: 127.0.0.1, port: '%d,%d', transport: TCP,\n"
            "     users: {alice: s3cret, bob: other}}\n"
            "rules:\n  - MATCH,DIRECT\n") % ports)
        for p in ports:
            self.assertTrue(wait_port(p), "the mieru inbound never opened: %s" % server.messages[-10:])
        mixed = free_port()
        proxies = "".join(
            "  - {name: %s, type: mieru, server: 127.0.0.1, transport: TCP, udp: true, %s}\n"
            % (name, keys % {"p0": ports[0], "p1": ports[1]}) for name, keys in nodes)
        client = self.start_in_home("client", (
            "mixed-port: %d\nmode: rule\nlog-level: info\n"
            "listeners:\n%s"
            "proxies:\n%s"
            "rules:\n  - MATCH,%s\n") % (mixed, client_listeners or "  []\n", proxies, nodes[0][0]))
        self.assertTrue(wait_port(mixed), "the mixed port never opened")
        return server, client, mixed, ports

    def curl(self, port, path="/", target=None):
        return subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "20", "--socks5-hostname",
                               "127.0.0.1:%d" % port, target or "http://127.0.0.1:%d%s" % (self.web_port, path)],
                              capture_output=True, timeout=30)

    def test_curl_through_the_pair(self):
        # The answer awaited at each dial, and the answer read with the first
        # bytes (no wait), on each of the server's two ports.
        nodes = (
            ("standard", "port: %(p0)d, username: alice, password: s3cret"),
            ("no-wait", "port: %(p1)d, username: alice, password: s3cret, handshake-mode: HANDSHAKE_NO_WAIT,"
                        " multiplexing: MULTIPLEXING_LOW"),
        )
        for name, _ in nodes:
            with self.subTest(node=name):
                ordered = tuple(n for n in nodes if n[0] == name) + tuple(n for n in nodes if n[0] != name)
                _, _, mixed, _ = self.start_pair(ordered)
                for _ in range(3):
                    r = self.curl(mixed)
                    self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                    self.assertIn(b"hello from the test server", r.stdout)
                r = self.curl(mixed, "/file/big")
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())

    def test_dig_through_a_udp_association(self):
        tunnel = free_udp_port()
        self.start_pair((("p", "port: %(p0)d, username: bob, password: other"),),
                        "  - {name: dns-in, type: tunnel, listen: 127.0.0.1, port: %d, network: [udp],"
                        " target: 127.0.0.1:%d}\n" % (tunnel, self.dns_port))
        for _ in range(3):
            r = subprocess.run(["dig", "+short", "+tries=2", "+time=3", "-p", str(tunnel), "@127.0.0.1",
                                "small.test"], capture_output=True, timeout=30)
            self.assertEqual(r.stdout.decode().strip(), "192.0.2.7", r.stderr.decode(errors="replace"))

    def test_wrong_user_or_password_gets_nothing_through(self):
        # Each wrong node behind a mixed listener of its own; the right node
        # still works afterwards, so the server survived them.
        wrong = (("wrong-password", "username: alice, password: nope"),
                 ("unknown-user", "username: carol, password: s3cret"),
                 ("other-users-password", "username: alice, password: other"))
        ports = {name: free_port() for name, _ in wrong}
        listeners = "".join("  - {name: in-%s, type: mixed, listen: 127.0.0.1, port: %d, proxy: %s}\n"
                            % (name, ports[name], name) for name, _ in wrong)
        nodes = (("good", "port: %(p0)d, username: alice, password: s3cret"),) + tuple(
            (name, "port: %(p0)d, " + keys) for name, keys in wrong)
        server, _, mixed, _ = self.start_pair(nodes, listeners)
        for name, _ in wrong:
            with self.subTest(node=name):
                self.assertTrue(wait_port(ports[name]))
                r = self.curl(ports[name])
                self.assertNotEqual(r.returncode, 0)
                self.assertNotIn(b"hello from the test server", r.stdout)
        r = self.curl(mixed)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(b"hello from the test server", r.stdout)
        self.assertIsNone(server.proc.poll())

    def test_unreachable_destination_is_a_failed_dial(self):
        # The server answers only once its own dial is done, so the client
        # core's dial fails with the server's failure code instead of
        # handing curl a connection that then closes.
        _, client, mixed, _ = self.start_pair((("p", "port: %(p0)d, username: alice, password: s3cret"),))
        closed = free_port()
        r = self.curl(mixed, target="http://127.0.0.1:%d/" % closed)
        self.assertNotEqual(r.returncode, 0)
        failed = client.wait_message(lambda m: m.get("type") == "log" and "dial to 127.0.0.1:%d failed: SOCKS error: 1"
                                     % closed in m["data"]["Payload"])
        self.assertIsNotNone(failed, [m for m in client.messages if m.get("type") == "log"][-5:])

    def test_listen_address_is_honoured(self):
        _, _, _, ports = self.start_pair((("p", "port: %(p0)d, username: alice, password: s3cret"),))
        for p in ports:
            self.assertEqual(listening_on(p), ["0100007F"] * len(listening_on(p)))
            self.assertTrue(listening_on(p))

    def test_entry_errors_are_reported(self):
        cases = (
            ("transport: tcp, users: {a: b}", "failed to validate mieru option: transport must be TCP or UDP"),
            ("transport: TCP", "failed to validate mieru option: users is empty"),
            ("transport: TCP, users: {a: ''}", "password is empty"),
        )
        for keys, message in cases:
            with self.subTest(message=message):
                core = self.new_core(BINARY)
                with open(os.path.join(self.home, "config.yaml"), "w") as f:
                    f.write("mode: rule\nlisteners:\n  - {name: m, type: mieru, listen: 127.0.0.1, port: %d, %s}\n"
                            % (free_port(), keys))
                self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
                self.assertIn(message, core.data("setupConfig", json.dumps({})))
                core.close()

if __name__ == "__main__":
    if not BINARY or not shutil.which("curl") or not shutil.which("dig") or not shutil.which("dnsmasq"):
        print("skipped: needs the NorvaneCore binary, curl, dig and dnsmasq")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
