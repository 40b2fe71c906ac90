"""The real NorvaneCore's VLESS node with `encryption`, driven over its
command channel: curl through the core's mixed port reaches a local web
server through a test-only VLESS server that runs the server side of the
VLESS encryption, bytes intact, in each masking mode, over X25519 and
ML-KEM-768 hop keys, with 0-RTT resumption (one session ticket for all
connections) and without it (a full handshake and a ticket each).

Usage: vless_encryption_e2e_test.py <path of NorvaneCore> <path of vless_encryption_server> [unittest arguments]"""

import base64
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core_channel"))
from core_client import ProxyNodeTestCase, start_http_server  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SERVER = sys.argv.pop(1) if len(sys.argv) > 1 else None
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"


def b64(raw):
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def x25519_pair():
    """(private, public) X25519 keys in URL-safe Base64 without padding."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    key = X25519PrivateKey.generate()
    raw = serialization.Encoding.Raw
    return (b64(key.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())),
            b64(key.public_key().public_bytes(raw, serialization.PublicFormat.Raw)))


def mlkem_pair():
    """(seed, encapsulation key) of ML-KEM-768, from the server program."""
    out = subprocess.run([SERVER, "keygen"], capture_output=True, timeout=10, check=True).stdout.decode().split()
    return out[0], out[1]


class VlessEncryptionTest(ProxyNodeTestCase):
    BINARY = BINARY

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = tempfile.mkdtemp(prefix="vless_encryption_files_")
        cls.blob = os.urandom(3 << 20)
        with open(os.path.join(cls.files, "blob"), "wb") as f:
            f.write(cls.blob)
        cls.file_http = start_http_server(cls.files)

    @classmethod
    def tearDownClass(cls):
        cls.file_http.shutdown()
        super().tearDownClass()

    def server(self, decryption):
        """The test-only VLESS server with `decryption`: (process, port)."""
        p = subprocess.Popen([SERVER, decryption, UUID], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        self.procs.append(p)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.stdin.close)
        first = p.stdout.readline().split()
        self.assertEqual(first[:1], ["port"], "the VLESS server did not start")
        return p, int(first[1])

    def stats(self, p):
        p.stdin.write("stats\n")
        p.stdin.flush()
        words = p.stdout.readline().split()
        return dict(zip(words[::2], map(int, words[1::2])))

    def fetch(self, mixed):
        r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "20", "--socks5", "127.0.0.1:%d" % mixed,
                            "http://127.0.0.1:%d/file/blob" % self.file_http.server_address[1]],
                           capture_output=True, timeout=30)
        return hashlib.sha256(r.stdout).hexdigest(), r.stderr.decode(errors="replace")

    def test_curl_through_the_encrypted_node(self):
        x_private, x_public = x25519_pair()
        m_seed, m_public = mlkem_pair()
        cases = [
            # mode, resumption, server hop keys, client hop keys, padding, tickets after three connections
            ("native", True, [x_private], [x_public], "", 1),
            ("random", True, [m_seed, x_private], [m_public, x_public], "100-50-100.75-0-30.50-0-200", 1),
            ("xorpub", False, [m_seed], [m_public], "", 3),
        ]
        want = hashlib.sha256(self.blob).hexdigest()
        for mode, zero_rtt, server_keys, client_keys, padding, tickets in cases:
            with self.subTest(mode=mode, zero_rtt=zero_rtt, hops=len(server_keys)):
                tail = "." + padding if padding else ""
                proc, port = self.server("mlkem768x25519plus.%s.600s.%s%s" % (mode, ".".join(server_keys), tail))
                encryption = "mlkem768x25519plus.%s.%s.%s%s" % (mode, "0rtt" if zero_rtt else "1rtt",
                                                               ".".join(client_keys), tail)
                mixed = self.through("{name: p, type: vless, server: 127.0.0.1, port: %d, uuid: %s, udp: false, "
                                     "encryption: '%s'}" % (port, UUID, encryption))
                for _ in range(3):
                    got, err = self.fetch(mixed)
                    self.assertEqual(got, want, err)
                s = self.stats(proc)
                self.assertEqual((s["handshakes"], s["failures"]), (3, 0), s)
                self.assertEqual(s["tickets"], tickets, s)
                self.cores[-1].close()

    def test_a_node_with_another_servers_key_gets_nothing_through(self):
        x_private, _ = x25519_pair()
        _, other_public = x25519_pair()
        proc, port = self.server("mlkem768x25519plus.native.600s." + x_private)
        mixed = self.through("{name: p, type: vless, server: 127.0.0.1, port: %d, uuid: %s, udp: false, "
                             "encryption: 'mlkem768x25519plus.native.0rtt.%s'}" % (port, UUID, other_public))
        got, _ = self.fetch(mixed)
        self.assertNotEqual(got, hashlib.sha256(self.blob).hexdigest())
        s = self.stats(proc)
        self.assertEqual(s["handshakes"], 0, s)
        self.assertGreaterEqual(s["failures"], 1, s)


if __name__ == "__main__":
    if not BINARY or not SERVER:
        print("skipped: needs the NorvaneCore binary and the vless_encryption_server program")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
