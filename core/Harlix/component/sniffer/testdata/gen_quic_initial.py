#!/usr/bin/env python3
"""Writes the QUIC Initial packet fixtures of the sniffer tests.

A real ClientHello comes from Python's ssl module (OpenSSL) through memory
BIOs; it is carried in CRYPTO frames of QUIC version 1 Initial packets whose
protection (AES-128-GCM payload, AES header protection, keys from the
destination connection ID) is applied with the `cryptography` package, as
RFC 9001 sections 5.2 to 5.4 describe. Each fixture is one packet in hex.

Run: python3 gen_quic_initial.py  (writes *.hex beside this script)
"""
import os
import ssl

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SALT_V1 = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
HERE = os.path.dirname(os.path.abspath(__file__))


def hmac256(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def expand_label(secret, label, length):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return hmac256(secret, info + b"\x01")[:length]


def client_keys(dcid):
    initial = hmac256(SALT_V1, dcid)
    client = expand_label(initial, b"client in", 32)
    return (expand_label(client, b"quic key", 16), expand_label(client, b"quic iv", 12),
            expand_label(client, b"quic hp", 16))


def varint(v):
    if v < 0x40:
        return bytes([v])
    if v < 0x4000:
        return (v | 0x4000).to_bytes(2, "big")
    return (v | 0x80000000).to_bytes(4, "big")


def client_hello(server_name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h3"])
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname=server_name)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    record = outgoing.read()
    assert record[0] == 22
    length = int.from_bytes(record[3:5], "big")
    return record[5:5 + length]  # the handshake message without the record header


def crypto_frame(offset, data):
    return b"\x06" + varint(offset) + varint(len(data)) + data


def initial_packet(dcid, pn, frames, packet_type=0, pad_to=1200):
    key, iv, hp = client_keys(dcid)
    pn_len = 2
    payload = frames
    header_wo_len = bytes([0xC0 | (packet_type << 4) | (pn_len - 1)]) + (1).to_bytes(4, "big")
    header_wo_len += bytes([len(dcid)]) + dcid + b"\x00"  # no source connection ID
    if packet_type == 0:
        header_wo_len += varint(0)  # no token
    overhead = len(header_wo_len) + 2 + pn_len + 16
    if len(payload) + overhead < pad_to:
        payload += b"\x00" * (pad_to - overhead - len(payload))
    header = header_wo_len + varint(pn_len + len(payload) + 16) if len(payload) + pn_len + 16 >= 0x40 else None
    assert header is not None and len(varint(pn_len + len(payload) + 16)) == 2
    pn_bytes = pn.to_bytes(pn_len, "big")
    header += pn_bytes
    nonce = bytes(a ^ b for a, b in zip(iv, (b"\x00" * (12 - pn_len)) + pn_bytes))
    sealed = AESGCM(key).encrypt(nonce, payload, header)
    packet = bytearray(header + sealed)
    pn_offset = len(header) - pn_len
    sample = bytes(packet[pn_offset + 4:pn_offset + 20])
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = enc.update(sample) + enc.finalize()
    packet[0] ^= mask[0] & 0x0F
    for i in range(pn_len):
        packet[pn_offset + i] ^= mask[1 + i]
    return bytes(packet)


def write(name, data):
    with open(os.path.join(HERE, name), "w") as f:
        f.write(data.hex() + "\n")


def main():
    dcid = bytes.fromhex("8394c8f03e515708")
    # The client keys of RFC 9001 Appendix A.1 for this connection ID.
    assert [k.hex() for k in client_keys(dcid)] == [
        "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"]
    hello = client_hello("quic.example.test")
    cut = len(hello) // 2
    write("quic_initial_single.hex", initial_packet(dcid, 0, crypto_frame(0, hello)))
    write("quic_initial_part1.hex", initial_packet(dcid, 0, crypto_frame(0, hello[:cut])))
    write("quic_initial_part2.hex", initial_packet(dcid, 1, crypto_frame(cut, hello[cut:])))
    # One byte missing between the parts, and the frame that fills it.
    write("quic_initial_gap1.hex", initial_packet(dcid, 0, crypto_frame(0, hello[:cut - 1])))
    write("quic_initial_gap_fill.hex", initial_packet(dcid, 2, crypto_frame(cut - 1, hello[cut - 1:cut])))
    # A Handshake packet of the same flow (type 2), protected like an Initial.
    write("quic_handshake.hex", initial_packet(dcid, 3, b"\x01", packet_type=2, pad_to=100))
    # A CRYPTO frame ending at offset 16385.
    write("quic_initial_too_far.hex", initial_packet(dcid, 0, crypto_frame(16385 - 10, b"x" * 10)))


if __name__ == "__main__":
    main()
