/*
 * Turns a downloaded subscription body into plain bytes, opening the encrypted envelope when there
 * is one. maybeDecryptResponseData asks isEncryptedResponse first: an ordinary body leaves through
 * dataToBytes, an enciphered one is parsed by payloadFromData and goes on to decryptZph2Payload.
 * That method checks version, times, key id and token before it decodes the cipher text or derives
 * a key. Failures travel back as error values that carry the message. The one shared state is the
 * deployment key set, built once and then only read.
 */
#include "app/panel/subscribe_decryptor.h"

#include <QStringList>

#include "app/panel/panel_crypto.h"
#include "app/panel/panel_json.h"
#include "app/panel/url_query.h"

namespace norvane::panel {
namespace {

// Seconds past exp during which an envelope still opens: with exp 1000 it is accepted at 1300 and
// refused at 1301.
constexpr std::int64_t kExpiryGraceSeconds = 300;

std::string lowerTrimmed(const QString& text) { return text.trimmed().toLower().toStdString(); }

bool looksLikeZph2Payload(const Json& body) {
  if (!body.is_object()) return false;
  // Indexing a const JSON object by a key it lacks is undefined, hence the contains test; a
  // missing member becomes null, which equals none of the expected values.
  const auto member = [&](const char* key) { return body.contains(key) ? body[key] : Json(); };
  return member("v") == 2 && member("alg") == "AES-256-GCM" && member("kdf") == "HKDF-SHA256" && body.contains("ct") &&
         body.contains("tag");
}

// One sign is enough, and a marker other than "zph2" does not rule out the other two. Only a body
// that is already JSON is judged by its members; bytes and text are not parsed here, so they need
// the marker or the content type.
bool isEncryptedResponse(const std::optional<QString>& contentType, const SubscribeBody& body,
                         const std::optional<QString>& marker) {
  if (marker && lowerTrimmed(*marker) == "zph2") return true;
  if (contentType && lowerTrimmed(*contentType).starts_with("application/vnd.quenlor.subscribe+json")) return true;
  const Json* json = std::get_if<Json>(&body);
  return json && looksLikeZph2Payload(*json);
}

// A JSON list of byte values as bytes; none when an element is not one.
std::optional<QByteArray> byteList(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  QByteArray out;
  for (const Json& item : list) {
    auto value = jsonInteger(item);
    if (!value || *value < 0 || *value > 255) return std::nullopt;
    // The range check makes this cast lossless: 200 is negative in a signed char, but the stored
    // byte is the same.
    out.append(char(*value));
  }
  return out;
}

std::string kindName(const SubscribeBody& body) {
  if (const Json* json = std::get_if<Json>(&body)) return json->is_object() ? "Map" : json->type_name();
  return std::holds_alternative<QString>(body) ? "String" : "Bytes";
}

std::expected<QByteArray, std::string> dataToBytes(const SubscribeBody& body) {
  if (std::holds_alternative<std::monostate>(body)) return QByteArray();
  if (const QByteArray* bytes = std::get_if<QByteArray>(&body)) return *bytes;
  if (const QString* text = std::get_if<QString>(&body)) return text->toUtf8();
  // The three branches above have returned for the other alternatives, so std::get cannot throw
  // here; a new alternative in SubscribeBody needs its own branch before this line.
  if (auto bytes = byteList(std::get<Json>(body))) return *bytes;
  return std::unexpected("Unsupported subscribe data type: " + kindName(body));
}

// An object is taken as it is. The other kinds are reduced to text and parsed, and a JSON list
// counts as the bytes of that text, not as the envelope itself.
std::expected<Json, std::string> payloadFromData(const SubscribeBody& body) {
  std::string text;
  if (const Json* json = std::get_if<Json>(&body)) {
    if (json->is_object()) return *json;
    auto bytes = byteList(*json);
    if (!bytes) return std::unexpected("Unsupported encrypted subscribe data type: " + kindName(body));
    auto decoded = utf8Strict(*bytes);
    if (!decoded) return std::unexpected(std::string("Invalid UTF-8 in the encrypted subscribe payload"));
    text = decoded->toStdString();
  } else if (const QByteArray* bytes = std::get_if<QByteArray>(&body)) {
    auto decoded = utf8Strict(*bytes);
    if (!decoded) return std::unexpected(std::string("Invalid UTF-8 in the encrypted subscribe payload"));
    text = decoded->toStdString();
  } else if (const QString* string = std::get_if<QString>(&body)) {
    text = string->toStdString();
  }
  const auto decoded = decodePanelBody(text);
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->is_object()) return std::unexpected(std::string("Invalid encrypted subscribe payload"));
  return *decoded;
}

// The envelope's members, read in the order the format lists them; the
// first one missing or of the wrong kind is the error.
struct EnvelopeReader {
  const Json& envelope;
  // Keeps the first key that failed and is not overwritten by later ones. The readers return "" or
  // 0 on failure, so their results mean nothing until this is known to be empty.
  std::string missing;

  std::string text(const char* key) {
    auto it = envelope.find(key);
    if (it != envelope.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return *it;
    if (missing.empty()) missing = key;
    return {};
  }
  // Takes a number or its text, so 2 and "2" both give 2. A real 0 and a failed read return the
  // same value; only `missing` tells them apart.
  std::int64_t integer(const char* key) {
    auto it = envelope.find(key);
    std::optional<std::int64_t> value;
    if (it != envelope.end() && it->is_number()) value = wholeNumber(*it);
    if (it != envelope.end() && it->is_string()) value = parseIntegerText(it->get_ref<const std::string&>());
    if (!value && missing.empty()) missing = key;
    return value.value_or(0);
  }
};

std::unexpected<std::string> failure(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace

std::map<std::string, QByteArray> SubscribeKeys::parseMasterKeys(const std::string& text) {
  std::map<std::string, QByteArray> keys;
  for (const QString& pair : QString::fromStdString(text).split(';', Qt::SkipEmptyParts)) {
    // Splitting at the first "=" leaves Base64 padding in the value: "a=AA==" gives the id "a" and
    // the text "AA==".
    const qsizetype eq = pair.indexOf('=');
    if (eq <= 0) continue;
    auto key = decodeBase64Strict(pair.mid(eq + 1).trimmed());
    // When an id occurs twice, the last usable key wins.
    if (key && key->size() == 32) keys[pair.left(eq).trimmed().toStdString()] = *key;
  }
  return keys;
}

const SubscribeKeys& SubscribeKeys::deployment() {
  // Built on the first call and kept until the program ends, so the default arguments can bind a
  // reference to it.
  static const SubscribeKeys keys{parseMasterKeys(NORVANE_SUBSCRIBE_KEYS), NORVANE_SUBSCRIBE_KDF_LABEL};
  return keys;
}

// Scans all values before settling for another word: "gzip" followed by "x, ZPH2" gives "zph2",
// not "gzip".
std::optional<QString> SubscribeContentDecryptor::encryptionMarker(const QList<QByteArray>& headerValues) {
  std::optional<QString> first;
  for (const QByteArray& raw : headerValues) {
    for (const QString& value : QString::fromLatin1(raw).split(',')) {
      if (value.trimmed().compare(QStringLiteral("zph2"), Qt::CaseInsensitive) == 0) return QStringLiteral("zph2");
      if (!first && !value.trimmed().isEmpty()) first = value.trimmed();
    }
  }
  return first;
}

std::expected<QByteArray, std::string> SubscribeContentDecryptor::maybeDecryptResponseData(
    const std::optional<QString>& contentType, const SubscribeBody& body, const std::optional<QString>& marker,
    const QString& url, const SubscribeKeys& keys, Clock::time_point now) {
  if (!isEncryptedResponse(contentType, body, marker)) return dataToBytes(body);
  auto envelope = payloadFromData(body);
  if (!envelope) return std::unexpected(envelope.error());
  return decryptZph2Payload(*envelope, url, keys, now);
}

SubscribeDecryptor SubscribeContentDecryptor::forDownloads(SubscribeKeys keys) {
  // The function owns the keys by moving them into the capture, so it does not depend on the
  // caller's object staying alive.
  return [keys = std::move(keys)](const std::optional<QByteArray>& contentType, const QByteArray& body,
                                  const std::optional<QByteArray>& marker,
                                  const QUrl& url) -> std::expected<QByteArray, QString> {
    const auto text = [](const std::optional<QByteArray>& value) {
      return value ? std::optional<QString>(QString::fromLatin1(*value)) : std::nullopt;
    };
    // Leaving out `now` reads the clock at each download, not when the function is made. The body
    // goes in as bytes, so only the marker or the content type can call for deciphering here.
    auto plain =
        maybeDecryptResponseData(text(contentType), body, text(marker), url.toString(QUrl::FullyEncoded), keys);
    if (!plain) return std::unexpected(QString::fromStdString(plain.error()));
    return *plain;
  };
}

std::expected<QByteArray, std::string> SubscribeContentDecryptor::decryptZph2Payload(const Json& envelope,
                                                                                     const QString& url,
                                                                                     const SubscribeKeys& keys,
                                                                                     Clock::time_point now) {
  if (!envelope.is_object()) return failure("Invalid encrypted subscribe payload");
  EnvelopeReader r{envelope, {}};
  const std::int64_t version = r.integer("v");
  const std::string alg = r.text("alg");
  const std::string kdf = r.text("kdf");
  const std::string kid = r.text("kid");
  // The trimmed, lower-case form enters both the key derivation and the additional data, so "
  // Clash " and "clash" are the same flag.
  const std::string flag = lowerTrimmed(QString::fromStdString(r.text("flag")));
  const std::int64_t iat = r.integer("iat");
  const std::int64_t exp = r.integer("exp");
  const std::string tokenHash = r.text("token_hash");
  if (!r.missing.empty()) return failure("Missing encrypted subscribe field: " + r.missing);
  if (version != 2) return failure("Unsupported subscribe version: " + std::to_string(version));
  if (alg != "AES-256-GCM") return failure("Unsupported subscribe algorithm: " + alg);
  if (kdf != "HKDF-SHA256") return failure("Unsupported subscribe KDF: " + kdf);
  // Comes before the expiry check, so an envelope with reversed times gets this error even when it
  // is also out of date.
  if (exp < iat) return failure("Invalid subscribe timestamp");
  const std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (nowSeconds > exp && nowSeconds - exp > kExpiryGraceSeconds) return failure("Encrypted subscribe payload expired");
  auto master = keys.masterKeys.find(kid);
  if (master == keys.masterKeys.end()) return failure("Unknown subscribe key id: " + kid);
  // Ties the envelope to the link it was fetched from. The hash computed here, not the envelope's
  // copy, also goes into the key and the additional data below.
  const std::string urlTokenHash = sha256Hex(UrlQuery::ofUrl(url).value(QStringLiteral("token")).toUtf8());
  if (urlTokenHash != tokenHash) return failure("Subscribe token hash mismatch");

  // The same reader goes on: its `missing` is still empty here, so it names the first absent
  // member of these four.
  const std::string salt = r.text("salt");
  const std::string nonce = r.text("nonce");
  const std::string ct = r.text("ct");
  const std::string tag = r.text("tag");
  if (!r.missing.empty()) return failure("Missing encrypted subscribe field: " + r.missing);
  std::optional<QByteArray> decoded[4];
  const std::string* texts[4] = {&salt, &nonce, &ct, &tag};
  const char* names[4] = {"salt", "nonce", "ct", "tag"};
  for (int i = 0; i < 4; ++i) {
    decoded[i] = decodeBase64Url(QString::fromStdString(*texts[i]));
    if (!decoded[i]) return failure(std::string("Invalid Base64 in the encrypted subscribe field: ") + names[i]);
  }
  // With the label "L|", the flag "clash" and the hash H this is "L|clash|H"; another flag or
  // token therefore yields another key.
  const QByteArray info = QByteArray::fromStdString(keys.kdfLabel + flag + "|" + urlTokenHash);
  const QByteArray key = hkdfSha256(master->second, *decoded[0], info, 32);
  // Must match the encoder's text byte for byte, for instance "2|AES-256-GCM|k1|clash|100|200|H";
  // a changed order or separator would make every envelope fail its tag. It is rebuilt from the
  // parsed values, so a version sent as "2" gives the same text. The key id is bound here alone,
  // as the derivation does not use it.
  const std::string aad = std::to_string(version) + "|" + alg + "|" + kid + "|" + flag + "|" + std::to_string(iat) +
                          "|" + std::to_string(exp) + "|" + urlTokenHash;
  auto plain = aesGcmOpen(key, *decoded[1], *decoded[2], *decoded[3], QByteArray::fromStdString(aad));
  if (!plain) return failure("Subscribe decrypt failed: " + plain.error());
  return *plain;
}

}  // namespace norvane::panel
