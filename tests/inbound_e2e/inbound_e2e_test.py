"""The real NorvaneCore's VMess, VLESS and Trojan inbounds, driven over its
command channel. Each pair is one core serving an inbound and using a node
that points at it (our client against our server) over every transport
the inbound offers; curl fetches a file from a loopback web server through
the mixed port (bytes compared by digest) and dig asks a loopback DNS
server through a UDP tunnel listener, so the UDP of each protocol is used.
Debian's v2ray and trojan then act as clients of our inbounds. Wrong
credentials get nothing through and leave the other users working.

Usage: inbound_e2e_test.py <path of NorvaneCore> [unittest arguments]"""

import base64
import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
from core_client import (CoreTestCase, CountingHandler, CountingServer, UdpResponder, free_port,  # noqa: E402
                         make_cert, start_http_server, tiny_dns_answer, wait_port)

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
NAME = "inbound.test"
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
OTHER_UUID = "0f0e0d0c-0b0a-4908-8706-050403020100"
SHORT_ID = "0123abcd"


def x25519_pair():
    """A private and a public X25519 key, URL-safe Base64 without padding."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    key = X25519PrivateKey.generate()
    raw = serialization.Encoding.Raw
    priv = key.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    pub = key.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
    enc = lambda b: base64.urlsafe_b64encode(b).decode().rstrip("=")  # noqa: E731
    return enc(priv), enc(pub)


# Per protocol: the listener's users, the node's credentials, and the node
# keys that switch TLS on towards NAME.
PROTOCOLS = {
    "trojan": ("users: [{username: alice, password: s3cret}, {username: bob, password: other}]",
               "password: s3cret", "sni: %s, skip-cert-verify: true" % NAME),
    "vless": ("users: [{username: alice, uuid: %s}, {username: bob, uuid: %s}]" % (UUID, OTHER_UUID),
              "uuid: %s" % UUID, "tls: true, servername: %s, skip-cert-verify: true" % NAME),
    "vmess": ("users: [{username: alice, uuid: %s, alterId: 0}, {username: bob, uuid: %s, alterId: 0}]"
              % (UUID, OTHER_UUID), "uuid: %s, alterId: 0, cipher: auto" % UUID,
              "tls: true, servername: %s, skip-cert-verify: true" % NAME),
}
CERT = "certificate: cert.pem, private-key: key.pem"
# Per transport: the listener's keys, the node's keys (TLS is the
# protocol's own switch), and the protocols that offer it.
TRANSPORTS = {
    "tls": (CERT, "{tls}", ("trojan", "vless", "vmess")),
    "ws": ("ws-path: /w", "network: ws, ws-opts: {path: /w}", ("vmess",)),
    "tls-ws": (CERT + ", ws-path: /w", "{tls}, network: ws, ws-opts: {path: /w}", ("trojan", "vless", "vmess")),
    "grpc": ("grpc-service-name: g", "network: grpc, grpc-opts: {grpc-service-name: g}", ("vmess",)),
    "tls-grpc": (CERT + ", grpc-service-name: g", "{tls}, network: grpc, grpc-opts: {grpc-service-name: g}",
                 ("trojan", "vless", "vmess")),
    "reality": ("reality-config: {dest: '127.0.0.1:{web}', private-key: '{private}', short-id: ['%s'], "
                "server-names: [%s]}" % (SHORT_ID, NAME),
                "{tls}, client-fingerprint: chrome, reality-opts: {public-key: '{public}', short-id: '%s'}"
                % SHORT_ID, ("trojan", "vless", "vmess")),
    "plain": ("", "", ("vmess",)),
    # VLESS encryption over plain TCP: the inbound holds the X25519 private
    # key, the node its public half.
    "decryption": ("decryption: 'mlkem768x25519plus.native.600s.{private}'",
                   "encryption: 'mlkem768x25519plus.native.0rtt.{public}'", ("vless",)),
    "tls-shadowsocks": (CERT + ", ss-option: {enabled: true, method: aes-128-gcm, password: layer}",
                        "{tls}, ss-opts: {enabled: true, method: aes-128-gcm, password: layer}", ("trojan",)),
}


def port_is_free(port):
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


class TLSServer(CountingServer):
    """The test web server behind TLS (1.3 with an AES-GCM suite, as
    Python's defaults choose)."""

    def __init__(self, crt, key, files):
        super().__init__(("127.0.0.1", 0), CountingHandler)
        self.files_dir = files
        self.lock = threading.Lock()
        self.inflight = self.max_inflight = self.slow_total = 0
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(crt, key)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def get_request(self):
        sock, addr = super().get_request()
        return self.context.wrap_socket(sock, server_side=True), addr


class InboundTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = os.path.join(os.environ.get("TMPDIR", "/tmp"), "inbound-e2e-%d" % os.getpid())
        os.makedirs(cls.files, exist_ok=True)
        # Several chunks and records of every protocol.
        cls.body = os.urandom(300000)
        with open(os.path.join(cls.files, "big"), "wb") as f:
            f.write(cls.body)
        with open(os.path.join(cls.files, "small"), "wb") as f:
            f.write(b"a small answer\n")
        cls.crt, cls.key = make_cert(cls.files, NAME)
        cls.web = start_http_server(files_dir=cls.files)
        cls.web_port = cls.web.server_address[1]
        cls.dns = UdpResponder(tiny_dns_answer)
        cls.private, cls.public = x25519_pair()

    @classmethod
    def tearDownClass(cls):
        cls.web.shutdown()
        cls.dns.close()
        shutil.rmtree(cls.files, ignore_errors=True)

    def fill(self, text, tls):
        return (text.replace("{tls}", tls).replace("{web}", str(self.web_port))
                .replace("{private}", self.private).replace("{public}", self.public))

    def start_pair(self, protocol, transport, node_credentials=None, users=None):
        """A core with the inbound and a node pointing at it: (mixed port,
        UDP tunnel port, core)."""
        default_users, credentials, tls = PROTOCOLS[protocol]
        users = users or default_users
        listener_keys, node_keys, _ = TRANSPORTS[transport]
        mixed, server, tunnel = free_port(), free_port(), free_port()
        listener = ", ".join(k for k in (users, self.fill(listener_keys, tls)) if k)
        node = ", ".join(k for k in (node_credentials or credentials, self.fill(node_keys, tls)) if k)
        config = (
            "mixed-port: %d\nmode: rule\nlog-level: debug\n"
            "listeners:\n"
            "  - {name: in, type: %s, listen: 127.0.0.1, port: %d, proxy: DIRECT, %s}\n"
            "  - {name: dns-in, type: tunnel, listen: 127.0.0.1, port: %d, network: [udp], target: 127.0.0.1:%d}\n"
            "proxies:\n"
            "  - {name: p, type: %s, server: 127.0.0.1, port: %d, udp: true, %s}\n"
            "rules:\n  - MATCH,p\n"
            % (mixed, protocol, server, listener, tunnel, self.dns.port, protocol, server, node))
        shutil.copyfile(self.crt, os.path.join(self.home, "cert.pem"))
        shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
        core = self.start_core(BINARY, config)
        self.assertTrue(wait_port(mixed), "the mixed port never opened")
        self.assertTrue(wait_port(server), "the inbound never opened: %s" % core.messages[-10:])
        return mixed, tunnel, core

    def curl(self, port, path="/file/big"):
        return subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "20", "--socks5-hostname",
                               "127.0.0.1:%d" % port, "http://127.0.0.1:%d%s" % (self.web_port, path)],
                              capture_output=True, timeout=30)

    def assert_fetches(self, port):
        r = self.curl(port)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())

    def assert_fetches_in_parallel(self, port, count):
        results = [None] * count

        def fetch(i):
            results[i] = self.curl(port)
        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())

    def assert_resolves(self, tunnel):
        r = subprocess.run(["dig", "+short", "+tries=2", "+time=3", "-p", str(tunnel), "@127.0.0.1", "example.test"],
                           capture_output=True, timeout=30)
        self.assertEqual(r.stdout.decode().strip(), "192.0.2.7", r.stderr.decode(errors="replace"))

    def users_seen(self, core):
        """The in-users of the connections the core tracked so far."""
        return [m["data"]["Payload"] for m in core.messages
                if m.get("type") == "log" and "in-user" in m["data"]["Payload"]]

    def test_our_nodes_against_our_inbounds_over_every_transport(self):
        for transport, (_, _, protocols) in TRANSPORTS.items():
            for protocol in protocols:
                with self.subTest(protocol=protocol, transport=transport):
                    mixed, tunnel, core = self.start_pair(protocol, transport)
                    self.assert_fetches(mixed)
                    # Our VLESS and VMess nodes carry UDP as XUDP.
                    self.assert_resolves(tunnel)
                    core.close()
                    self.cores.remove(core)

    def test_small_requests_over_tls_get_their_first_byte_at_once(self):
        # Each request a new connection through the pair: the client's
        # hello, the server's flight and the request's records are small, so
        # a side that held a small record for the peer's delayed ACK (Nagle)
        # adds at least 40 ms to every request on loopback (Linux's least
        # delayed-ACK time). The first request warms the pair up (its
        # start-up, the first dial). On an idle machine each takes under
        # 10 ms; on a busy one some take longer, so the median is held to a
        # bound that Nagle's 40 ms could never meet.
        for protocol in ("vmess", "vless", "trojan"):
            with self.subTest(protocol=protocol):
                mixed, _, core = self.start_pair(protocol, "tls")
                times = []
                for _ in range(11):
                    r = subprocess.run(["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{time_starttransfer}",
                                        "--noproxy", "", "-m", "5", "--socks5-hostname", "127.0.0.1:%d" % mixed,
                                        "http://127.0.0.1:%d/file/small" % self.web_port],
                                       capture_output=True, timeout=10)
                    self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                    times.append(float(r.stdout.decode()))
                times = times[1:]
                self.assertLess(sorted(times)[len(times) // 2], 0.025, "first-byte times in s: %s" % times)
                core.close()
                self.cores.remove(core)

    def test_the_answer_after_a_client_half_close_arrives(self):
        # A server that answers once the request has ended (as rsh, an
        # HTTP/1.0 upload or `nc -N` rely on): the client sends, shuts its
        # write side and waits; the end must travel as a TLS close_notify
        # that leaves the server's direction open.
        answer = b"the answer after the end of the request\n" * 100
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen(8)
            server.settimeout(30)

            def serve():
                while True:
                    try:
                        conn, _ = server.accept()
                    except OSError:
                        return
                    with conn:
                        conn.settimeout(10)
                        got = b""
                        try:
                            while True:
                                chunk = conn.recv(65536)
                                if not chunk:
                                    break
                                got += chunk
                            conn.sendall(answer + got)
                        except OSError:
                            pass
            threading.Thread(target=serve, daemon=True).start()
            target = server.getsockname()[1]
            for transport in ("tls", "tls-ws", "tls-grpc"):
                for protocol in ("trojan", "vless", "vmess"):
                    with self.subTest(protocol=protocol, transport=transport):
                        mixed, _, core = self.start_pair(protocol, transport)
                        with socket.create_connection(("127.0.0.1", mixed)) as c:
                            c.settimeout(10)
                            c.sendall(b"\x05\x01\x00")
                            self.assertEqual(c.recv(2), b"\x05\x00")
                            c.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + target.to_bytes(2, "big"))
                            reply = b""
                            while len(reply) < 10:
                                chunk = c.recv(10 - len(reply))
                                if not chunk:
                                    break
                                reply += chunk
                            self.assertEqual(reply[:2], b"\x05\x00")
                            c.sendall(b"the request")
                            c.shutdown(socket.SHUT_WR)
                            got = b""
                            try:
                                while True:
                                    chunk = c.recv(65536)
                                    if not chunk:
                                        break
                                    got += chunk
                            except socket.timeout:
                                pass
                        self.assertEqual(got, answer + b"the request")
                        core.close()
                        self.cores.remove(core)

    def test_trojan_udp_frames_go_each_to_their_own_address(self):
        # One SOCKS5 association through the Trojan pair, datagrams to two
        # servers: each reaches its own server and each answer comes back
        # framed with the address it came from.
        servers = [UdpResponder(lambda q, tag=tag: tag + q) for tag in (b"one:", b"two:")]
        for srv in servers:
            self.addCleanup(srv.close)
        mixed, _, _ = self.start_pair("trojan", "tls")
        control = socket.create_connection(("127.0.0.1", mixed), timeout=5)
        self.addCleanup(control.close)
        control.sendall(b"\x05\x01\x00")
        self.assertEqual(control.recv(2), b"\x05\x00")
        control.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        reply = control.recv(10)
        self.assertEqual(reply[:2], b"\x05\x00")
        relay = ("127.0.0.1", int.from_bytes(reply[8:10], "big"))
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.settimeout(5)
        self.addCleanup(udp.close)
        answers = {}
        for round_ in range(2):
            for srv in servers:
                head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + srv.port.to_bytes(2, "big")
                udp.sendto(head + b"ping%d" % round_, relay)
            for _ in servers:
                data, _ = udp.recvfrom(2048)
                answers[(round_, int.from_bytes(data[8:10], "big"))] = data[10:]
        for round_ in range(2):
            self.assertEqual(answers[(round_, servers[0].port)], b"one:ping%d" % round_)
            self.assertEqual(answers[(round_, servers[1].port)], b"two:ping%d" % round_)

    def test_vmess_body_securities(self):
        for cipher in ("aes-128-gcm", "chacha20-poly1305", "none", "zero", "aes-128-cfb"):
            with self.subTest(cipher=cipher):
                mixed, _, core = self.start_pair("vmess", "plain", "uuid: %s, alterId: 0, cipher: %s" % (UUID, cipher))
                self.assert_fetches(mixed)
                core.close()
                self.cores.remove(core)

    def test_vision_pair_downloads_https_and_goes_direct(self):
        https = TLSServer(self.crt, self.key, self.files)
        self.addCleanup(https.server_close)
        self.addCleanup(https.shutdown)
        vision = "flow: xtls-rprx-vision"
        # The outer TLS on each end: OpenSSL's on both; the engine's own
        # client (a browser hello) against OpenSSL's server; the engine's
        # REALITY client against its REALITY server; VLESS encryption over
        # plain TCP, whose record layer is the outer layer.
        cases = (
            ("openssl both ends", "tls", ""),
            ("own client", "tls", ", client-fingerprint: chrome"),
            ("reality", "reality", ""),
            ("vless encryption", "decryption", ""),
        )
        for what, transport, node_extra in cases:
            with self.subTest(what):
                mixed, _, core = self.start_pair("vless", transport, "uuid: %s, %s%s" % (UUID, vision, node_extra),
                                                 "users: [{username: alice, uuid: %s, %s}]" % (UUID, vision))
                r = subprocess.run(["curl", "-s", "-S", "-k", "--noproxy", "", "-m", "20", "--socks5-hostname",
                                    "127.0.0.1:%d" % mixed, "https://127.0.0.1:%d/file/big" % https.server_address[1]],
                                   capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())
                # Both ends switch to the raw connections once the inner TLS
                # 1.3 application data starts: each side's reader and writer
                # say so. The two ends' lines arrive one after the other:
                # wait for both.
                for line in ("XTLS Vision direct write start", "XTLS Vision direct read start"):
                    def seen(line=line):
                        return sum(1 for m in core.messages if m.get("type") == "log" and line in m["data"]["Payload"])
                    core.wait_message(lambda _m: seen() >= 2)
                    self.assertGreaterEqual(seen(), 2, line)
                self.assertFalse([m for m in core.messages if m.get("type") == "log"
                                  and "failed to use vision" in m["data"]["Payload"]])
                core.close()
                self.cores.remove(core)

    def test_wrong_credentials_get_nothing_and_users_sharing_a_name_both_work(self):
        # Per protocol: two users of one name, the node keys of each, and a
        # node with credentials no user has.
        cases = {
            "trojan": ("users: [{username: alice, password: one}, {username: alice, password: two}]",
                       "password: one", "password: two", "password: wrong"),
            "vless": ("users: [{username: alice, uuid: %s}, {username: alice, uuid: %s}]" % (UUID, OTHER_UUID),
                      "uuid: " + UUID, "uuid: " + OTHER_UUID, "uuid: 00000000-0000-0000-0000-000000000009"),
            "vmess": ("users: [{username: alice, uuid: %s}, {username: alice, uuid: %s}]" % (UUID, OTHER_UUID),
                      "uuid: %s, alterId: 0, cipher: auto" % UUID, "uuid: %s, alterId: 0, cipher: auto" % OTHER_UUID,
                      "uuid: 00000000-0000-0000-0000-000000000009, alterId: 0, cipher: auto"),
        }
        for protocol, (users, first, second, wrong) in cases.items():
            with self.subTest(protocol=protocol):
                node_tls = PROTOCOLS[protocol][2]
                server = free_port()
                ports = {name: free_port() for name in ("first", "second", "wrong")}
                mixed = "".join("  - {name: m-%s, type: mixed, listen: 127.0.0.1, port: %d, proxy: %s}\n"
                                % (name, port, name) for name, port in ports.items())
                nodes = "".join("  - {name: %s, type: %s, server: 127.0.0.1, port: %d, %s, %s}\n"
                                % (name, protocol, server, keys, node_tls)
                                for name, keys in (("first", first), ("second", second), ("wrong", wrong)))
                shutil.copyfile(self.crt, os.path.join(self.home, "cert.pem"))
                shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
                core = self.start_core(BINARY, "mode: rule\nlog-level: debug\nlisteners:\n"
                                       "  - {name: in, type: %s, listen: 127.0.0.1, port: %d, proxy: DIRECT, %s, %s}\n"
                                       "%sproxies:\n%srules:\n  - MATCH,DIRECT\n"
                                       % (protocol, server, users, CERT, mixed, nodes))
                self.assertTrue(wait_port(server), core.messages[-10:])
                for name in ("first", "second", "wrong", "first"):
                    r = self.curl(ports[name], "/")
                    if name == "wrong":
                        self.assertNotEqual(r.returncode, 0)
                        self.assertNotIn(b"hello from the test server", r.stdout)
                    else:
                        self.assertEqual(r.returncode, 0, (name, r.stderr))
                        self.assertIn(b"hello from the test server", r.stdout)
                core.close()
                self.cores.remove(core)

    def test_entries_that_fail_close_what_they_opened(self):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        self.addCleanup(held.close)
        taken = held.getsockname()[1]
        # Each entry opens its first port before it fails: on the second
        # port, or on settings checked once a socket is open.
        cases = (
            ("trojan", "%d,%d" % (free_port(), taken), CERT, "address already in use"),
            ("trojan", "%d" % free_port(), "", "disallow using Trojan without both certificates/reality/ss config"),
            ("vless", "%d" % free_port(), "", "disallow using Vless without any certificates/reality/decryption config"),
            ("vmess", "%d,%d" % (free_port(), taken), "", "address already in use"),
            ("trojan", "%d" % free_port(), "ss-option: {enabled: true, method: aes-128-gcm}", "empty password"),
            ("vless", "%d" % free_port(), "decryption: mlkem768x25519plus.native.600s.x",
             "failed to use decryption"),
            ("vmess", "%d" % free_port(), CERT + ", reality-config: {dest: '127.0.0.1:443', private-key: '%s'}"
             % self.private, "certificate is unavailable in reality"),
        )
        for protocol, ports, keys, message in cases:
            with self.subTest(protocol=protocol, message=message):
                shutil.copyfile(self.crt, os.path.join(self.home, "cert.pem"))
                shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
                users = PROTOCOLS[protocol][0]
                core = self.start_core(BINARY, "mode: direct\nlisteners:\n  - {name: bad, type: %s, listen: 127.0.0.1,"
                                       " port: '%s', %s}\n" % (protocol, ports, ", ".join(k for k in (users, keys) if k)))
                self.assertIsNotNone(core.wait_message(
                    lambda m: m.get("type") == "log" and message in m["data"]["Payload"]), core.messages[-5:])
                first = int(ports.split(",")[0])
                self.assertTrue(port_is_free(first), "port %d still bound after the entry failed" % first)
                core.close()
                self.cores.remove(core)

    def test_vmess_config_serves_aead_and_legacy_clients(self):
        # The port kind's one user has alter id 1: the AEAD header, and the
        # legacy one of clients with an alterId above 0.
        server, mixed, controller = free_port(), free_port(), free_port()
        core = self.start_core(BINARY, "external-controller: 127.0.0.1:%d\n" % controller +
                               "mixed-port: %d\nmode: rule\nvmess-config: vmess://alice:%s@127.0.0.1:%d\n"
                               "proxies:\n  - {name: p, type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0,"
                               " cipher: auto}\nrules:\n  - IN-NAME,DEFAULT-VMESS,DIRECT\n  - MATCH,p\n" % (mixed, UUID, server, server, UUID))
        self.assertTrue(wait_port(server), core.messages[-10:])
        self.assertTrue(wait_port(mixed))
        self.assert_fetches(mixed)
        # The control interface's settings patch moves the server.
        moved = free_port()
        body = json.dumps({"vmess-config": "vmess://alice:%s@127.0.0.1:%d" % (UUID, moved)}).encode()
        req = urllib.request.Request("http://127.0.0.1:%d/configs" % controller, data=body, method="PATCH")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 204)
        self.assertTrue(wait_port(moved), core.messages[-10:])
        self.assertTrue(port_is_free(server), "the old VMess port is still bound")
        # Debian's v2ray with alterId 1 sends the legacy header (on the moved
        # port); each of its connections authenticates with the one derived id.
        v2ray = shutil.which("v2ray") or "/usr/bin/v2ray"
        if os.access(v2ray, os.X_OK):
            socks = free_port()
            user = {"id": UUID, "alterId": 1, "security": "auto"}
            self.peer([v2ray, "-config"], {
                "log": {"loglevel": "warning"},
                "inbounds": [{"port": socks, "listen": "127.0.0.1", "protocol": "socks"}],
                "outbounds": [{"protocol": "vmess", "settings": {
                    "vnext": [{"address": "127.0.0.1", "port": moved, "users": [user]}]}}],
            }, socks)
            for _ in range(3):
                self.assert_fetches(socks)

    def start_inbound(self, protocol, listener_keys, users=None):
        """A core with only the inbound (its connections go direct): its port."""
        server = free_port()
        shutil.copyfile(self.crt, os.path.join(self.home, "cert.pem"))
        shutil.copyfile(self.key, os.path.join(self.home, "key.pem"))
        users = users or PROTOCOLS[protocol][0]
        core = self.start_core(BINARY, "mode: direct\nlog-level: debug\nlisteners:\n"
                               "  - {name: in, type: %s, listen: 127.0.0.1, port: %d, %s}\n"
                               % (protocol, server, ", ".join(k for k in (users, listener_keys) if k)))
        self.assertTrue(wait_port(server), "the inbound never opened: %s" % core.messages[-10:])
        return server

    def peer(self, argv, config, port):
        """Starts a peer program with its configuration file; waits for `port`."""
        path = os.path.join(self.dir, "peer-%d.json" % port)
        with open(path, "w") as f:
            json.dump(config, f)
        err = open(os.path.join(self.dir, "peer-%d.err" % port), "wb")
        proc = subprocess.Popen(argv + [path], stdout=err, stderr=err)
        self.addCleanup(lambda: (proc.terminate(), proc.wait(10), err.close()))
        self.assertTrue(wait_port(port), "%s never listened" % argv[0])

    def test_v2ray_as_vmess_and_vless_client(self):
        v2ray = shutil.which("v2ray") or "/usr/bin/v2ray"
        if not os.access(v2ray, os.X_OK):
            self.skipTest("v2ray is not installed")
        tls = {"security": "tls", "tlsSettings": {"serverName": NAME, "allowInsecure": True}}
        ws = {"network": "ws", "wsSettings": {"path": "/w"}}
        # alterId above 0: v2ray sends the legacy header.
        legacy = "users: [{username: alice, uuid: %s, alterId: 4}]" % UUID
        # With mux, v2ray carries every connection and flow as a Mux.Cool
        # session of the multiplexed command: several curls at once share
        # its connections.
        cases = (
            ("vmess", "", {"network": "tcp"}, False),
            ("vmess-legacy", "", {"network": "tcp"}, False),
            ("vmess", CERT, dict(tls, network="tcp"), False),
            ("vmess", "ws-path: /w", ws, False),
            ("vmess", CERT + ", ws-path: /w", dict(tls, **ws), False),
            ("vless", CERT, dict(tls, network="tcp"), False),
            ("vless", CERT + ", ws-path: /w", dict(tls, **ws), False),
            ("vmess", "", {"network": "tcp"}, True),
            ("vmess", CERT + ", ws-path: /w", dict(tls, **ws), True),
            ("vless", CERT, dict(tls, network="tcp"), True),
        )
        for protocol, listener_keys, stream, mux in cases:
            with self.subTest(protocol=protocol, stream=stream, mux=mux):
                user = {"vmess": {"id": UUID, "alterId": 0, "security": "auto"},
                        "vmess-legacy": {"id": UUID, "alterId": 4, "security": "auto"},
                        "vless": {"id": UUID, "encryption": "none"}}[protocol]
                server = self.start_inbound(protocol.split("-")[0], listener_keys,
                                            legacy if protocol == "vmess-legacy" else None)
                protocol = protocol.split("-")[0]
                socks, dns = free_port(), free_port()
                config = {
                    "log": {"loglevel": "warning"},
                    "inbounds": [
                        {"port": socks, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": True}},
                        {"port": dns, "listen": "127.0.0.1", "protocol": "dokodemo-door",
                         "settings": {"address": "127.0.0.1", "port": self.dns.port, "network": "udp"}},
                    ],
                    "outbounds": [{"protocol": protocol,
                                   "settings": {"vnext": [{"address": "127.0.0.1", "port": server, "users": [user]}]},
                                   "streamSettings": stream,
                                   "mux": {"enabled": mux, "concurrency": 8}}],
                }
                self.peer([v2ray, "-config"], config, socks)
                if mux:
                    self.assert_fetches_in_parallel(socks, 6)
                else:
                    self.assert_fetches(socks)
                self.assert_resolves(dns)

    def test_trojan_as_client(self):
        trojan = "/usr/bin/trojan"
        if not os.access(trojan, os.X_OK):
            self.skipTest("trojan is not installed")
        server = self.start_inbound("trojan", CERT)
        socks = free_port()
        self.peer([trojan, "-c"], {"run_type": "client", "local_addr": "127.0.0.1", "local_port": socks,
                                   "remote_addr": "127.0.0.1", "remote_port": server, "password": ["s3cret"],
                                   "log_level": 2, "ssl": {"verify": False, "verify_hostname": False, "sni": NAME}},
                  socks)
        self.assert_fetches(socks)


if __name__ == "__main__":
    if not BINARY or not shutil.which("curl") or not shutil.which("dig"):
        print("skipped: needs the NorvaneCore binary, curl and dig")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
