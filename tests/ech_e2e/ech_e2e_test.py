"""Encrypted Client Hello between two real NorvaneCore processes, driven over
their command channels: a Trojan, Hysteria2 or TUIC listener with `ech-key`
and a node of the same kind with `ech-opts` (the QUIC kinds run the
engine's own TLS inside QUIC). curl reaches a loopback web server through
the node; the listener takes the inner hello (its certificate names only
the protected name), the wire shows only the public name; the node reads
the configuration from its option or from a DNS HTTPS record; a stale
configuration is rejected.

Usage: ech_e2e_test.py <path of NorvaneCore> [unittest arguments]"""

import base64
import hashlib
import os
import queue
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core_channel"))
from core_client import (ProxyNodeTestCase, UdpResponder, dns_question, dns_reply, free_port,  # noqa: E402
                         free_udp_port, start_capture, start_http_server, wait_port)

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SECRET = "secret.ech.test"
PUBLIC = "public.ech.test"
TUIC_USER = "00000000-0000-4000-8000-000000000001"

# Per kind: the listener entry (its port to fill in), the log line that says
# a UDP listener is up (None: a TCP port to wait for), and the node entry
# (its port and ech-opts to fill in).
KINDS = {
    "trojan": ("{name: in, type: trojan, listen: 127.0.0.1, port: %d, users: [{username: a, password: s3cret}],"
               " certificate: ech.crt, private-key: ech.key, ech-key: ech-keys.pem}", None,
               "{name: p, type: trojan, server: 127.0.0.1, port: %d, password: s3cret, sni: " + SECRET +
               ", udp: false, ech-opts: %s}"),
    "hysteria2": ("{name: in, type: hysteria2, listen: 127.0.0.1, port: %d, users: {a: s3cret},"
                  " certificate: ech.crt, private-key: ech.key, ech-key: ech-keys.pem}",
                  "Hysteria2[in] proxy listening at",
                  "{name: p, type: hysteria2, server: 127.0.0.1, port: %d, password: s3cret, sni: " + SECRET +
                  ", ech-opts: %s}"),
    "tuic": ("{name: in, type: tuic, listen: 127.0.0.1, port: %d, users: {" + TUIC_USER + ": s3cret},"
             " certificate: ech.crt, private-key: ech.key, ech-key: ech-keys.pem}",
             "Tuic[in] proxy listening at",
             "{name: p, type: tuic, server: 127.0.0.1, port: %d, uuid: " + TUIC_USER + ", password: s3cret, sni: " +
             SECRET + ", ech-opts: %s}"),
}
QUIC_KINDS = ("hysteria2", "tuic")


def u16(n):
    return struct.pack("!H", n)


def ech_key(config_id=1, public_name=PUBLIC):
    """A fresh X25519 ECH key, written from the ECHConfig wire format: the
    "ECH KEYS" PEM block and the ECHConfigList of its configuration."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    key = X25519PrivateKey.generate()
    raw = serialization.Encoding.Raw
    sk = key.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    pk = key.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
    name = public_name.encode()
    # config id, DHKEM(X25519, HKDF-SHA256), the key, HKDF-SHA256 with
    # AES-128-GCM, no name length hint, the public name, no extensions.
    contents = (bytes([config_id]) + u16(0x20) + u16(len(pk)) + pk + u16(4) + u16(1) + u16(1) + bytes([0]) +
                bytes([len(name)]) + name + u16(0))
    config = u16(0xfe0d) + u16(len(contents)) + contents
    block = u16(len(sk)) + sk + u16(len(config)) + config
    pem = "-----BEGIN ECH KEYS-----\n%s\n-----END ECH KEYS-----\n" % base64.b64encode(block).decode()
    return pem, u16(len(config)) + config


def https_answer(config_list, queried):
    """A DNS answer function: an HTTPS record (type 65) carrying
    `config_list` as its ech parameter for SECRET, nothing otherwise; each
    (name, type) asked is appended to `queried`."""
    def answer(query):
        name, qtype, end = dns_question(query)
        queried.append((name, qtype))
        rdata = None
        if name == SECRET and qtype == 65:
            rdata = u16(1) + b"\x00" + u16(5) + u16(len(config_list)) + config_list
        return dns_reply(query, end, 65, rdata)
    return answer


class EchTest(ProxyNodeTestCase):
    BINARY = BINARY

    @classmethod
    def setUpClass(cls):
        # The web server also serves a body large enough to span many
        # records and packets.
        cls.files = tempfile.mkdtemp()
        cls.body = os.urandom(3 * 1024 * 1024)
        with open(os.path.join(cls.files, "big"), "wb") as f:
            f.write(cls.body)
        cls.http = start_http_server(cls.files)
        cls.http_port = cls.http.server_address[1]

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.files, ignore_errors=True)

    def fetch_big(self, port):
        """The large body through the SOCKS side of `port`: its digest."""
        r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "30", "--socks5", "127.0.0.1:%d" % port,
                            "http://127.0.0.1:%d/file/big" % self.http_port], capture_output=True, timeout=40)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return hashlib.sha256(r.stdout).hexdigest()

    def cert(self, *names):
        """A self-signed certificate for `names`, in the listener's home:
        its path (trusted by the node through SSL_CERT_FILE)."""
        crt, key = os.path.join(self.home, "ech.crt"), os.path.join(self.home, "ech.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=" + names[0],
                        "-addext", "subjectAltName=" + ",".join("DNS:" + n for n in names)],
                       check=True, capture_output=True, timeout=30)
        return crt

    def listener(self, key_pem, *cert_names, kind="trojan"):
        """A core with a listener of `kind` with ECH keys (from a file in its
        home): its port and the certificate."""
        crt = self.cert(*cert_names)
        with open(os.path.join(self.home, "ech-keys.pem"), "w") as f:
            f.write(key_pem)
        entry, ready, _ = KINDS[kind]
        port = free_udp_port() if ready else free_port()
        core = self.start("mode: direct\nlog-level: debug\nlisteners:\n  - %s\n" % (entry % port))
        if ready:
            self.assertIsNotNone(self.logged(core, ready), "the listener never opened: %s" % core.messages[-5:])
        else:
            self.assertTrue(wait_port(port), "the listener never opened: %s" % core.messages[-5:])
        return port, crt

    def node(self, port, crt, ech_opts, extra="", kind="trojan"):
        """A core whose node is a `kind` node with `ech_opts` to `port`: its
        mixed port."""
        line = KINDS[kind][2] % (port, ech_opts)
        os.environ["SSL_CERT_FILE"] = crt
        try:
            return self.through(line, extra, "debug")
        finally:
            del os.environ["SSL_CERT_FILE"]

    def logged(self, core, text, seconds=10):
        return core.wait_message(lambda m: m["type"] == "log" and text in m["data"]["Payload"], seconds)

    def test_the_listener_takes_the_inner_hello(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                pem, config_list = ech_key()
                # The certificate names only the protected name: answering
                # the outer hello could not pass the node's check.
                port, crt = self.listener(pem, SECRET, kind=kind)
                server = self.cores[-1]
                mixed = self.node(port, crt, "{enable: true, config: %s}" % base64.b64encode(config_list).decode(),
                                  kind=kind)
                self.assertIn("hello from the test server", self.curl(mixed))
                self.assertEqual(self.fetch_big(mixed), hashlib.sha256(self.body).hexdigest())
                self.assertIsNotNone(self.logged(server, "ECH accepted for " + SECRET), server.messages[-10:])

    def test_the_sealed_chrome_hello_is_the_size_of_a_browser_one(self):
        # A browser's real-ECH hello is about the size of its GREASE-ECH
        # one (about 2 KB with the post-quantum share): the inner hello
        # names what it shares with the outer one instead of repeating it.
        # A relay between node and listener keeps the first record.
        pem, config_list = ech_key()
        port, crt = self.listener(pem, SECRET)
        server = self.cores[-1]
        relay = socket.socket()
        relay.bind(("127.0.0.1", 0))
        relay.listen(4)
        self.addCleanup(relay.close)
        first = []

        def pipe(src, dst, keep):
            data = b""
            try:
                while True:
                    chunk = src.recv(65536)
                    if not chunk:
                        break
                    if keep and not first:
                        data += chunk
                        if len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"):
                            first.append(data[:5 + int.from_bytes(data[3:5], "big")])
                    dst.sendall(chunk)
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        def serve():
            while True:
                try:
                    c, _ = relay.accept()
                except OSError:
                    return
                u = socket.create_connection(("127.0.0.1", port))
                threading.Thread(target=pipe, args=(c, u, True), daemon=True).start()
                threading.Thread(target=pipe, args=(u, c, False), daemon=True).start()
        threading.Thread(target=serve, daemon=True).start()
        mixed = self.node(relay.getsockname()[1], crt,
                          "{enable: true, config: %s}, client-fingerprint: chrome"
                          % base64.b64encode(config_list).decode())
        self.assertIn("hello from the test server", self.curl(mixed))
        self.assertIsNotNone(self.logged(server, "ECH accepted for " + SECRET), server.messages[-10:])
        self.assertTrue(first, "no hello passed the relay")
        self.assertLess(len(first[0]), 2200)

    def test_a_quic_listener_with_keys_serves_nodes_without_ech(self):
        # The listener's own TLS answers every hello, here that of the QUIC
        # stack's TLS library (TUIC also checks its exported keying
        # material against ours).
        for kind in QUIC_KINDS:
            with self.subTest(kind=kind):
                pem, _ = ech_key()
                port, crt = self.listener(pem, SECRET, kind=kind)
                server = self.cores[-1]
                # GnuTLS reads no SSL_CERT_FILE: the node does not check.
                mixed = self.node(port, crt, "{enable: false}, skip-cert-verify: true", kind=kind)
                self.assertIn("hello from the test server", self.curl(mixed),
                              (self.cores[-1].messages[-6:], server.messages[-6:]))

    @unittest.skipUnless(shutil.which("tshark") and os.geteuid() == 0, "needs tshark and root to capture on loopback")
    def test_the_wire_shows_only_the_public_name(self):
        for kind in ("trojan", "hysteria2"):
            with self.subTest(kind=kind):
                pem, config_list = ech_key()
                port, crt = self.listener(pem, SECRET, kind=kind)
                mixed = self.node(port, crt, "{enable: true, config: %s}" % base64.b64encode(config_list).decode(),
                                  kind=kind)
                lines = start_capture(self, port, udp=kind in QUIC_KINDS)
                self.assertIn("hello from the test server", self.curl(mixed))
                names, payload = [], ""
                try:
                    while True:
                        columns = lines.get(timeout=3)
                        if len(columns) == 5:
                            names += [n for n in columns[1].split(",") if n]
                            payload += columns[4].replace(":", "")
                except queue.Empty:
                    pass
                self.assertEqual(set(names), {PUBLIC})
                self.assertNotIn(SECRET.encode().hex(), payload)

    def test_the_configuration_comes_from_the_https_record(self):
        for kind in ("trojan", "hysteria2"):
            with self.subTest(kind=kind):
                pem, config_list = ech_key()
                port, crt = self.listener(pem, SECRET, kind=kind)
                server = self.cores[-1]
                queried = []
                dns = UdpResponder(https_answer(config_list, queried))
                self.addCleanup(dns.close)
                mixed = self.node(port, crt, "{enable: true}",
                                  "dns: {enable: true, ipv6: false, nameserver: ['udp://127.0.0.1:%d']}\n" % dns.port,
                                  kind=kind)
                self.assertIn("hello from the test server", self.curl(mixed))
                self.assertIn((SECRET, 65), queried)
                self.assertIsNotNone(self.logged(server, "ECH accepted for " + SECRET), server.messages[-10:])

    def test_a_stale_configuration_is_rejected(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                pem, _ = ech_key()
                _, stale_list = ech_key()  # the same id and public name, another key
                # A rejecting server proves the public name.
                port, crt = self.listener(pem, SECRET, PUBLIC, kind=kind)
                server = self.cores[-1]
                mixed = self.node(port, crt, "{enable: true, config: %s}" % base64.b64encode(stale_list).decode(),
                                  kind=kind)
                self.assertNotIn("hello from the test server", self.curl(mixed))
                self.assertIsNotNone(self.logged(self.cores[-1], "tls: server rejected ECH"),
                                     self.cores[-1].messages[-10:])
                self.assertIsNone(self.logged(server, "ECH accepted", 1))

    def test_listener_key_errors(self):
        pem, _ = ech_key()
        self.cert(SECRET)
        with open(os.path.join(self.home, "ech-keys.pem"), "w") as f:
            f.write(pem)
        cases = (
            ("type: trojan, users: [{username: a, password: b}], ech-key: missing.pem",
             "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: open "),
            ("type: hysteria2, users: {a: b}, ech-key: missing.pem",
             "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: open "),
            ("type: tuic, users: {%s: b}, ech-key: missing.pem" % TUIC_USER,
             "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: open "),
        )
        for entry, message in cases:
            with self.subTest(message=message):
                core = self.start("mode: direct\nlisteners:\n  - {name: x, listen: 127.0.0.1, port: %d, "
                                  "certificate: ech.crt, private-key: ech.key, %s}\n" % (free_port(), entry))
                self.assertIsNotNone(self.logged(core, message), core.messages[-5:])
                core.close()


if __name__ == "__main__":
    try:
        import cryptography  # noqa: F401
    except ImportError:
        print("skipped: needs python3-cryptography")
        sys.exit(0)
    if not BINARY or not shutil.which("curl") or not shutil.which("openssl"):
        print("skipped: needs the NorvaneCore binary, curl and openssl")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
