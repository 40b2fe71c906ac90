/*
 * Turns encrypted configuration texts into plain ones. The signed path takes two YAML texts, an
 * envelope and its signature: the signature is checked over the envelope's text first, then the
 * envelope is parsed, its Base64 fields decoded and its content opened with AES-GCM. Failures come
 * back as messages, and the first one ends the work. A separate path at the end opens a single
 * Base64 blob that carries its own nonce and tag, and gives a JSON object or nothing.
 */
#include "app/panel/secure_config.h"

#include <yaml-cpp/yaml.h>

#include <QDebug>
#include <regex>

#include "app/panel/panel_crypto.h"

namespace norvane::panel {
namespace {

// Both the envelope and the signature must name exactly this id, or they are refused before any
// key is used.
constexpr const char* kKeyId = "secure-config-v1";

// What YAML's core schema makes of a plain scalar: texts that read as null,
// a boolean or a number are not texts.
bool plainScalarIsText(const std::string& value) {
  // The match covers the whole scalar: 12, 0x1F, 1.5e3 and ~ are not texts, while 12ab and 1.2.3
  // are. Static, so the pattern is compiled only once.
  static const std::regex notText(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|)"
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.nan|\.NaN|\.NAN)");
  return !value.empty() && !std::regex_match(value, notText);
}

std::optional<std::int64_t> yamlInteger(const YAML::Node& node) {
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so version: 1 is an integer and
  // version: "1" is not. The test for a missing node comes first because asking such a node for
  // its type throws.
  if (!node || !node.IsScalar() || node.Tag() != "?") return std::nullopt;
  static const std::regex decimal(R"([-+]?[0-9]+)");
  if (!std::regex_match(node.Scalar(), decimal)) return std::nullopt;
  try {
    return node.as<std::int64_t>();
  } catch (const YAML::Exception&) {
    // Digits that pass the pattern but do not fit 64 bits end up here and count as no integer.
    return std::nullopt;
  }
}

std::optional<std::string> yamlText(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return std::nullopt;
  // Only plain scalars are judged by their look: a quoted "123" is a text, a bare 123 is not. The
  // empty check below is for quoted empty strings.
  if (node.Tag() == "?" && !plainScalarIsText(node.Scalar())) return std::nullopt;
  if (node.Scalar().empty()) return std::nullopt;
  return node.Scalar();
}

// The map under `block` of a YAML text, or the two messages of its absence.
std::expected<YAML::Node, std::string> yamlBlock(const std::string& text, const char* block, const char* invalid,
                                                 const char* missing) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return std::unexpected(std::string(invalid));
  }
  // An empty text loads as a null node and a bare word as a scalar; both are valid YAML, yet
  // neither can hold a block.
  if (!root.IsMap()) return std::unexpected(std::string(invalid));
  YAML::Node node = root[block];
  if (!node || !node.IsMap()) return std::unexpected(std::string(missing));
  return node;
}

// Reads fields one after another and keeps the first error, so callers check it once at the end.
// After a failure the reads go on and return 0 or an empty string; those values mean nothing while
// error is set. It refers to the node without owning it, so the parsed block must outlive it.
struct Reader {
  const YAML::Node& node;
  std::string error;

  std::int64_t readRequiredInt(const char* key) {
    auto value = yamlInteger(node[key]);
    if (!value && error.empty()) error = std::string("Missing secure config field: ") + key;
    return value.value_or(0);
  }
  std::string readRequiredString(const char* key) {
    auto value = yamlText(node[key]);
    if (!value && error.empty()) error = std::string("Missing secure config field: ") + key;
    return value.value_or("");
  }
};

// Whitespace around a key is dropped before the strict decoding. The length is left to the
// callers, which need 32 bytes.
std::optional<QByteArray> keyBytes(const QString& base64) { return decodeBase64Strict(base64.trimmed()); }

}  // namespace

const SecureConfigKeys& SecureConfigKeys::deployment() {
  static const SecureConfigKeys keys{QStringLiteral(NORVANE_SECURE_CONFIG_PUBLIC_KEY),
                                     QStringLiteral(NORVANE_SECURE_CONFIG_KEY)};
  return keys;
}

std::expected<SecureConfigEnvelope, std::string> SecureConfigEnvelope::fromYamlString(const std::string& text) {
  auto block = yamlBlock(text, "secure_config", "Invalid secure config envelope.", "Missing secure_config block.");
  if (!block) return std::unexpected(block.error());
  Reader r{*block, {}};
  SecureConfigEnvelope e;
  e.version = r.readRequiredInt("version");
  e.algorithm = r.readRequiredString("algorithm");
  e.keyId = r.readRequiredString("key_id");
  e.nonce = r.readRequiredString("nonce");
  e.mac = r.readRequiredString("mac");
  e.cipherText = r.readRequiredString("ciphertext");
  // With both version and nonce missing, the message names version, as it is read first; the order
  // of the reads decides what is reported.
  if (!r.error.empty()) return std::unexpected(r.error);
  return e;
}

std::expected<SecureConfigSignature, std::string> SecureConfigSignature::fromYamlString(const std::string& text) {
  auto block = yamlBlock(text, "signature", "Invalid secure config signature.", "Missing signature block.");
  if (!block) return std::unexpected(block.error());
  Reader r{*block, {}};
  SecureConfigSignature s;
  s.version = r.readRequiredInt("version");
  s.algorithm = r.readRequiredString("algorithm");
  s.keyId = r.readRequiredString("key_id");
  s.value = r.readRequiredString("value");
  if (!r.error.empty()) return std::unexpected(r.error);
  return s;
}

std::expected<void, std::string> SecureConfigCodec::verifyEnvelopeSignature(const std::string& envelopeText,
                                                                            const std::string& signatureText,
                                                                            const SecureConfigKeys& keys) {
  // Checked before any parsing, so a build without a public key gets its own message and not one
  // about the signature text.
  if (keys.publicKey.trimmed().isEmpty()) {
    return std::unexpected(std::string("Secure config public key is not configured yet."));
  }
  auto signature = SecureConfigSignature::fromYamlString(signatureText);
  if (!signature) return std::unexpected(signature.error());
  if (signature->version != 1) {
    return std::unexpected("Unsupported secure config signature version: " + std::to_string(signature->version));
  }
  if (signature->algorithm != "Ed25519") {
    return std::unexpected("Unsupported secure config signature algorithm: " + signature->algorithm);
  }
  if (signature->keyId != kKeyId) {
    return std::unexpected("Unexpected secure config signature key id: " + signature->keyId);
  }
  const auto publicKey = keyBytes(keys.publicKey);
  const auto value = decodeBase64Strict(QString::fromStdString(signature->value));
  if (!publicKey || publicKey->size() != 32) return std::unexpected(std::string("Invalid secure config public key."));
  // The signature covers the envelope's text byte for byte, before any YAML parsing: a changed
  // line ending or an added space makes it fail, even if the fields stay the same.
  if (!value || !ed25519Verify(*publicKey, QByteArray::fromStdString(envelopeText), *value)) {
    return std::unexpected(std::string("Secure config signature verification failed."));
  }
  return {};
}

// Opens an already parsed envelope and does not look at a signature; verifyAndDecrypt is the one
// that joins both steps. The version, algorithm and key id are checked first, so an unsupported
// format is named as such and does not show up as a failed decryption.
std::expected<std::string, std::string> SecureConfigCodec::decryptEnvelope(const SecureConfigEnvelope& envelope,
                                                                           const SecureConfigKeys& keys) {
  if (envelope.version != 1) {
    return std::unexpected("Unsupported secure config version: " + std::to_string(envelope.version));
  }
  if (envelope.algorithm != "AES-256-GCM") {
    return std::unexpected("Unsupported secure config algorithm: " + envelope.algorithm);
  }
  if (envelope.keyId != kKeyId) return std::unexpected("Unexpected secure config key id: " + envelope.keyId);
  const auto cipherText = decodeBase64Strict(QString::fromStdString(envelope.cipherText));
  const auto nonce = decodeBase64Strict(QString::fromStdString(envelope.nonce));
  const auto mac = decodeBase64Strict(QString::fromStdString(envelope.mac));
  if (!cipherText || !nonce || !mac) return std::unexpected(std::string("Invalid Base64 in the secure config."));
  const auto key = keyBytes(keys.encryptionKey);
  // AES-256 takes a key of exactly 32 bytes.
  if (!key || key->size() != 32) return std::unexpected(std::string("Invalid secure config encryption key."));
  auto plain = aesGcmOpen(*key, *nonce, *cipherText, *mac);
  if (!plain) return std::unexpected("Secure config decryption failed: " + plain.error());
  // The bytes are returned unchanged as a string, so they are checked here, before callers take
  // them as text.
  if (!utf8Strict(*plain)) return std::unexpected(std::string("Secure config plain text is not UTF-8."));
  return plain->toStdString();
}

std::expected<std::string, std::string> SecureConfigCodec::verifyAndDecrypt(const std::string& envelopeText,
                                                                            const std::string& signatureText,
                                                                            const SecureConfigKeys& keys) {
  // The order matters: nothing in the envelope is parsed or decrypted until its signature has
  // matched.
  if (auto verified = verifyEnvelopeSignature(envelopeText, signatureText, keys); !verified) {
    return std::unexpected(verified.error());
  }
  auto envelope = SecureConfigEnvelope::fromYamlString(envelopeText);
  if (!envelope) return std::unexpected(envelope.error());
  return decryptEnvelope(*envelope, keys);
}

std::optional<Json> DecryptService::decryptConfigData(const QString& text, const QString& key) {
  const auto data = decodeBase64Strict(text.trimmed());
  const auto keyData = decodeBase64Strict(key.trimmed());
  if (!data || !keyData) return std::nullopt;
  // 16 bytes of nonce and 16 of tag are the least a blob can hold; a shorter one would make the
  // ciphertext length below negative.
  if (data->size() < 32) {
    qDebug().noquote() << "[DecryptService] Encrypted data too short:" << data->size();
    return std::nullopt;
  }
  // The layout is nonce, ciphertext, tag. Of 50 bytes, 0 to 15 are the nonce, the next 18 the
  // ciphertext and the last 16 the tag.
  auto plain = aesGcmOpen(*keyData, data->left(16), data->mid(16, data->size() - 32), data->right(16));
  if (!plain) return std::nullopt;
  // Unlike the strict check in decryptEnvelope, fromUtf8 puts a replacement character in place of
  // invalid bytes and goes on.
  Json json = parseJsonBounded(QString::fromUtf8(*plain).toStdString());
  // Valid JSON of another kind, such as an array or a number, counts as a failure too.
  if (!json.is_object()) return std::nullopt;
  return json;
}

}  // namespace norvane::panel
