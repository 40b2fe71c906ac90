// The primitives the panel's codecs need, over OpenSSL's libcrypto: AES in
// GCM mode, Ed25519 verification, HKDF-SHA-256, SHA-256 and strict Base64.
#pragma once

#include <QByteArray>
#include <QString>
#include <expected>
#include <optional>
#include <string>

namespace norvane::panel {

// Opens AES-GCM (a 16-, 24- or 32-byte key; a nonce of any length above 0;
// a 16-byte tag) over `cipherText` with `aad`; the error says why it failed.
std::expected<QByteArray, std::string> aesGcmOpen(const QByteArray& key, const QByteArray& nonce,
                                                  const QByteArray& cipherText, const QByteArray& tag,
                                                  const QByteArray& aad = {});
// True when `signature` (64 bytes) is Ed25519's over `message` with the
// 32-byte `publicKey`.
bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);
// HKDF (RFC 5869) over HMAC-SHA-256.
QByteArray hkdfSha256(const QByteArray& key, const QByteArray& salt, const QByteArray& info, int length);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(const QByteArray& bytes);
// Standard Base64 (padding optional); none for any other character.
std::optional<QByteArray> decodeBase64Strict(const QString& text);
// URL-safe or standard Base64, trimmed, padded to a multiple of four.
std::optional<QByteArray> decodeBase64Url(const QString& text);
// Bytes as UTF-8; none when they are not.
std::optional<QString> utf8Strict(const QByteArray& bytes);

}  // namespace norvane::panel
