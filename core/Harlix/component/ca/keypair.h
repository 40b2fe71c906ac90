// Certificate and key pairs for TLS endpoints: loading them from PEM text or
// files, making self-signed ones, and pools of client-CA certificates.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/ca/cert_pool.h"
#include "Harlix/component/ca/ossl.h"
#include "Harlix/component/ech/config.h"
#include "Harlix/constant/path.h"

namespace harlix::component::ca {

// A certificate chain (leaf first) with the leaf's private key.
struct Certificate {
  std::vector<SharedX509> chain;
  std::shared_ptr<EVP_PKEY> key;
};

struct KeyPairPEM {
  std::string cert_pem;
  std::string key_pem;  // PKCS #8, "PRIVATE KEY"
  std::string fingerprint;
};

// A self-signed certificate valid from 365 days ago to 365 days ahead, with
// no subject, names or usages. `key_type`: "rsa" (2048 bits, also any unknown
// text), "ed25519", "p256", "p384".
Result<KeyPairPEM> NewRandomTLSKeyPair(std::string_view key_type);

// Reads a pair from PEM texts; with `paths`, when that fails, from the files
// the two texts name (relative names under the home folder, safe paths only).
// Both empty: a fresh RSA pair.
Result<Certificate> LoadTLSKeyPair(std::string_view certificate, std::string_view private_key,
                                   const constant::Path* paths);

// A pool of the PEM certificates in `certificate`, or, with `paths`, in the
// file it names.
Result<CertPoolPtr> LoadCertificates(std::string_view certificate, const constant::Path* paths);

// The ECH keys of an "ECH KEYS" PEM block given inline or, failing that, as
// a file inside the safe paths; none for an empty text. Both attempts
// failing gives "parse ECH keys failed, maybe format error:%s, or path
// error: %s" with each attempt's error; a text holding a PEM block is not
// tried as a path, so that no key text appears in the error.
Result<std::vector<ech::ServerKey>> LoadECHKey(std::string_view key, const constant::Path* paths);

// The DER encoding of a certificate.
std::vector<std::uint8_t> ToDER(X509* cert);

}  // namespace harlix::component::ca
