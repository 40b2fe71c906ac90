# Writes hpke.vector: single-shot HPKE base-mode encryptions made by pyca's
# cryptography (OpenSSL's HPKE) for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256
# and each AEAD, to a fixed recipient key. One line per value.
from cryptography.hazmat.primitives import hpke
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization

sk_bytes = bytes(range(32))
sk = X25519PrivateKey.from_private_bytes(sk_bytes)
pk = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
info = b"independent hpke vector"
plain = b"the inner hello stands here" * 3
print("sk", sk_bytes.hex())
print("pk", pk.hex())
print("info", info.hex())
print("plaintext", plain.hex())
for aead, ident in ((hpke.AEAD.AES_128_GCM, 1), (hpke.AEAD.AES_256_GCM, 2), (hpke.AEAD.CHACHA20_POLY1305, 3)):
    suite = hpke.Suite(hpke.KEM.X25519, hpke.KDF.HKDF_SHA256, aead)
    sealed = suite.encrypt(plain, sk.public_key(), info=info)
    assert suite.decrypt(sealed, sk, info=info) == plain
    print(f"sealed_{ident}", sealed.hex())
