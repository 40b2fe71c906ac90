/*
 * Checks deciphering, recognition, marker selection and key parsing against a stored envelope and
 * its known plain text. The helpers take the envelope, URL and keys from the shared vectors;
 * `with` makes an altered copy and `open` deciphers it at a chosen time. Time is passed in as an
 * offset from the envelope's expiry, so the results do not depend on the real clock. The refusal
 * cases compare whole error messages, which also fixes the order in which the checks run.
 */
#include "app/panel/subscribe_decryptor.h"

#include <gtest/gtest.h>

#include "app/panel/panel_test_vectors.h"

namespace norvane::panel {
namespace {

using testing::qs;
using testing::vectors;
using Clock = SubscribeContentDecryptor::Clock;

const Json& sub() { return vectors()["subscribe"]; }
const Json& envelope() { return sub()["envelope"]; }
QString url() { return qs(sub()["url"]); }

// Registers the same master key under two ids. An envelope moved to "2026-05" then still finds the
// right key and derives the same cipher key, so its refusal can come only from the additional
// data.
SubscribeKeys testKeys() {
  SubscribeKeys keys;
  keys.masterKeys = SubscribeKeys::parseMasterKeys(sub()["masterKeyId"].get<std::string>() + "=" +
                                                   sub()["masterKey"].get<std::string>() +
                                                   ";2026-05=" + sub()["masterKey"].get<std::string>());
  keys.kdfLabel = sub()["label"];
  return keys;
}

// Seconds after the envelope's expiry.
Clock::time_point afterExpiry(std::int64_t seconds) {
  // A negative count lies before the expiry: -60 is one minute before it, the moment used where
  // time is not what is tested.
  return Clock::time_point(std::chrono::seconds(envelope()["exp"].get<std::int64_t>() + seconds));
}

// The default arguments are evaluated on each call, so a test names only what it changes.
std::expected<QByteArray, std::string> open(const Json& env, const QString& at = url(),
                                            Clock::time_point now = afterExpiry(-60)) {
  return SubscribeContentDecryptor::decryptZph2Payload(env, at, testKeys(), now);
}

Json with(const char* key, Json value) {
  Json env = envelope();
  // A discarded value stands for "remove this member", which differs from setting it to null or to
  // an empty text.
  if (value.is_discarded()) {
    env.erase(key);
  } else {
    env[key] = std::move(value);
  }
  return env;
}

TEST(SubscribeContentDecryptor, OpensTheEnvelopeMadeByAnIndependentEncoder) {
  const auto plain = open(envelope());
  // ASSERT ends the test here on failure; the next line dereferences the result, which needs a
  // value.
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->toStdString(), sub()["plain"].get<std::string>());
  // The version as a text, and a fractional time cut to its integer part.
  EXPECT_TRUE(open(with("v", "2")));
  // The additional data holds the whole seconds, so the envelope opens only if the added 0.7 is
  // dropped rather than rounded up.
  EXPECT_TRUE(open(with("iat", envelope()["iat"].get<double>() + 0.7)));
}

// The rows at 299 and 301 seconds lie on either side of the 300-second grace. Changes to the kid,
// flag, issue time or cipher text pass the field checks and fail only at the authentication tag.
TEST(SubscribeContentDecryptor, RefusesTamperedExpiredOrForeignEnvelopes) {
  const Json discarded(Json::value_t::discarded);
  const struct {
    const char* what;
    Json env;
    QString url;
    // Seconds relative to the envelope's expiry, as the function of the same name takes them.
    std::int64_t afterExpiry;
    // Empty when the envelope must open; otherwise the exact message expected.
    std::string error;
  } cases[] = {
      {"299 s past its expiry is still accepted", envelope(), url(), 299, ""},
      {"301 s past its expiry", envelope(), url(), 301, "Encrypted subscribe payload expired"},
      {"issued after its expiry, checked first", with("iat", envelope()["exp"].get<std::int64_t>() + 1), url(), 301,
       "Invalid subscribe timestamp"},
      {"another token in the URL", envelope(),
       QStringLiteral("https://panel.example.com/api/v1/client/subscribe?token=other&flag=harlix"), -60,
       "Subscribe token hash mismatch"},
      {"no token in the URL", envelope(), QStringLiteral("https://panel.example.com/s"), -60,
       "Subscribe token hash mismatch"},
      {"an unknown key id", with("kid", "2025-01"), url(), -60, "Unknown subscribe key id: 2025-01"},
      {"another known key id: bound by the additional data", with("kid", "2026-05"), url(), -60,
       "Subscribe decrypt failed: the authentication tag does not match"},
      {"a changed flag", with("flag", "clash"), url(), -60,
       "Subscribe decrypt failed: the authentication tag does not match"},
      {"a changed issue time", with("iat", envelope()["iat"].get<std::int64_t>() - 1), url(), -60,
       "Subscribe decrypt failed: the authentication tag does not match"},
      {"a changed cipher text", with("ct", "A" + envelope()["ct"].get<std::string>().substr(1)), url(), -60,
       "Subscribe decrypt failed: the authentication tag does not match"},
      {"version 3", with("v", 3), url(), -60, "Unsupported subscribe version: 3"},
      {"another algorithm", with("alg", "AES-128-GCM"), url(), -60, "Unsupported subscribe algorithm: AES-128-GCM"},
      {"another KDF", with("kdf", "PBKDF2"), url(), -60, "Unsupported subscribe KDF: PBKDF2"},
      {"no kid", with("kid", discarded), url(), -60, "Missing encrypted subscribe field: kid"},
      {"an empty flag", with("flag", ""), url(), -60, "Missing encrypted subscribe field: flag"},
      {"an expiry that is no number", with("exp", "soon"), url(), -60, "Missing encrypted subscribe field: exp"},
      {"no tag", with("tag", discarded), url(), -60, "Missing encrypted subscribe field: tag"},
      {"a nonce that is no Base64", with("nonce", "**"), url(), -60,
       "Invalid Base64 in the encrypted subscribe field: nonce"},
  };
  for (const auto& c : cases) {
    const auto plain = open(c.env, c.url, afterExpiry(c.afterExpiry));
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(plain) << c.what << ": " << plain.error();
    } else {
      ASSERT_FALSE(plain) << c.what;
      EXPECT_EQ(plain.error(), c.error) << c.what;
    }
  }
}

TEST(SubscribeContentDecryptor, RecognisesEncipheredBodiesAndPassesPlainOnesThrough) {
  const QByteArray envelopeText = QByteArray::fromStdString(envelope().dump());
  const QByteArray plain = QByteArray::fromStdString(sub()["plain"].get<std::string>());
  // Fixes the URL, keys and time, leaving the three inputs that decide whether a body counts as
  // enciphered.
  const auto decrypt = [&](std::optional<QString> type, SubscribeBody body, std::optional<QString> marker) {
    return SubscribeContentDecryptor::maybeDecryptResponseData(type, body, marker, url(), testKeys(), afterExpiry(-60));
  };
  // The header word in capitals with blanks, even with a plain JSON type.
  EXPECT_EQ(decrypt(QStringLiteral("application/json"), envelopeText, QStringLiteral("  ZPH2 ")), plain);
  // The leading blank, the capitals and the charset parameter must not hide the type: it is
  // trimmed, lower-cased and compared by its beginning.
  EXPECT_EQ(decrypt(QStringLiteral(" Application/VND.quenlor.subscribe+json; charset=utf-8"),
                    QString::fromUtf8(envelopeText), std::nullopt),
            plain);
  EXPECT_EQ(decrypt(std::nullopt, envelope(), std::nullopt), plain) << "an envelope already decoded";
  // A plain engine configuration comes back unchanged, in each body kind.
  const QByteArray config = "proxies: []\nrules:\n  - MATCH,DIRECT\n";
  EXPECT_EQ(decrypt(QStringLiteral("text/plain"), config, std::nullopt), config);
  // A marker with another word does not make the body enciphered.
  EXPECT_EQ(decrypt(std::nullopt, QString::fromUtf8(config), QStringLiteral("none")), config);
  // 104 and 105 are the ASCII codes of "h" and "i".
  EXPECT_EQ(decrypt(std::nullopt, Json::array({104, 105}), std::nullopt), "hi");
  EXPECT_EQ(decrypt(std::nullopt, std::monostate(), std::nullopt), QByteArray());
  // With v 1 and no other members the object is not recognised as an envelope, so it takes the
  // plain path, where an object has no byte form.
  EXPECT_EQ(decrypt(std::nullopt, Json::object({{"v", 1}}), std::nullopt).error(),
            "Unsupported subscribe data type: Map");
  // Marked as enciphered but not an envelope: refused, never passed on as plain.
  EXPECT_TRUE(
      decrypt(std::nullopt, config, QStringLiteral("zph2")).error().starts_with("The panel's answer is not JSON"));
  // Valid JSON is not enough: the list parses, but the envelope must be an object.
  EXPECT_EQ(decrypt(std::nullopt, QByteArray("[1,2]"), QStringLiteral("zph2")).error(),
            "Invalid encrypted subscribe payload");
  // The byte 0xFF occurs nowhere in valid UTF-8, so the body is refused before it is parsed as
  // JSON.
  EXPECT_EQ(decrypt(std::nullopt, QByteArray("{\"v\":2,\"x\":\"\xff\"}"), QStringLiteral("zph2")).error(),
            "Invalid UTF-8 in the encrypted subscribe payload");
}

TEST(SubscribeContentDecryptor, MarkerOfTheHeaderValues) {
  // The word is found as the second item of the last value, although "gzip" came earlier.
  EXPECT_EQ(SubscribeContentDecryptor::encryptionMarker({" ", "gzip", "x, ZPH2"}), "zph2");
  EXPECT_EQ(SubscribeContentDecryptor::encryptionMarker({" ", " other "}), "other");
  EXPECT_EQ(SubscribeContentDecryptor::encryptionMarker({}), std::nullopt);
}

TEST(SubscribeKeys, MasterKeysFromTheDeploymentSetting) {
  // One pair survives, with the blanks around its id removed. The others fall out in turn: a key
  // of 5 bytes instead of 32, an empty id, and a piece without "=".
  const auto keys = SubscribeKeys::parseMasterKeys(" 2026-04 = " + sub()["masterKey"].get<std::string>() +
                                                   ";short=c2hvcnQ=;=AAAA;junk");
  // Stops the test before begin() is dereferenced, which an empty map would not allow.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->first, "2026-04");
  EXPECT_EQ(keys.begin()->second.size(), 32);
}

}  // namespace
}  // namespace norvane::panel
