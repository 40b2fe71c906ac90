#!/usr/bin/env python3
"""Writes vectors.json: the secure configuration envelope and its signature,
downloaded configurations enciphered with keys of each size, and enciphered
subscription bodies, all made with fixed test keys by Python's cryptography
package, so the app's decoders are checked against an independent encoder.

Run from this folder: python3 make_vectors.py (the output is committed)."""
import base64
import hashlib
import json
import os

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def fixed(label: str, size: int) -> bytes:
    """Deterministic test bytes, so the committed output does not change on every run."""
    out = b""
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{label}/{counter}".encode()).digest()
        counter += 1
    return out[:size]


def gcm(key: bytes, nonce: bytes, plain: bytes, aad: bytes | None = None) -> tuple[bytes, bytes]:
    sealed = AESGCM(key).encrypt(nonce, plain, aad)
    return sealed[:-16], sealed[-16:]


# ---- the secure configuration envelope ----------------------------------------

signing_key = Ed25519PrivateKey.from_private_bytes(fixed("ed25519-seed", 32))
public_key = signing_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
other_public_key = Ed25519PrivateKey.from_private_bytes(fixed("other-seed", 32)).public_key().public_bytes(
    Encoding.Raw, PublicFormat.Raw)
envelope_key = fixed("envelope-key", 32)
plain_config = ("sources:\n"
                "  - url: https://config.example.com/app.json\n"
                "    key: " + b64(fixed("source-key", 32)) + "\n"
                "  - url: https://mirror.example.net/app.json\n"
                "comment: \"配置 ✓\"\n")


def envelope_text(plain: str, version: str = "1", nonce: bytes | None = None) -> str:
    nonce = nonce or fixed("envelope-nonce", 12)
    ct, tag = gcm(envelope_key, nonce, plain.encode())
    return ("secure_config:\n"
            f"  version: {version}\n"
            "  algorithm: AES-256-GCM\n"
            "  key_id: secure-config-v1\n"
            f"  nonce: {b64(nonce)}\n"
            f"  mac: {b64(tag)}\n"
            f"  ciphertext: {b64(ct)}\n")


def signature_text(envelope: str, key_id: str = "secure-config-v1") -> str:
    sig = signing_key.sign(envelope.encode())
    return ("signature:\n"
            "  version: 1\n"
            "  algorithm: Ed25519\n"
            f"  key_id: {key_id}\n"
            f"  value: {b64(sig)}\n")


envelope = envelope_text(plain_config)
quoted_version = envelope_text(plain_config, version='"1"')
# A cipher text changed by one bit and signed again: the signature holds, the tag does not.
lines = envelope.splitlines(keepends=True)
ct_line = next(i for i, l in enumerate(lines) if l.strip().startswith("ciphertext:"))
ct_bytes = bytearray(base64.b64decode(lines[ct_line].split(": ")[1]))
ct_bytes[0] ^= 1
lines[ct_line] = f"  ciphertext: {b64(bytes(ct_bytes))}\n"
flipped = "".join(lines)

secure = {
    "publicKey": b64(public_key),
    "otherPublicKey": b64(other_public_key),
    "envelopeKey": b64(envelope_key),
    "otherEnvelopeKey": b64(fixed("other-envelope-key", 32)),
    "plain": plain_config,
    "envelope": envelope,
    "signature": signature_text(envelope),
    "quotedVersionEnvelope": quoted_version,
    "quotedVersionSignature": signature_text(quoted_version),
    "flippedEnvelope": flipped,
    "flippedSignature": signature_text(flipped),
    "otherKeyIdSignature": signature_text(envelope, key_id="secure-config-v2"),
}

# ---- configurations downloaded from a source with its own key -----------------

downloads = []
for size in (16, 24, 32):
    key = fixed(f"download-key-{size}", size)
    iv = fixed(f"download-iv-{size}", 16)
    plain = json.dumps({"panel_type": "xboard", "api": [f"https://api{size}.example.com"], "note": "ok ✓"},
                       ensure_ascii=False).encode()
    ct, tag = gcm(key, iv, plain)
    downloads.append({"key": b64(key), "text": b64(iv + ct + tag), "json": json.loads(plain)})
list_key = fixed("download-key-list", 32)
ct, tag = gcm(list_key, fixed("iv-list", 16), b"[1,2,3]")
empty_ct, empty_tag = gcm(list_key, fixed("iv-empty", 16), b"")
download_extra = {
    "key": b64(list_key),
    "listText": b64(fixed("iv-list", 16) + ct + tag),
    "emptyText": b64(fixed("iv-empty", 16) + empty_ct + empty_tag),
    "shortText": b64(fixed("short", 31)),
}

# ---- enciphered subscription bodies -------------------------------------------

master_key = fixed("subscribe-master-2026-04", 32)
label = "zph2-subscribe-key-2|"
assert len(label) == 21
token = "5f0c2a9d8e7b6a5f4e3d2c1b0a998877"
url = f"https://panel.example.com/api/v1/client/subscribe?token={token}&flag=harlix&enc=zph2"
token_hash = hashlib.sha256(token.encode()).hexdigest()
iat, exp = 1800000000, 1800000600
flag = "harlix"
salt = fixed("subscribe-salt", 16)
nonce = fixed("subscribe-nonce", 12)
body = ("proxies:\n"
        "  - {name: \"节点 1\", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-256-gcm, password: pw}\n"
        "rules:\n  - MATCH,DIRECT\n").encode()
derived = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt,
               info=(label + flag + "|" + token_hash).encode()).derive(master_key)
aad = "|".join(["2", "AES-256-GCM", "2026-04", flag, str(iat), str(exp), token_hash]).encode()
ct, tag = gcm(derived, nonce, body, aad)
subscribe = {
    "masterKeyId": "2026-04",
    "masterKey": b64(master_key),
    "label": label,
    "url": url,
    "plain": body.decode(),
    "envelope": {
        "v": 2, "alg": "AES-256-GCM", "kdf": "HKDF-SHA256", "kid": "2026-04", "flag": " HarLix ",
        "iat": iat, "exp": exp, "token_hash": token_hash,
        "salt": b64url(salt), "nonce": b64url(nonce), "ct": b64url(ct), "tag": b64url(tag),
    },
}

out = {"secureConfig": secure, "downloads": downloads, "downloadExtra": download_extra, "subscribe": subscribe}
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "vectors.json"), "w", encoding="utf-8") as f:
    json.dump(out, f, ensure_ascii=False, indent=2)
    f.write("\n")
