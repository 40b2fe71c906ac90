/*
 * Loads, generates and encodes certificates and keys for TLS endpoints. The loaders share one
 * pattern: the argument is first read as PEM text, and if that fails and paths are given, it is
 * taken as a file name, which must pass the safe-path check before the file is opened. When both
 * attempts fail, the error carries both reasons, because the code cannot tell which form was
 * meant. Generated pairs go through PEM text as well, so they are parsed and checked like supplied
 * ones.
 */
#include "Harlix/component/ca/keypair.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/ca/fingerprint.h"

namespace harlix::component::ca {
namespace {

constexpr long kValiditySeconds = 365L * 24 * 3600;

PKeyPtr GenerateKey(std::string_view key_type) {
  if (key_type == "ed25519") return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (key_type == "p256") return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (key_type == "p384") return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  // The cast matters: the function is variadic and reads the RSA size as a size_t.
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}

// Copies the bytes out, because the buffer belongs to the BIO and goes away with it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Builds the chain in the order of the text, so the leaf must come first; it is the one compared
// with the key.
Result<Certificate> ParsePair(std::string_view cert_pem, std::string_view key_pem) {
  Certificate out;
  BioPtr cbio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  while (X509Ptr c{PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr)}) out.chain.push_back(Share(std::move(c)));
  // The read that ends the loop leaves an error in the queue.
  TakeOsslError("");
  if (out.chain.empty()) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));
  BioPtr kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    TakeOsslError("");
    return Fail(Error::New("tls: failed to find any PEM data in key input"));
  }
  // Ownership passes to the result before the match check, so the early return below frees the
  // key.
  out.key.reset(key, EVP_PKEY_free);
  if (X509_check_private_key(out.chain[0].get(), key) != 1) {
    TakeOsslError("");
    return Fail(Error::New("tls: private key does not match public key"));
  }
  return out;
}

// An empty file gives an empty text, not an error; the parsers then report what is lacking.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error PathFailure(const Error& first, const Error& second) {
  return Errorf("parse certificate failed, maybe format error:%s, or path error: %s", first.Text(), second.Text());
}

}  // namespace

std::vector<std::uint8_t> ToDER(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free. A failed encoding gives an empty vector.
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Result<KeyPairPEM> NewRandomTLSKeyPair(std::string_view key_type) {
  PKeyPtr key = GenerateKey(key_type);
  if (!key) return Fail(Error::New(TakeOsslError("key generation failed")));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The start lies a year back, so a peer whose clock runs behind still finds the certificate
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValiditySeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_set_pubkey(cert.get(), key.get());
  // Ed25519 hashes the message as part of signing and accepts no separate digest; the other key
  // types sign a SHA-256 digest.
  const bool raw_key = EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519;
  if (X509_sign(cert.get(), key.get(), raw_key ? nullptr : EVP_sha256()) <= 0) {
    return Fail(Error::New(TakeOsslError("certificate signing failed")));
  }
  BioPtr cbio(BIO_new(BIO_s_mem())), kbio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cbio.get(), cert.get());
  PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return KeyPairPEM{BioText(cbio.get()), BioText(kbio.get()), CalculateFingerprint(ToDER(cert.get()))};
}

Result<Certificate> LoadTLSKeyPair(std::string_view certificate, std::string_view private_key,
                                   const constant::Path* paths) {
  // Must outlive the parsing below, since the two views are pointed at its strings when a pair is
  // generated.
  KeyPairPEM fresh;
  if (certificate.empty() && private_key.empty()) {
    auto pair = NewRandomTLSKeyPair("rsa");
    if (!pair) return Fail(pair.error());
    fresh = std::move(*pair);
    certificate = fresh.cert_pem;
    private_key = fresh.key_pem;
  }
  auto parsed = ParsePair(certificate, private_key);
  // Without paths the error of the inline attempt is final.
  if (parsed || paths == nullptr) return parsed;
  const Error first = parsed.error();
  const std::string cert_path = paths->Resolve(certificate);
  const std::string key_path = paths->Resolve(private_key);
  Error second;
  // Both paths are checked before either file is opened, so an unsafe key path also keeps the
  // certificate file from being read.
  if (!paths->IsSafePath(cert_path)) {
    second = paths->ErrNotSafePath(cert_path);
  } else if (!paths->IsSafePath(key_path)) {
    second = paths->ErrNotSafePath(key_path);
  } else {
    auto cert_text = ReadFile(cert_path);
    // A certificate file that cannot be read passes its error on here, and the key file is left
    // alone.
    auto key_text = cert_text ? ReadFile(key_path) : Result<std::string>(Fail(cert_text.error()));
    if (!key_text) {
      second = key_text.error();
    } else {
      auto from_files = ParsePair(*cert_text, *key_text);
      if (from_files) return from_files;
      second = from_files.error();
    }
  }
  return Fail(PathFailure(first, second));
}

Result<CertPoolPtr> LoadCertificates(std::string_view certificate, const constant::Path* paths) {
  auto pool = CertPool::New();
  // One readable certificate is enough to treat the argument as PEM text. Otherwise the pool is
  // still empty and is reused for the file.
  if (pool->AppendCertsFromPEM(certificate) > 0) return pool;
  const Error first = Errorf("invalid certificate: %s", std::string(certificate));
  if (paths == nullptr) return Fail(first);
  const std::string path = paths->Resolve(certificate);
  Error second;
  if (!paths->IsSafePath(path)) {
    second = paths->ErrNotSafePath(path);
  } else {
    auto text = ReadFile(path);
    if (!text) {
      second = text.error();
    } else {
      pool->AppendCertsFromPEM(*text);
      return pool;  // a readable file without certificates gives the empty pool
    }
  }
  return Fail(PathFailure(first, second));
}

Result<std::vector<ech::ServerKey>> LoadECHKey(std::string_view key, const constant::Path* paths) {
  // No key is a valid setting, so this is an empty list and not an error.
  if (key.empty()) return std::vector<ech::ServerKey>{};
  auto inline_keys = ech::LoadECHKeysPem(key);
  if (inline_keys) return inline_keys;
  // Stands as the second reason when no paths were given.
  Error second = Error::New("no safe paths");
  if (key.find("-----BEGIN") != std::string_view::npos) {
    // A block that did not read is not a path either; naming it as one
    // would put the private key into the error and the log.
    second = Error::New("the key text is a PEM block, not a path");
  } else if (paths != nullptr) {
    const std::string path = paths->Resolve(key);
    if (!paths->IsSafePath(path)) {
      second = paths->ErrNotSafePath(path);
    } else if (auto text = ReadFile(path); !text) {
      second = text.error();
    } else {
      auto from_file = ech::LoadECHKeysPem(*text);
      // The file text holds private keys, so it is wiped as soon as it is parsed, whether or not
      // parsing succeeded.
      OPENSSL_cleanse(text->data(), text->size());
      if (from_file) return from_file;
      second = from_file.error();
    }
  }
  return Fail(Errorf("parse ECH keys failed, maybe format error:%s, or path error: %s", inline_keys.error().Text(),
                     second.Text()));
}

}  // namespace harlix::component::ca
