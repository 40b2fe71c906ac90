// The two codecs of the remote application configuration: the signed and
// enciphered configuration asset (Ed25519 over the envelope's text, then
// AES-256-GCM), and a configuration downloaded from a source with its own
// AES-GCM key. Stateless; the keys are deployment settings passed in.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace norvane::panel {

// The asset's keys, each the Base64 text of 32 bytes. Deployment settings
// (CMake cache variables NORVANE_SECURE_CONFIG_PUBLIC_KEY and
// NORVANE_SECURE_CONFIG_KEY), not values written into the code; a blank
// public key leaves the codec unconfigured.
struct SecureConfigKeys {
  QString publicKey;
  QString encryptionKey;

  static const SecureConfigKeys& deployment();
};

// The member "secure_config" of the asset.
struct SecureConfigEnvelope {
  std::int64_t version = 0;
  std::string algorithm;
  std::string keyId;
  std::string nonce;       // Base64
  std::string mac;         // Base64 of the 16-byte tag
  std::string cipherText;  // Base64

  static std::expected<SecureConfigEnvelope, std::string> fromYamlString(const std::string& text);
  bool operator==(const SecureConfigEnvelope&) const = default;
};

// The member "signature" of the asset's signature file.
struct SecureConfigSignature {
  std::int64_t version = 0;
  std::string algorithm;
  std::string keyId;
  std::string value;  // Base64 of the 64-byte signature

  static std::expected<SecureConfigSignature, std::string> fromYamlString(const std::string& text);
  bool operator==(const SecureConfigSignature&) const = default;
};

class SecureConfigCodec {
 public:
  // The plain YAML of the asset: the signature checked over the envelope's
  // exact bytes, then the envelope opened. The error is the failure's message.
  static std::expected<std::string, std::string> verifyAndDecrypt(const std::string& envelopeText,
                                                                  const std::string& signatureText,
                                                                  const SecureConfigKeys& keys);
  static std::expected<void, std::string> verifyEnvelopeSignature(const std::string& envelopeText,
                                                                  const std::string& signatureText,
                                                                  const SecureConfigKeys& keys);
  static std::expected<std::string, std::string> decryptEnvelope(const SecureConfigEnvelope& envelope,
                                                                 const SecureConfigKeys& keys);
};

class DecryptService {
 public:
  // The JSON object of a downloaded text (Base64 of a 16-byte IV, the cipher
  // text and the 16-byte tag) under the source's Base64 key of 16, 24 or 32
  // bytes; none for any failure.
  static std::optional<Json> decryptConfigData(const QString& text, const QString& key);
};

}  // namespace norvane::panel
