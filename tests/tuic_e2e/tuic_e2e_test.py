"""The real NorvaneCore, driven over its command channel, serving a TUIC
inbound (version 4 tokens and version 5 users on one socket) and using TUIC
nodes that point at it (our client against our server): curl fetches 10 MB
from a loopback web server through the mixed port, 100 downloads at once
share the pool's connections, dig asks a local dnsmasq through a UDP tunnel
listener in both relay modes (and as UDP-over-TCP in one stream) with answers
large enough to be fragmented, and a wrong password gets nothing through.

Usage: tuic_e2e_test.py <path of NorvaneCore> [unittest arguments]"""

import concurrent.futures
import hashlib
import json
import os
import queue
import shutil
import ssl
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
from core_client import (CoreTestCase, free_port, free_udp_port, start_capture, start_dnsmasq,  # noqa: E402
                         start_http_server, wait_for, wait_port)

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
USER = "b831381d-6324-4d53-ad4f-8cda48b30811"
# Eight 250-byte strings: an answer of about 2 KB, above one datagram's
# payload, so a version 5 node cuts it into fragments.
BIG_TXT = ",".join('"%s"' % (chr(ord("a") + i) * 250) for i in range(8))


def udp_sockets(pid):
    """The number of UDP sockets the process holds."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            next(f)
            count += sum(1 for line in f if line.split()[9] in inodes)
    return count


def packet_kinds(datagram):
    """The kinds of the QUIC packets coalesced in a datagram (0 Initial,
    1 0-RTT, 2 Handshake, 3 Retry, 4 a short-header packet); the type bits
    are not covered by header protection."""
    kinds, at = [], 0

    def varint():
        nonlocal at
        n = 1 << (datagram[at] >> 6)
        v = datagram[at] & 0x3F
        for b in datagram[at + 1:at + n]:
            v = v << 8 | b
        at += n
        return v

    while at < len(datagram):
        first = datagram[at]
        if not first & 0x80:
            kinds.append(4)
            break
        kind = (first >> 4) & 3
        kinds.append(kind)
        at += 5
        for _ in range(2):  # the connection IDs
            if at >= len(datagram):
                return kinds
            at += 1 + datagram[at]
        if kind == 0:
            token = varint()
            at += token
        length = varint()
        at += length
    return kinds


class TuicTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tuic-e2e-%d" % os.getpid())
        os.makedirs(cls.files, exist_ok=True)
        cls.body = os.urandom(10 * 1024 * 1024)
        with open(os.path.join(cls.files, "big"), "wb") as f:
            f.write(cls.body)
        cls.small = os.urandom(200000)
        with open(os.path.join(cls.files, "small"), "wb") as f:
            f.write(cls.small)
        cls.cert = os.path.join(cls.files, "cert.pem")
        cls.key = os.path.join(cls.files, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=tuic.test", "-keyout", cls.key, "-out", cls.cert],
                       check=True, capture_output=True, timeout=30)
        cls.web = start_http_server(files_dir=cls.files)
        cls.web_port = cls.web.server_address[1]
        cls.dnsmasq, cls.dns_port = start_dnsmasq(("--edns-packet-max=4096", "--txt-record=big.test," + BIG_TXT))

    @classmethod
    def tearDownClass(cls):
        cls.dnsmasq.terminate()
        cls.dnsmasq.wait(10)
        cls.web.shutdown()
        shutil.rmtree(cls.files, ignore_errors=True)

    def start(self):
        """One core with the TUIC inbound, a mixed port per node and a UDP
        tunnel to dnsmasq per node; the ports by node name."""
        server = free_udp_port()
        nodes = {
            "v5": "uuid: %s, password: s3cret" % USER,
            "v5quic": "uuid: %s, password: s3cret, udp-relay-mode: quic" % USER,
            "v4": "token: tok-2",
            "v5uot": "uuid: %s, password: s3cret, udp-over-stream: true, udp-over-stream-version: 2" % USER,
            "bad": "uuid: %s, password: wrong" % USER,
        }
        ports = {name: (free_port(), free_udp_port()) for name in nodes}
        listeners = "".join(
            "  - {name: m-%s, type: mixed, listen: 127.0.0.1, port: %d, proxy: %s}\n"
            "  - {name: d-%s, type: tunnel, listen: 127.0.0.1, port: %d, network: [udp], target: 127.0.0.1:%d,"
            " proxy: %s}\n" % (name, tcp, name, name, udp, self.dns_port, name)
            for name, (tcp, udp) in ports.items())
        proxies = "".join(
            "  - {name: %s, type: tuic, server: 127.0.0.1, port: %d, sni: tuic.test, skip-cert-verify: true, %s}\n"
            % (name, server, opts) for name, opts in nodes.items())
        config = (
            "mode: rule\nlog-level: info\n"
            "listeners:\n"
            "  - {name: tuic-in, type: tuic, listen: 127.0.0.1, port: %d, proxy: DIRECT, token: [tok-1, tok-2],\n"
            "     users: {%s: s3cret}, certificate: cert.pem, private-key: key.pem}\n%s"
            "proxies:\n%s"
            "rules:\n  - MATCH,DIRECT\n" % (server, USER, listeners, proxies))
        # Certificate paths must lie inside the core's home.
        shutil.copyfile(self.cert, os.path.join(self.home, "cert.pem"))
        shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
        core = self.start_core(BINARY, config)
        for tcp, _ in ports.values():
            self.assertTrue(wait_port(tcp), "a mixed port never opened: %s" % core.messages[-10:])
        self.assertIsNotNone(core.wait_message(
            lambda m: m.get("type") == "log" and "Tuic[tuic-in] proxy listening at" in m["data"]["Payload"]),
            core.messages[-10:])
        return core, {name: tcp for name, (tcp, _) in ports.items()}, {name: udp for name, (_, udp) in ports.items()}

    def curl(self, port, path):
        return subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "60", "--socks5-hostname",
                               "127.0.0.1:%d" % port, "http://127.0.0.1:%d%s" % (self.web_port, path)],
                              capture_output=True, timeout=90)

    def dig(self, port, name, rtype):
        return subprocess.run(["dig", "+short", "+tries=2", "+time=3", "+bufsize=4096", "+ignore", "-p", str(port),
                               "@127.0.0.1", name, rtype], capture_output=True, timeout=30)

    def test_ten_megabytes_through_both_versions(self):
        _, tcp, _ = self.start()
        want = hashlib.sha256(self.body).hexdigest()
        for node in ("v5", "v4"):
            with self.subTest(node=node):
                r = self.curl(tcp[node], "/file/big")
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), want)

    def test_a_relay_chain_reaches_the_tuic_server_through_its_first_hop(self):
        # The TUIC node is the last hop of a relay group whose first hop is a
        # Shadowsocks node: the QUIC packets ride that node's UDP relay, so the
        # Shadowsocks inbound logs a UDP flow to the TUIC server's port.
        server, ss, mixed, dns = free_udp_port(), free_port(), free_port(), free_udp_port()
        config = (
            "mode: rule\nlog-level: info\n"
            "listeners:\n"
            "  - {name: tuic-in, type: tuic, listen: 127.0.0.1, port: %d, proxy: DIRECT,\n"
            "     users: {%s: s3cret}, certificate: cert.pem, private-key: key.pem}\n"
            "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: %d, proxy: DIRECT, cipher: aes-128-gcm,"
            " password: pw, udp: true}\n"
            "  - {name: m, type: mixed, listen: 127.0.0.1, port: %d, proxy: chain}\n"
            "  - {name: d, type: tunnel, listen: 127.0.0.1, port: %d, network: [udp], target: 127.0.0.1:%d,"
            " proxy: chain}\n"
            "proxies:\n"
            "  - {name: hop, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: pw, udp: true}\n"
            "  - {name: t, type: tuic, server: 127.0.0.1, port: %d, sni: tuic.test, skip-cert-verify: true,"
            " uuid: %s, password: s3cret}\n"
            "proxy-groups:\n  - {name: chain, type: relay, proxies: [hop, t]}\n"
            "rules:\n  - MATCH,DIRECT\n" % (server, USER, ss, mixed, dns, self.dns_port, ss, server, USER))
        shutil.copyfile(self.cert, os.path.join(self.home, "cert.pem"))
        shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
        core = self.start_core(BINARY, config)
        self.assertTrue(wait_port(mixed), core.messages[-10:])
        r = self.curl(mixed, "/file/small")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(r.stdout, self.small)
        flow = "--> 127.0.0.1:%d" % server
        self.assertIsNotNone(core.wait_message(
            lambda m: m.get("type") == "log" and "[UDP]" in m["data"]["Payload"] and flow in m["data"]["Payload"]),
            "no UDP flow to the TUIC server through the Shadowsocks hop")
        r = self.dig(dns, "small.test", "A")
        self.assertEqual(r.stdout.decode().strip(), "192.0.2.7", r.stderr)

    def test_dig_in_both_relay_modes_with_fragmented_answers(self):
        _, _, udp = self.start()
        for node in ("v5", "v5quic", "v4", "v5uot"):
            with self.subTest(node=node):
                r = self.dig(udp[node], "small.test", "A")
                self.assertEqual(r.stdout.decode().strip(), "192.0.2.7", r.stderr.decode(errors="replace"))
                # Version 4 cannot fragment: an answer above its relay size is
                # dropped, as the protocol has it.
                if node == "v4":
                    continue
                r = self.dig(udp[node], "big.test", "TXT")
                text = r.stdout.decode()
                for i in range(8):
                    self.assertIn(chr(ord("a") + i) * 250, text, "%s: %s" % (node, r.stderr.decode(errors="replace")))

    def test_a_hundred_downloads_share_the_pool(self):
        core, tcp, _ = self.start()
        r = self.curl(tcp["v5"], "/file/small")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        before = udp_sockets(core.proc.pid)
        with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
            results = list(pool.map(lambda _: self.curl(tcp["v5"], "/file/small"), range(100)))
        for r in results:
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            self.assertEqual(r.stdout, self.small)
        # 89 streams per connection: the hundred need one more client (one
        # more socket), not a hundred.
        added = udp_sockets(core.proc.pid) - before
        self.assertGreaterEqual(added, 1)
        self.assertLessEqual(added, 2)

    def test_wrong_password_gets_nothing_through(self):
        _, tcp, _ = self.start()
        r = self.curl(tcp["bad"], "/")
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(b"hello from the test server", r.stdout)

    def test_tuic_server_section(self):
        server, mixed = free_udp_port(), free_port()
        shutil.copyfile(self.cert, os.path.join(self.home, "cert.pem"))
        shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
        core = self.start_core(BINARY, (
            "mixed-port: %d\nmode: rule\nlog-level: info\n"
            "tuic-server: {enable: true, listen: 127.0.0.1:%d, token: [tok], certificate: cert.pem,"
            " private-key: key.pem}\n"
            "proxies:\n  - {name: p, type: tuic, server: 127.0.0.1, port: %d, token: tok, sni: tuic.test,"
            " skip-cert-verify: true}\n"
            # What leaves the server goes direct; everything else through the node.
            "rules:\n  - IN-NAME,DEFAULT-TUIC,DIRECT\n  - MATCH,p\n" % (mixed, server, server)))
        self.assertIsNotNone(core.wait_message(
            lambda m: m.get("type") == "log" and "Tuic proxy listening at: 127.0.0.1:%d" % server
            in m["data"]["Payload"]), core.messages[-10:])
        self.assertTrue(wait_port(mixed))
        r = self.curl(mixed, "/file/small")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(r.stdout, self.small)

    def test_tuic_server_opened_by_a_patch(self):
        # The control interface's patch of `tuic-server` opens the server: a
        # node pointing at it carries a download after the patch, not before.
        server, mixed, control = free_udp_port(), free_port(), free_port()
        shutil.copyfile(self.cert, os.path.join(self.home, "cert.pem"))
        shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
        core = self.start_core(BINARY, (
            "mixed-port: %d\nmode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:%d\n"
            "proxies:\n  - {name: p, type: tuic, server: 127.0.0.1, port: %d, token: tok, sni: tuic.test,"
            " skip-cert-verify: true}\n"
            "rules:\n  - IN-NAME,DEFAULT-TUIC,DIRECT\n  - MATCH,p\n" % (mixed, control, server)))
        self.assertTrue(wait_port(mixed) and wait_port(control))
        before = subprocess.run(["curl", "-s", "--noproxy", "", "-m", "5", "--socks5-hostname", "127.0.0.1:%d" % mixed,
                                 "http://127.0.0.1:%d/file/small" % self.web_port], capture_output=True, timeout=30)
        self.assertNotEqual(before.stdout, self.small)
        body = json.dumps({"tuic-server": {"enable": True, "listen": "127.0.0.1:%d" % server, "token": ["tok"],
                                           "certificate": os.path.join(self.home, "cert.pem"),
                                           "private-key": os.path.join(self.home, "key.pem")}})
        r = subprocess.run(["curl", "-s", "--noproxy", "*", "-m", "10", "-X", "PATCH", "-o", "/dev/null",
                            "-w", "%{http_code}", "-d", body, "http://127.0.0.1:%d/configs" % control],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.stdout, "204")
        self.assertIsNotNone(core.wait_message(
            lambda m: m.get("type") == "log" and "Tuic proxy listening at: 127.0.0.1:%d" % server
            in m["data"]["Payload"]), core.messages[-10:])
        r = self.curl(mixed, "/file/small")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(r.stdout, self.small)

    def test_a_subscription_with_pinned_quic_nodes_loads_every_node(self):
        # One HTTP subscription holds a Hysteria2 node and a TUIC node (with a
        # client certificate) pinned to the inbounds' certificate, a
        # Shadowsocks node, and one node that cannot be built: the three load
        # and carry traffic to their inbounds, the fourth is left out with its
        # reason in the log. Nodes pinned to another certificate are refused.
        tuic_port, hy2_port, ss_port = free_udp_port(), free_udp_port(), free_port()
        with open(self.cert) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        pin = hashlib.sha256(der).hexdigest()
        wrong = ("0" if pin[0] != "0" else "1") + pin[1:]
        client_key = os.path.join(self.home, "client.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=client", "-keyout", client_key,
                        "-out", os.path.join(self.home, "client.crt")], check=True, capture_output=True, timeout=30)
        hy2 = "type: hysteria2, server: 127.0.0.1, port: %d, password: s3cret, sni: tuic.test" % hy2_port
        tuic = ("type: tuic, server: 127.0.0.1, port: %d, uuid: %s, password: s3cret, sni: tuic.test,"
                " certificate: client.crt, private-key: client.key" % (tuic_port, USER))
        sub = ("proxies:\n"
               "  - {name: hy2-pin, %s, fingerprint: %s}\n"
               "  - {name: tuic-pin, %s, fingerprint: %s}\n"
               "  - {name: ss, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: pw}\n"
               "  - {name: unbuildable, %s, fingerprint: chrome}\n" % (hy2, pin, tuic, pin, ss_port, hy2))
        with open(os.path.join(self.files, "sub.yaml"), "w") as f:
            f.write(sub)
        nodes = ("hy2-pin", "tuic-pin", "ss", "hy2-wrong", "tuic-wrong")
        mixed = {name: free_port() for name in nodes}
        shutil.copyfile(self.cert, os.path.join(self.home, "cert.pem"))
        shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
        config = (
            "mode: rule\nlog-level: info\n"
            "listeners:\n"
            "  - {name: tuic-in, type: tuic, listen: 127.0.0.1, port: %d, proxy: DIRECT, users: {%s: s3cret},"
            " certificate: cert.pem, private-key: key.pem}\n"
            "  - {name: hy2-in, type: hysteria2, listen: 127.0.0.1, port: %d, proxy: DIRECT, users: {a: s3cret},"
            " certificate: cert.pem, private-key: key.pem}\n"
            "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: %d, proxy: DIRECT, cipher: aes-128-gcm,"
            " password: pw}\n" % (tuic_port, USER, hy2_port, ss_port)
            + "".join("  - {name: m-%s, type: mixed, listen: 127.0.0.1, port: %d, proxy: g-%s}\n" % (n, mixed[n], n)
                      for n in nodes)
            + "proxy-providers:\n"
            "  sub: {type: http, url: 'http://127.0.0.1:%d/file/sub.yaml', path: ./sub.yaml, interval: 3600}\n"
            "proxies:\n"
            "  - {name: hy2-wrong, %s, fingerprint: %s}\n"
            "  - {name: tuic-wrong, %s, fingerprint: %s}\n" % (self.web_port, hy2, wrong, tuic, wrong)
            + "proxy-groups:\n"
            + "".join("  - {name: g-%s, type: select, use: [sub], filter: '^%s$'}\n" % (n, n) for n in nodes[:3])
            + "".join("  - {name: g-%s, type: select, proxies: [%s]}\n" % (n, n) for n in nodes[3:])
            + "rules:\n  - MATCH,DIRECT\n")
        core = self.start_core(BINARY, config)
        self.assertIsNotNone(core.wait_message(lambda m: m.get("type") == "loaded" and m["data"] == "sub", 30),
                             core.messages[-10:])
        views = {v["name"]: v for v in json.loads(core.data("getExternalProviders"))}
        self.assertEqual(views["sub"]["count"], 3, views)
        self.assertIsNotNone(core.wait_message(
            lambda m: m.get("type") == "log" and "unbuildable left out: proxy 3 error" in m["data"]["Payload"]),
            core.messages[-10:])
        for port in mixed.values():
            self.assertTrue(wait_port(port), core.messages[-10:])
        for node in ("hy2-pin", "tuic-pin", "ss"):
            with self.subTest(node=node):
                r = self.curl(mixed[node], "/file/small")
                self.assertEqual(r.returncode, 0, (r.stderr.decode(errors="replace"), core.messages[-6:]))
                self.assertEqual(r.stdout, self.small)
        for node in ("hy2-wrong", "tuic-wrong"):
            with self.subTest(node=node):
                r = self.curl(mixed[node], "/file/small")
                self.assertNotEqual(r.returncode, 0)
                self.assertNotEqual(r.stdout, self.small)
        self.assertIsNotNone(core.wait_message(
            lambda m: m.get("type") == "log" and "certificate fingerprints do not match" in m["data"]["Payload"]),
            core.messages[-10:])

    @unittest.skipUnless(shutil.which("tshark") and os.geteuid() == 0, "needs tshark and root to capture on loopback")
    def test_reduce_rtt_sends_early_data_on_the_next_connection_between_two_cores(self):
        """A server core whose TUIC inbound ends idle connections after
        1 s, a client core whose node has reduce-rtt: the first fetch makes
        a connection with a full handshake; once it has ended (the client's
        UDP socket is gone), the next fetch's connection carries 0-RTT
        packets in the capture and its 200 KB arrive intact. After the
        server core restarts (a new ticket key) the early data is refused,
        sent again, and the bytes still arrive."""
        server_port = free_udp_port()
        server_home = os.path.join(self.dir, "server-home")
        os.mkdir(server_home)
        shutil.copyfile(self.cert, os.path.join(server_home, "cert.pem"))
        shutil.copyfile(self.key, os.path.join(server_home, "key.pem"))

        def server_core():
            core = self.new_core(BINARY)
            with open(os.path.join(server_home, "config.yaml"), "w") as f:
                f.write("mode: rule\nlisteners:\n  - {name: tuic-in, type: tuic, listen: 127.0.0.1, port: %d, "
                        "proxy: DIRECT, users: {%s: s3cret}, max-idle-time: 1000, certificate: cert.pem, "
                        "private-key: key.pem}\nrules:\n  - MATCH,DIRECT\n" % (server_port, USER))
            self.assertIs(core.data("initTravine", json.dumps({"home-dir": server_home, "version": 1})), True)
            self.assertIs(core.data("startLog"), True)
            self.assertEqual(core.data("setupConfig", json.dumps({})), "")
            self.assertIs(core.data("startListener"), True)
            self.assertIsNotNone(core.wait_message(
                lambda m: m.get("type") == "log" and "Tuic[tuic-in] proxy listening at" in m["data"]["Payload"]))
            return core

        server = server_core()
        mixed = free_port()
        client = self.start_core(BINARY, (
            "mixed-port: %d\nmode: rule\nproxies:\n  - {name: t, type: tuic, server: 127.0.0.1, port: %d, "
            "sni: tuic.test, skip-cert-verify: true, uuid: %s, password: s3cret, reduce-rtt: true}\n"
            "rules:\n  - MATCH,t\n" % (mixed, server_port, USER)))
        self.assertTrue(wait_port(mixed))
        lines = start_capture(self, server_port, udp=True)
        baseline = udp_sockets(client.proc.pid)
        want = hashlib.sha256(self.small).hexdigest()
        kinds = {}  # client source port -> kinds of the packets it sent, in order

        def fetch_on_a_new_connection():
            r = self.curl(mixed, "/file/small")
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), want)
            # The connection ends after 1 s without traffic; its socket goes.
            self.assertTrue(wait_for(lambda: udp_sockets(client.proc.pid) <= baseline, 15),
                            "the client's QUIC connection never ended")
            new = []
            while True:
                try:
                    fields = lines.get(timeout=1)
                except queue.Empty:
                    break
                if len(fields) >= 5 and fields[4] and fields[4] != b"probe".hex():
                    if fields[0] not in kinds:
                        new.append(fields[0])
                    kinds.setdefault(fields[0], []).extend(packet_kinds(bytes.fromhex(fields[4].replace(":", ""))))
            self.assertEqual(len(new), 1, "one new connection per fetch: %s" % new)
            return kinds[new[0]]

        first = fetch_on_a_new_connection()
        self.assertNotIn(1, first, "the first connection has no ticket yet")
        self.assertIn(1, fetch_on_a_new_connection(), "no 0-RTT packet on the resumed connection")
        server.close()  # closing twice (again at the end) is harmless
        server_core()
        self.assertIn(1, fetch_on_a_new_connection(), "no 0-RTT packet after the restart")

    def test_configuration_errors(self):
        cases = (
            ("", "tuic: a certificate and private-key are required"),
            (", certificate: cert.pem, private-key: key.pem, users: {not-a-uuid: x}", "tuic: invalid user uuid"),
        )
        for extra, message in cases:
            with self.subTest(message=message):
                shutil.copyfile(self.cert, os.path.join(self.home, "cert.pem"))
                shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
                core = self.start_core(BINARY, "mode: rule\nlisteners:\n  - {name: a, type: tuic, listen: 127.0.0.1,"
                                       " port: %d, token: [t]%s}\n" % (free_udp_port(), extra))
                self.assertIsNotNone(core.wait_message(
                    lambda m: m.get("type") == "log" and message in m["data"]["Payload"]), core.messages[-5:])
                core.close()
        # An unreadable node id is refused when the configuration is read.
        core = self.new_core(BINARY)
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("proxies:\n  - {name: x, type: tuic, server: 127.0.0.1, port: 1, uuid: nope, password: p}\n"
                    "rules:\n  - MATCH,x\n")
        core.data("initTravine", '{"home-dir": "%s", "version": 1}' % self.home)
        answer = core.data("setupConfig", "{}")
        self.assertIn("invalid uuid", answer)


if __name__ == "__main__":
    tools = ("curl", "openssl", "dig", "dnsmasq")
    if not BINARY or any(shutil.which(t) is None and not os.path.exists("/usr/sbin/" + t) for t in tools):
        print("skipped: needs the NorvaneCore binary, curl, openssl, dig and dnsmasq")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
