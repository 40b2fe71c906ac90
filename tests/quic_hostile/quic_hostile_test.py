"""Hostile first datagrams to the QUIC listeners of the real NorvaneCore:
TUIC and Hysteria2, each with its certificate alone (the handshake runs in
GnuTLS) and with ECH keys (the engine's own TLS). Each datagram is one
correctly protected QUIC version 1 Initial whose ClientHello fails early
(no transport parameters, TLS 1.2 only, no common suite or group, cut
extensions, another ALPN, empty or incomplete transport parameters); the
listener must refuse it with a CONNECTION_CLOSE and never a ServerHello,
and a sound Initial sent after it must still be answered with one, by a
process that stays up.

Usage: quic_hostile_test.py <path of NorvaneCore> [unittest arguments]"""

import base64
import os
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
import quic_initial as qi  # noqa: E402
from core_client import CoreTestCase, free_udp_port  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
TUIC_USER = "00000000-0000-4000-8000-000000000001"
# A crypto error carries the TLS alert in its low byte (RFC 9001 section 4.8).
CRYPTO_ERROR = 0x100


def early_failures(scid):
    """Per kind of early failure, the ClientHello that shows it."""
    return {
        "no transport parameters": qi.client_hello(scid, parameters=False),
        "TLS 1.2 only": qi.client_hello(scid, versions=(), suites=(0xC02B, 0xC02F, 0x009C)),
        "no common cipher suite": qi.client_hello(scid, suites=(0x00FF, 0x0A0A)),
        "no common group": qi.client_hello(scid, groups=(0x0A0A,)),
        "truncated extensions": qi.client_hello(scid, cut_extensions=7),
        "another ALPN": qi.client_hello(scid, alpn=(b"not-h3",)),
        "empty transport parameters": qi.client_hello(scid, raw_parameters=b""),
        "transport parameters without the source ID": qi.client_hello(
            scid, raw_parameters=qi.transport_parameters(scid, omit_scid=True)),
        "malformed transport parameters": qi.client_hello(scid, raw_parameters=b"\x0f\x3f\x01"),
    }


def ech_keys_pem():
    """A fresh X25519 ECH key in the "ECH KEYS" PEM form."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    key = X25519PrivateKey.generate()
    raw = serialization.Encoding.Raw
    sk = key.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    pk = key.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
    name = b"public.quic.test"
    u16 = qi._u16
    contents = (b"\x01" + u16(0x20) + u16(len(pk)) + pk + u16(4) + u16(1) + u16(1) + b"\x00" +
                bytes([len(name)]) + name + u16(0))
    config = u16(0xFE0D) + u16(len(contents)) + contents
    block = u16(len(sk)) + sk + u16(len(config)) + config
    return "-----BEGIN ECH KEYS-----\n%s\n-----END ECH KEYS-----\n" % base64.b64encode(block).decode()


class Exchange:
    """One client address: the first Initial of a new connection sent from
    it, and what the listener answers, opened as the client would."""

    def __init__(self, port, hello_of_scid):
        self.dcid, self.scid = os.urandom(8), os.urandom(8)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.connect(("127.0.0.1", port))
        self.sock.send(qi.client_initial(self.dcid, self.scid, hello_of_scid(self.scid)))
        self.frames = []

    def close(self):
        self.sock.close()

    def wait(self, pred, seconds=10):
        """Reads answers until `pred(self)` holds or the deadline passes:
        whether it held."""
        deadline = time.time() + seconds
        while not pred(self):
            left = deadline - time.time()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                datagram = self.sock.recv(65536)
            except (socket.timeout, ConnectionRefusedError):
                continue
            for dcid, payload in qi.open_packets(datagram, self.dcid):
                if dcid == self.scid:
                    self.frames.extend(qi.frames(payload))
        return True

    def server_hello(self):
        return any(t == 0x06 and f[0] == 0 and f[1][:1] == b"\x02" for t, f in self.frames)

    def close_codes(self):
        return [f[0] for t, f in self.frames if t == 0x1C]


class QuicHostileTest(CoreTestCase):
    def test_initial_protection_matches_rfc9001(self):
        # Appendix A.1: the client's keys; A.3: the server's Initial, whole.
        dcid = bytes.fromhex("8394c8f03e515708")
        client = qi.Keys(dcid, "client")
        self.assertEqual((client.key.hex(), client.iv.hex(), client.hp.hex()),
                         ("1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
                          "9f50449e04a0e810283a1e9933adedd2"))
        self.assertEqual(client.mask(bytes.fromhex("d1b1c98dd7689fb8ec11d242b123dc9b"))[:5].hex(), "437b9aec36")
        payload = bytes.fromhex(
            "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200"
            "130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
            "020304")
        packet = qi.protect(qi.Keys(dcid, "server"), 0xC0, b"", bytes.fromhex("f067a5502a4262b5"), 1, payload)
        self.assertEqual(packet.hex(),
                         "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c697975"
                         "54780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bde"
                         "d74b562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc421584"
                         "07dd074ee")
        self.assertEqual(qi.open_packets(packet, dcid), [(b"", payload)])

    def start_listeners(self):
        """One core with four QUIC listeners: their ports by name."""
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", os.path.join(self.home, "key.pem"), "-out", os.path.join(self.home, "cert.pem"),
                        "-days", "2", "-subj", "/CN=quic.test", "-addext", "subjectAltName=DNS:quic.test"],
                       check=True, capture_output=True, timeout=30)
        with open(os.path.join(self.home, "ech-keys.pem"), "w") as f:
            f.write(ech_keys_pem())
        ports = {name: free_udp_port() for name in ("tuic", "tuic-ech", "hy2", "hy2-ech")}
        tls = "certificate: cert.pem, private-key: key.pem"
        ech = tls + ", ech-key: ech-keys.pem"
        config = (
            "mode: rule\nlog-level: info\nlisteners:\n"
            "  - {name: tuic, type: tuic, listen: 127.0.0.1, port: %d, users: {%s: s3cret}, %s}\n"
            "  - {name: tuic-ech, type: tuic, listen: 127.0.0.1, port: %d, users: {%s: s3cret}, %s}\n"
            "  - {name: hy2, type: hysteria2, listen: 127.0.0.1, port: %d, users: {a: s3cret}, %s}\n"
            "  - {name: hy2-ech, type: hysteria2, listen: 127.0.0.1, port: %d, users: {a: s3cret}, %s}\n"
            "rules:\n  - MATCH,DIRECT\n"
            % (ports["tuic"], TUIC_USER, tls, ports["tuic-ech"], TUIC_USER, ech, ports["hy2"], tls,
               ports["hy2-ech"], ech))
        core = self.start_core(BINARY, config)
        for name in ports:
            kind = "Tuic" if name.startswith("tuic") else "Hysteria2"
            self.assertIsNotNone(core.wait_message(
                lambda m: m.get("type") == "log" and "%s[%s] proxy listening at" % (kind, name) in m["data"]["Payload"]),
                core.messages[-10:])
        return core, ports

    def sound_answered(self, port):
        ex = Exchange(port, qi.client_hello)
        try:
            return ex.wait(Exchange.server_hello)
        finally:
            ex.close()

    def test_early_failures_are_refused_and_the_listener_goes_on(self):
        core, ports = self.start_listeners()
        for name, port in ports.items():
            self.assertTrue(self.sound_answered(port), name)
            for kind in early_failures(b""):
                with self.subTest(listener=name, hello=kind):
                    bad = Exchange(port, lambda scid: early_failures(scid)[kind])
                    try:
                        # Refused at the first flight: a CONNECTION_CLOSE in
                        # an Initial, with the alert as a crypto error.
                        refused = bad.wait(Exchange.close_codes)
                        self.assertIsNone(core.proc.poll(), core.stderr()[-2000:])
                        self.assertTrue(refused, bad.frames)
                        self.assertFalse(bad.server_hello())
                        codes = bad.close_codes()
                        self.assertTrue(all(CRYPTO_ERROR <= c < 2 * CRYPTO_ERROR or c == 0x08 for c in codes),
                                        [hex(c) for c in codes])
                        self.assertIsNone(core.proc.poll(), core.stderr()[-2000:])
                        self.assertTrue(self.sound_answered(port), "no answer after: " + kind)
                    finally:
                        bad.close()
        self.assertIsNone(core.proc.poll(), core.stderr()[-2000:])
        for name, port in ports.items():
            self.assertTrue(self.sound_answered(port), name)


if __name__ == "__main__":
    unittest.main()
