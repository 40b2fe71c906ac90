#!/usr/bin/env python3
"""Sets the client up for one reseller panel.

  keys DIR [--subscribe-key B64] [--kdf-label TEXT]
      Makes the deployment's keys in DIR (made with mode 0700): an Ed25519
      key pair that signs the configuration asset, the AES-256 key that
      enciphers it, and the subscription master key with its key-derivation
      label (give the panel's own with --subscribe-key and --kdf-label; a new
      key is made otherwise, to be set up on the panel). Writes DIR/keys.json
      (secret: keep it off the build machine's shared folders) and prints the
      cmake options of the build.

  seal DIR PLAIN.yaml ASSETS
      Enciphers and signs the plain configuration YAML with the keys in DIR
      into ASSETS/config/config.yaml and ASSETS/config/config.sig, ASSETS
      being the "assets" folder beside the Norvane program.

  open DIR ASSETS
      Checks the signature and prints the plain YAML back (to see what a
      built client will read).

Needs python3 and python3-cryptography (both in scripts/packages.txt)."""
import argparse
import base64
import json
import os
import secrets
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

KEY_ID = "secure-config-v1"  # the one key id the client accepts
SUBSCRIBE_KEY_ID = "2026-04"  # the id of the panel's subscription key
DEFAULT_LABEL = "zph2-subscribe-key-2|"  # 21 ASCII characters ending in "|"


def b64(data):
    return base64.b64encode(data).decode()


def load_keys(folder):
    with open(os.path.join(folder, "keys.json"), encoding="utf-8") as f:
        return json.load(f)


def cmake_options(keys):
    return ("-DNORVANE_SECURE_CONFIG_PUBLIC_KEY=%s -DNORVANE_SECURE_CONFIG_KEY=%s "
            "'-DNORVANE_SUBSCRIBE_KEYS=%s=%s' '-DNORVANE_SUBSCRIBE_KDF_LABEL=%s'"
            % (keys["public_key"], keys["encryption_key"], keys["subscribe_key_id"], keys["subscribe_key"],
               keys["kdf_label"]))


def make_keys(args):
    label = args.kdf_label
    if len(label) != 21 or not label.isascii() or not label.endswith("|"):
        sys.exit("the key-derivation label is 21 ASCII characters ending in '|'")
    subscribe_key = args.subscribe_key or b64(secrets.token_bytes(32))
    if len(base64.b64decode(subscribe_key, validate=True)) != 32:
        sys.exit("the subscription key is the Base64 text of 32 bytes")
    signing = Ed25519PrivateKey.generate()
    seed = signing.private_bytes_raw() if hasattr(signing, "private_bytes_raw") else None
    if seed is None:
        from cryptography.hazmat.primitives.serialization import NoEncryption, PrivateFormat
        seed = signing.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    keys = {
        "signing_key": b64(seed),
        "public_key": b64(signing.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)),
        "encryption_key": b64(secrets.token_bytes(32)),
        "subscribe_key_id": SUBSCRIBE_KEY_ID,
        "subscribe_key": subscribe_key,
        "kdf_label": label,
    }
    os.makedirs(args.dir, mode=0o700, exist_ok=True)
    path = os.path.join(args.dir, "keys.json")
    if os.path.exists(path) and not args.force:
        sys.exit(path + " exists: a new key pair would orphan every asset signed with it (--force to replace)")
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w", encoding="utf-8") as f:
        json.dump(keys, f, indent=2)
        f.write("\n")
    print("keys written to " + path)
    if not args.subscribe_key:
        print("subscription key (set it on the panel for key id %s): %s" % (SUBSCRIBE_KEY_ID, subscribe_key))
    print("build with:\n  cmake --preset default " + cmake_options(keys))


def seal(args):
    keys = load_keys(args.dir)
    with open(args.plain, "rb") as f:
        plain = f.read()
    plain.decode("utf-8")  # the client reads UTF-8 YAML
    nonce = secrets.token_bytes(12)
    sealed = AESGCM(base64.b64decode(keys["encryption_key"])).encrypt(nonce, plain, None)
    envelope = ("secure_config:\n"
                "  version: 1\n"
                "  algorithm: AES-256-GCM\n"
                "  key_id: %s\n"
                "  nonce: %s\n"
                "  mac: %s\n"
                "  ciphertext: %s\n" % (KEY_ID, b64(nonce), b64(sealed[-16:]), b64(sealed[:-16])))
    # The signature covers the envelope file's exact bytes.
    signing = Ed25519PrivateKey.from_private_bytes(base64.b64decode(keys["signing_key"]))
    signature = ("signature:\n"
                 "  version: 1\n"
                 "  algorithm: Ed25519\n"
                 "  key_id: %s\n"
                 "  value: %s\n" % (KEY_ID, b64(signing.sign(envelope.encode()))))
    folder = os.path.join(args.assets, "config")
    os.makedirs(folder, exist_ok=True)
    for name, text in (("config.yaml", envelope), ("config.sig", signature)):
        with open(os.path.join(folder, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    print("wrote %s/config.yaml and config.sig" % folder)


def field(text, name):
    for line in text.splitlines():
        key, _, value = line.strip().partition(":")
        if key == name:
            return value.strip()
    sys.exit("no %s in the asset" % name)


def open_asset(args):
    keys = load_keys(args.dir)
    folder = os.path.join(args.assets, "config")
    with open(os.path.join(folder, "config.yaml"), encoding="utf-8", newline="") as f:
        envelope = f.read()
    with open(os.path.join(folder, "config.sig"), encoding="utf-8") as f:
        signature = f.read()
    try:
        Ed25519PublicKey.from_public_bytes(base64.b64decode(keys["public_key"])).verify(
            base64.b64decode(field(signature, "value")), envelope.encode())
        sealed = base64.b64decode(field(envelope, "ciphertext")) + base64.b64decode(field(envelope, "mac"))
        plain = AESGCM(base64.b64decode(keys["encryption_key"])).decrypt(
            base64.b64decode(field(envelope, "nonce")), sealed, None)
    except InvalidSignature:
        sys.exit("the signature does not match the asset")
    except InvalidTag:
        sys.exit("the asset was not enciphered with this key")
    sys.stdout.write(plain.decode("utf-8"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    keys = commands.add_parser("keys", help="make the deployment's keys")
    keys.add_argument("dir")
    keys.add_argument("--subscribe-key", help="the panel's subscription master key (Base64 of 32 bytes)")
    keys.add_argument("--kdf-label", default=DEFAULT_LABEL, help="the panel's key-derivation label")
    keys.add_argument("--force", action="store_true", help="replace keys that exist")
    keys.set_defaults(run=make_keys)
    sealing = commands.add_parser("seal", help="encipher and sign a plain configuration")
    sealing.add_argument("dir")
    sealing.add_argument("plain")
    sealing.add_argument("assets")
    sealing.set_defaults(run=seal)
    opening = commands.add_parser("open", help="check an asset and print its plain text")
    opening.add_argument("dir")
    opening.add_argument("assets")
    opening.set_defaults(run=open_asset)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
