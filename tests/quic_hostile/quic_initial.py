"""QUIC version 1 Initial packets built and opened by hand (RFC 9000
section 17.2.2, RFC 9001 section 5): keys from the client's first
destination connection ID, AES-128-GCM payload protection, AES header
protection; and TLS 1.3 ClientHello messages assembled field by field, so
that a test can send any shape of hello a client could.
"""
import os
import struct

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

VERSION_1 = 1
SALT_V1 = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def _hmac256(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def expand_label(secret, label, length):
    """HKDF-Expand-Label of TLS 1.3 with SHA-256 and an empty context (one
    block is enough for every length used here)."""
    full = b"tls13 " + label
    info = struct.pack("!HB", length, len(full)) + full + b"\x00"
    return _hmac256(secret, info + b"\x01")[:length]


class Keys:
    """The packet protection of one side's Initial packets."""

    def __init__(self, dcid, side):
        initial = _hmac256(SALT_V1, dcid)
        secret = expand_label(initial, b"client in" if side == "client" else b"server in", 32)
        self.key = expand_label(secret, b"quic key", 16)
        self.iv = expand_label(secret, b"quic iv", 12)
        self.hp = expand_label(secret, b"quic hp", 16)

    def mask(self, sample):
        enc = Cipher(algorithms.AES(self.hp), modes.ECB()).encryptor()
        return enc.update(sample) + enc.finalize()

    def nonce(self, pn):
        return bytes(a ^ b for a, b in zip(self.iv, pn.to_bytes(12, "big")))


def varint(v):
    if v < 0x40:
        return bytes([v])
    if v < 0x4000:
        return (v | 0x4000).to_bytes(2, "big")
    if v < 0x40000000:
        return (v | 0x80000000).to_bytes(4, "big")
    return (v | 0xC000000000000000).to_bytes(8, "big")


def read_varint(data, at):
    """The variable-length integer at `at`: (value, offset after it)."""
    first = data[at]
    n = 1 << (first >> 6)
    v = first & 0x3F
    for b in data[at + 1:at + n]:
        v = v << 8 | b
    if at + n > len(data):
        raise ValueError("truncated varint")
    return v, at + n


def protect(keys, first, dcid, scid, pn, payload, pn_len=2, token=b""):
    """One protected long-header packet of the Initial kind: `first` is the
    unprotected first byte (its packet-number length bits are set here)."""
    first = (first & ~0x03) | (pn_len - 1)
    header = bytes([first]) + struct.pack("!I", VERSION_1)
    header += bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid
    header += varint(len(token)) + token
    length = pn_len + len(payload) + 16
    header += (length | 0x4000).to_bytes(2, "big")  # always two bytes, as RFC 9001's examples
    pn_bytes = (pn & ((1 << (8 * pn_len)) - 1)).to_bytes(pn_len, "big")
    header += pn_bytes
    sealed = AESGCM(keys.key).encrypt(keys.nonce(pn), payload, header)
    packet = bytearray(header + sealed)
    pn_at = len(header) - pn_len
    mask = keys.mask(bytes(packet[pn_at + 4:pn_at + 20]))
    packet[0] ^= mask[0] & 0x0F
    for i in range(pn_len):
        packet[pn_at + i] ^= mask[1 + i]
    return bytes(packet)


def client_initial(dcid, scid, crypto, size=1200, pn=0):
    """A client's first datagram: one Initial carrying `crypto` in a CRYPTO
    frame at offset 0, padded so the datagram is `size` bytes."""
    frames = b"\x06" + varint(0) + varint(len(crypto)) + crypto
    header_len = 1 + 4 + 1 + len(dcid) + 1 + len(scid) + 1 + 2 + 2
    pad = size - header_len - 16 - len(frames)
    if pad > 0:
        frames += b"\x00" * pad
    return protect(Keys(dcid, "client"), 0xC0, dcid, scid, pn, frames)


def open_packets(datagram, original_dcid):
    """The server's Initial packets in one datagram, opened with the keys of
    the client's first destination connection ID: a list of
    (destination connection ID, frames payload). Packets of other kinds
    (Handshake, 1-RTT) are skipped."""
    keys = Keys(original_dcid, "server")
    out = []
    at = 0
    while at < len(datagram) and datagram[at] & 0x80:
        start = at
        first = datagram[at]
        version = struct.unpack_from("!I", datagram, at + 1)[0]
        at += 5
        dcid = datagram[at + 1:at + 1 + datagram[at]]
        at += 1 + datagram[at]
        at += 1 + datagram[at]  # source connection ID
        ptype = (first >> 4) & 0x03
        if version != VERSION_1:
            break
        if ptype == 0:
            tlen, at = read_varint(datagram, at)
            at += tlen
        length, at = read_varint(datagram, at)
        end = at + length
        if ptype == 0:
            packet = bytearray(datagram[start:end])
            pn_at = at - start
            mask = keys.mask(bytes(packet[pn_at + 4:pn_at + 20]))
            packet[0] ^= mask[0] & 0x0F
            pn_len = (packet[0] & 0x03) + 1
            for i in range(pn_len):
                packet[pn_at + i] ^= mask[1 + i]
            pn = int.from_bytes(packet[pn_at:pn_at + pn_len], "big")
            header = bytes(packet[:pn_at + pn_len])
            payload = AESGCM(keys.key).decrypt(keys.nonce(pn), bytes(packet[pn_at + pn_len:]), header)
            out.append((bytes(dcid), payload))
        at = end
    return out


def frames(payload):
    """The frames of an Initial or Handshake payload: a list of (type,
    fields) with CRYPTO as (offset, data) and CONNECTION_CLOSE as
    (error code, reason); other frames carry None."""
    out = []
    at = 0
    while at < len(payload):
        ftype, at = read_varint(payload, at)
        if ftype == 0x00:
            continue
        if ftype == 0x01:
            out.append((ftype, None))
        elif ftype in (0x02, 0x03):
            _, at = read_varint(payload, at)  # largest acknowledged
            _, at = read_varint(payload, at)  # delay
            count, at = read_varint(payload, at)
            _, at = read_varint(payload, at)  # first range
            for _ in range(2 * count + (3 if ftype == 0x03 else 0)):
                _, at = read_varint(payload, at)
            out.append((ftype, None))
        elif ftype == 0x06:
            offset, at = read_varint(payload, at)
            n, at = read_varint(payload, at)
            out.append((ftype, (offset, payload[at:at + n])))
            at += n
        elif ftype == 0x1C:
            code, at = read_varint(payload, at)
            _, at = read_varint(payload, at)  # frame type
            n, at = read_varint(payload, at)
            out.append((ftype, (code, payload[at:at + n])))
            at += n
        else:
            raise ValueError("unexpected frame type %#x in an Initial" % ftype)
    return out


# ---- ClientHello ----

def _u16(n):
    return struct.pack("!H", n)


def _vec16(data):
    return _u16(len(data)) + data


def extension(ext_type, body):
    return _u16(ext_type) + _vec16(body)


def transport_parameters(scid, omit_scid=False):
    """A client's transport parameters: its source connection ID and
    windows and stream counts a real client would offer."""
    params = [(0x01, varint(30000)), (0x04, varint(1 << 20)), (0x05, varint(1 << 18)), (0x06, varint(1 << 18)),
              (0x07, varint(1 << 18)), (0x08, varint(100)), (0x09, varint(100))]
    if not omit_scid:
        params.append((0x0F, scid))
    return b"".join(varint(k) + varint(len(v)) + v for k, v in params)


def client_hello(scid, server_name="quic.test", alpn=(b"h3",), suites=(0x1301, 0x1302, 0x1303),
                 groups=(0x001D,), versions=(0x0304,), parameters=True, raw_parameters=None,
                 legacy_version=0x0303, cut_extensions=0):
    """A TLS 1.3 ClientHello message (handshake header included) as a QUIC
    client sends it. `parameters` False leaves out quic_transport_parameters;
    `raw_parameters` replaces their body; `versions` empty leaves out
    supported_versions and key_share (a TLS 1.2 hello); `cut_extensions`
    drops that many bytes off the end of the extensions while their length
    still counts them."""
    exts = b""
    name = server_name.encode()
    exts += extension(0x0000, _vec16(b"\x00" + _vec16(name)))
    exts += extension(0x000A, _vec16(b"".join(_u16(g) for g in groups)))
    exts += extension(0x000D, _vec16(b"".join(_u16(s) for s in (0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0806))))
    if alpn:
        exts += extension(0x0010, _vec16(b"".join(bytes([len(p)]) + p for p in alpn)))
    if versions:
        exts += extension(0x002B, bytes([2 * len(versions)]) + b"".join(_u16(v) for v in versions))
        public = X25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        shares = b"".join(_u16(g) + _vec16(public if g == 0x001D else os.urandom(32)) for g in groups)
        exts += extension(0x0033, _vec16(shares))
        exts += extension(0x002D, b"\x01\x01")  # psk_dhe_ke
    if parameters:
        exts += extension(0x0039, transport_parameters(scid) if raw_parameters is None else raw_parameters)
    declared = len(exts)
    if cut_extensions:
        exts = exts[:-cut_extensions]
    body = _u16(legacy_version) + os.urandom(32) + b"\x00"  # no legacy session ID in QUIC
    body += _vec16(b"".join(_u16(s) for s in suites)) + b"\x01\x00"
    body += _u16(declared) + exts
    return b"\x01" + len(body).to_bytes(3, "big") + body
