"""The real NorvaneCore, driven over its command channel, with a Hysteria
node that points at the test-only Hysteria server (hy1_server): curl fetches
10 MB from a loopback web server through the mixed port, dig asks a loopback
DNS responder through a UDP tunnel, with and without packet obfuscation,
and with port hopping over three server ports, whose packet counts show the
hop.

Usage: hysteria_e2e_test.py <path of NorvaneCore> <path of hy1_server> [unittest arguments]"""

import base64
import contextlib
import ctypes
import hashlib
import importlib.util
import os
import queue
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
from core_client import CoreTestCase, UdpResponder, free_port, free_udp_port, start_capture, start_http_server, tiny_dns_answer, wait_for, wait_port  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SERVER = sys.argv.pop(1) if len(sys.argv) > 1 else None


def ech_key(public_name):
    """The ECH end-to-end test's key maker: an "ECH KEYS" PEM block and the
    ECHConfigList of its configuration (loaded from that file, which reads
    its own arguments when imported, so with none)."""
    spec = importlib.util.spec_from_file_location("ech_e2e_test", os.path.join(HERE, "..", "ech_e2e", "ech_e2e_test.py"))
    module = importlib.util.module_from_spec(spec)
    argv, sys.argv = sys.argv, sys.argv[:1]
    try:
        spec.loader.exec_module(module)
    finally:
        sys.argv = argv
    return module.ech_key(public_name=public_name)


@contextlib.contextmanager
def in_namespace(name):
    """Moves this process's thread into a network namespace (sockets made and
    programs started meanwhile live there), and back afterwards."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    other = os.open("/var/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(other, clone_newnet) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        if libc.setns(home, clone_newnet) != 0:
            os._exit(3)  # the rest of the run must not stay in the namespace
        os.close(home)
        os.close(other)


class HysteriaTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = os.path.join(os.environ.get("TMPDIR", "/tmp"), "hysteria-e2e-%d" % os.getpid())
        os.makedirs(cls.files, exist_ok=True)
        cls.body = os.urandom(10 * 1024 * 1024)
        with open(os.path.join(cls.files, "big"), "wb") as f:
            f.write(cls.body)
        cls.cert = os.path.join(cls.files, "cert.pem")
        cls.key = os.path.join(cls.files, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=hy.test", "-keyout", cls.key, "-out", cls.cert],
                       check=True, capture_output=True, timeout=30)
        cls.web = start_http_server(files_dir=cls.files)
        cls.web_port = cls.web.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.web.shutdown()
        shutil.rmtree(cls.files, ignore_errors=True)

    def start_server(self, ports, obfs=None, ech_keys=None):
        counts = os.path.join(self.files, "counts-%d" % ports[0])
        args = [SERVER, "--ports", ",".join(map(str, ports)), "--cert", self.cert, "--key", self.key,
                "--auth", "s3cret", "--counts", counts]
        if obfs:
            args += ["--obfs", obfs]
        if ech_keys:
            args += ["--ech-keys", ech_keys]
        proc = subprocess.Popen(args, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (proc.terminate(), proc.wait(10)))
        self.assertEqual(proc.stdout.readline().strip(), b"ready", "the test server did not start")
        return counts

    def start(self, node, extra_listener=""):
        mixed = free_port()
        config = ("mixed-port: %d\nmode: rule\nlog-level: info\n%s"
                  "proxies:\n"
                  "  - {name: hy, type: hysteria, server: 127.0.0.1, sni: hy.test, skip-cert-verify: true,\n"
                  "     up: '100 Mbps', down: '100 Mbps', %s}\n"
                  "rules:\n  - MATCH,hy\n" % (mixed, "listeners:\n" + extra_listener if extra_listener else "", node))
        self.core = self.start_core(BINARY, config)
        self.assertTrue(wait_port(mixed), "the mixed port never opened")
        return mixed

    def curl(self, port, path="/"):
        return subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "60", "--socks5-hostname",
                               "127.0.0.1:%d" % port, "http://127.0.0.1:%d%s" % (self.web_port, path)],
                              capture_output=True, timeout=90)

    def check_big(self, mixed):
        r = self.curl(mixed, "/file/big")
        self.assertEqual(r.returncode, 0, (r.stderr.decode(errors="replace"), self.core.messages[-6:]))
        self.assertEqual(len(r.stdout), len(self.body))
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())

    def check_dig(self, tunnel):
        r = subprocess.run(["dig", "+short", "+tries=3", "+time=3", "-p", str(tunnel), "@127.0.0.1", "example.test"],
                           capture_output=True, timeout=30)
        self.assertEqual(r.stdout.decode().strip(), "192.0.2.7", r.stderr.decode(errors="replace"))

    def run_both(self, node, obfs=None):
        port = free_udp_port()
        self.start_server([port], obfs)
        dns = UdpResponder(tiny_dns_answer)
        self.addCleanup(dns.close)
        tunnel = free_port()
        mixed = self.start(node % {"port": port}, "  - {name: dns-in, type: tunnel, listen: 127.0.0.1, port: %d,"
                           " network: [udp], target: 127.0.0.1:%d}\n" % (tunnel, dns.port))
        self.check_big(mixed)
        self.check_dig(tunnel)
        return mixed

    def test_curl_and_dig(self):
        self.run_both("port: %(port)d, auth-str: s3cret")

    def test_curl_and_dig_with_obfuscation(self):
        self.run_both("port: %(port)d, auth-str: s3cret, obfs: 'fuzzy pickles'", obfs="fuzzy pickles")

    @unittest.skipUnless(shutil.which("tshark") and os.geteuid() == 0, "needs tshark and root to capture on loopback")
    def test_ech_shows_only_the_public_name_on_the_wire(self):
        # The server holds ECH keys; the node seals its hello (server name
        # hy.test) inside an outer one naming the configuration's public
        # name, which is all the capture of the Initial packets shows.
        pem, config_list = ech_key(public_name="public.hy.test")
        keys = os.path.join(self.files, "ech-keys.pem")
        with open(keys, "w") as f:
            f.write(pem)
        port = free_udp_port()
        self.start_server([port], ech_keys=keys)
        lines = start_capture(self, port, udp=True)
        mixed = self.start("port: %d, auth-str: s3cret, ech-opts: {enable: true, config: %s}"
                           % (port, base64.b64encode(config_list).decode()))
        self.check_big(mixed)
        names = []
        try:
            while True:
                columns = lines.get(timeout=3)
                if len(columns) >= 2:
                    names += [n for n in columns[1].split(",") if n]
        except queue.Empty:
            pass
        self.assertIn("public.hy.test", names)
        self.assertNotIn("hy.test", names)

    def test_wrong_obfuscation_key_or_password_gets_nothing_through(self):
        for node, obfs in (("auth-str: s3cret, obfs: wrong", "right"), ("auth-str: nope", None)):
            with self.subTest(node=node):
                port = free_udp_port()
                self.start_server([port], obfs)
                mixed = self.start("port: %d, %s" % (port, node))
                r = self.curl(mixed)
                self.assertNotEqual(r.returncode, 0)
                self.assertNotIn(b"hello from the test server", r.stdout)

    def test_port_hopping_over_three_ports(self):
        ports = [free_udp_port() for _ in range(3)]
        counts = self.start_server(ports, "hop key")
        mixed = self.start("port: %d, ports: '%s', hop-interval: 1, auth-str: s3cret, obfs: 'hop key'"
                           % (ports[0], ",".join(map(str, ports))))
        # Requests over nine seconds: nine hops, each to a port drawn at random.
        deadline = time.time() + 9
        while time.time() < deadline:
            r = self.curl(mixed)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            self.assertIn(b"hello from the test server", r.stdout)
            time.sleep(0.3)
        self.check_big(mixed)
        time.sleep(0.3)
        with open(counts) as f:
            seen = {int(p): int(n) for p, n in (line.split() for line in f)}
        self.assertEqual(sorted(seen), sorted(ports))
        used = [p for p, n in seen.items() if n > 0]
        # Ten draws over three ports land on one alone with probability 3^-9.
        self.assertGreaterEqual(len(used), 2, seen)


class Hysteria2Test(HysteriaTest):
    """Our Hysteria2 client against our Hysteria2 server, in one core: the
    mixed port goes to the node, the node to the inbound, the inbound
    directly to the loopback servers."""

    def start_pair(self, server_extra="", node_extra="", tunnel_port=None, dns_port=None):
        mixed, port = free_port(), free_udp_port()
        site = os.path.join(self.home, "site")
        os.makedirs(site, exist_ok=True)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("<p>just a web site</p>")
        with open(os.path.join(self.home, "secret.txt"), "w") as f:
            f.write("not for the world")
        shutil.copyfile(self.cert, os.path.join(self.home, "cert.pem"))
        shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
        tunnel = ""
        if tunnel_port:
            tunnel = ("  - {name: dns-in, type: tunnel, listen: 127.0.0.1, port: %d, network: [udp],"
                      " target: 127.0.0.1:%d}\n" % (tunnel_port, dns_port))
        config = ("mixed-port: %d\nmode: rule\nlog-level: info\n"
                  "listeners:\n"
                  "  - {name: hy2-in, type: hysteria2, listen: 127.0.0.1, port: %d, proxy: DIRECT,\n"
                  "     users: {alice: s3cret}, certificate: cert.pem, private-key: key.pem,\n"
                  "     masquerade: 'file://%s'%s}\n%s"
                  "proxies:\n"
                  "  - {name: hy2, type: hysteria2, server: 127.0.0.1, port: %d, sni: hy.test, skip-cert-verify: true,\n"
                  "     up: '100 Mbps', down: '100 Mbps'%s}\n"
                  "rules:\n  - MATCH,hy2\n"
                  % (mixed, port, site, server_extra, tunnel, port, node_extra))
        self.core = self.start_core(BINARY, config)
        self.assertTrue(wait_port(mixed), "the mixed port never opened")
        return mixed, port

    def test_curl_and_dig(self):
        dns = UdpResponder(tiny_dns_answer)
        self.addCleanup(dns.close)
        tunnel = free_port()
        mixed, _ = self.start_pair(node_extra=", password: s3cret", tunnel_port=tunnel, dns_port=dns.port)
        self.check_big(mixed)
        self.check_dig(tunnel)

    def test_curl_and_dig_with_obfuscation(self):
        dns = UdpResponder(tiny_dns_answer)
        self.addCleanup(dns.close)
        tunnel = free_port()
        obfs = ", obfs: salamander, obfs-password: 'lizard king'"
        mixed, _ = self.start_pair(obfs, ", password: s3cret" + obfs, tunnel, dns.port)
        self.check_big(mixed)
        self.check_dig(tunnel)

    def test_wrong_obfuscation_key_or_password_gets_nothing_through(self):
        for server, node in (("", ", password: wrong"),
                             (", obfs: salamander, obfs-password: a", ", password: s3cret, obfs: salamander, obfs-password: b")):
            with self.subTest(node=node):
                mixed, _ = self.start_pair(server, node)
                r = self.curl(mixed)
                self.assertNotEqual(r.returncode, 0)
                self.assertNotIn(b"hello from the test server", r.stdout)

    def test_port_hopping_over_three_ports(self):
        """The server listens on one port; three ports of a network namespace
        the test makes are redirected to it (as a server's firewall does).
        The client moves between them, each time from a new socket, and the
        server follows the client to its new address."""
        if os.geteuid() != 0 or not shutil.which("iptables") or not shutil.which("ip"):
            self.skipTest("needs root, ip and iptables to make a network namespace")
        ns = "nvhy%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", ns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns])
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        with in_namespace(ns):
            web = start_http_server(files_dir=self.files)
            self.addCleanup(web.shutdown)
            hops = [free_udp_port() for _ in range(3)]
            mixed, port = self.start_pair(node_extra=", password: s3cret, ports: '%s', hop-interval: 1"
                                          % ",".join(map(str, hops)))
            for p in hops:
                subprocess.run(["iptables", "-t", "nat", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", str(p),
                                "-j", "REDIRECT", "--to-ports", str(port)], check=True)
            # Hops come every 5 s at the least: five of them in 26 s.
            deadline = time.time() + 26
            url = "http://127.0.0.1:%d" % web.server_address[1]
            while time.time() < deadline:
                r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "20", "--socks5-hostname",
                                    "127.0.0.1:%d" % mixed, url + "/"], capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 0, (r.stderr, self.core.messages[-5:]))
                time.sleep(0.3)
            r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "60", "--socks5-hostname",
                                "127.0.0.1:%d" % mixed, url + "/file/big"], capture_output=True, timeout=90)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())
            counts = subprocess.run(["iptables", "-t", "nat", "-L", "OUTPUT", "-v", "-x", "-n"],
                                    capture_output=True, text=True, check=True).stdout
        # The redirect counts each new flow: one per socket the client hopped to.
        flows = {p: sum(int(m) for m in re.findall(r"^\s*(\d+)\s+\d+\s+REDIRECT.*dpt:%d\b" % p, counts, re.M))
                 for p in hops}
        self.assertGreaterEqual(sum(flows.values()), 5, counts)
        # Six draws over three ports land on one alone with probability 3^-5.
        self.assertGreaterEqual(len([p for p, n in flows.items() if n > 0]), 2, counts)

    def test_without_the_password_the_masquerade_site_answers(self):
        client = shutil.which("gtlsclient")
        if not client:
            self.skipTest("ngtcp2's sample client (Debian's ngtcp2-client) is not installed")
        _, port = self.start_pair(node_extra=", password: s3cret")
        for path, want in (("/index.html", b"<p>just a web site</p>"), ("/../secret.txt", None),
                           ("/%2e%2e/secret.txt", None)):
            with self.subTest(path=path):
                out = os.path.join(self.dir, "download-%d" % len(path))
                os.makedirs(out, exist_ok=True)
                r = subprocess.run([client, "-q", "--exit-on-all-streams-close", "--download=" + out, "127.0.0.1",
                                    str(port), "https://hy.test:%d%s" % (port, path)],
                                   capture_output=True, timeout=30)
                got = [open(os.path.join(out, n), "rb").read() for n in os.listdir(out)]
                if want:
                    self.assertEqual(got, [want], r.stderr[-500:])
                else:
                    self.assertNotIn(b"not for the world", b"".join(got))
        # A POST to the authentication path with a wrong password is answered
        # by the site too (its 404 here), never with the proxy's status.
        r = subprocess.run([client, "-q", "--exit-on-all-streams-close", "-m", "POST", "127.0.0.1", str(port),
                            "https://hysteria/auth"], capture_output=True, timeout=30)
        self.assertNotIn(b":status: 233", r.stdout + r.stderr)


if __name__ == "__main__":
    if not BINARY or not SERVER or not shutil.which("curl") or not shutil.which("dig") or not shutil.which("openssl"):
        print("skipped: needs the NorvaneCore binary, hy1_server, curl, dig and openssl")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
