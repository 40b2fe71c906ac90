// Subscription bodies the panel enciphers for this client ("zph2"): a JSON
// envelope whose body is AES-256-GCM under a key derived by HKDF-SHA-256 from
// a master key, bound to the subscription token and the envelope's members.
// A body that is not enciphered passes through as its bytes; one that is and
// cannot be opened is an error, never treated as plain.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "app/http/request.h"
#include "app/models/json_read.h"

namespace norvane::panel {

// The master keys by key id and the key-derivation label (21 ASCII
// characters ending in "|"), both the panel's: deployment settings (CMake
// cache variables NORVANE_SUBSCRIBE_KEYS, "id=Base64;id=Base64", and
// NORVANE_SUBSCRIBE_KDF_LABEL), not values written into the code.
struct SubscribeKeys {
  std::map<std::string, QByteArray> masterKeys;
  std::string kdfLabel;

  // "id=Base64" pairs separated by ";"; pairs whose key is not 32 bytes of
  // Base64 are left out.
  static std::map<std::string, QByteArray> parseMasterKeys(const std::string& text);
  static const SubscribeKeys& deployment();
};

// A downloaded body: none, bytes, text, or JSON already decoded (an object,
// or a list of byte values).
using SubscribeBody = std::variant<std::monostate, QByteArray, QString, Json>;

class SubscribeContentDecryptor {
 public:
  using Clock = std::chrono::system_clock;

  // The plain body: deciphered when the marker, the content type or the body
  // itself says it is enciphered, else the body's bytes. The error is the
  // failure's message.
  static std::expected<QByteArray, std::string> maybeDecryptResponseData(
      const std::optional<QString>& contentType, const SubscribeBody& body, const std::optional<QString>& marker,
      const QString& url, const SubscribeKeys& keys = SubscribeKeys::deployment(),
      Clock::time_point now = Clock::now());
  static std::expected<QByteArray, std::string> decryptZph2Payload(
      const Json& envelope, const QString& url, const SubscribeKeys& keys = SubscribeKeys::deployment(),
      Clock::time_point now = Clock::now());
  // The marker of a response's "X-Subscribe-Encrypted" values: "zph2" when
  // one of them is that word, else the first non-blank value.
  static std::optional<QString> encryptionMarker(const QList<QByteArray>& headerValues);
  // The download layer's decipher step over `keys`: every subscription or
  // URL-import body passes through it before it is stored or checked.
  static SubscribeDecryptor forDownloads(SubscribeKeys keys);
};

}  // namespace norvane::panel
