/*
 * Runs both configuration codecs on prepared test vectors and compares plain texts, parsed fields
 * and exact error messages. The signed asset is tested first through verifyAndDecrypt, which goes
 * from signature to envelope, and then through decryptEnvelope alone, so that the envelope's own
 * metadata checks can be reached without a matching signature. The download codec gives no reason
 * for a refusal, so its length limit is observed through the debug message it logs. The helpers at
 * the top pull keys and texts out of one JSON object, and a renamed member there affects several
 * tests.
 */
#include "app/panel/secure_config.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include "app/panel/panel_test_vectors.h"

namespace norvane::panel {
namespace {

using testing::qs;
using testing::vectors;

// The reference is passed on from vectors(), so the helpers below index the shared object without
// copying it.
const Json& secure() { return vectors()["secureConfig"]; }
// The braces fill SecureConfigKeys by position, public key first and encryption key second. Both
// are QString, so swapping the two members in the struct would still compile and would break these
// tests.
SecureConfigKeys testKeys() { return {qs(secure()["publicKey"]), qs(secure()["envelopeKey"])}; }
// The get call throws when the member is not a text, so a wrong name ends the test with an
// exception rather than with an empty input.
std::string text(const char* name) { return secure()[name].get<std::string>(); }

TEST(SecureConfigCodec, OpensTheSignedEnvelopeMadeByAnIndependentEncoder) {
  const auto plain = SecureConfigCodec::verifyAndDecrypt(text("envelope"), text("signature"), testKeys());
  // ASSERT stops the test here, because the next line dereferences the result and that needs a
  // value.
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, text("plain"));
}

TEST(SecureConfigCodec, RefusesWhatWasNotSignedOrCannotBeOpened) {
  const SecureConfigKeys keys = testKeys();
  // Each row changes one thing from the working set, so its message shows which check answered.
  // The replaced algorithm name has the same 11 characters, which leaves the envelope well formed
  // and makes the signature the reason for refusal. The flipped cipher text carries its own
  // matching signature, so it gets past that step and fails at the tag. The rows with key_id k
  // expect the algorithm or version message, which fixes that those two are checked before the key
  // id.
  const struct {
    const char* what;
    std::string envelope;
    std::string signature;
    SecureConfigKeys keys;
    std::string error;
  } cases[] = {
      {"a trailing newline added after signing", text("envelope") + "\n", text("signature"), keys,
       "Secure config signature verification failed."},
      {"the envelope changed after signing",
       std::string(text("envelope")).replace(text("envelope").find("AES-256-GCM"), 11, "AES-128-GCM"),
       text("signature"), keys, "Secure config signature verification failed."},
      {"another signer's public key", text("envelope"), text("signature"),
       SecureConfigKeys{qs(secure()["otherPublicKey"]), keys.encryptionKey},
       "Secure config signature verification failed."},
      {"a cipher text changed and signed again", text("flippedEnvelope"), text("flippedSignature"), keys,
       "Secure config decryption failed: the authentication tag does not match"},
      {"the wrong envelope key", text("envelope"), text("signature"),
       SecureConfigKeys{keys.publicKey, qs(secure()["otherEnvelopeKey"])},
       "Secure config decryption failed: the authentication tag does not match"},
      {"the version written as a text, signed", text("quotedVersionEnvelope"), text("quotedVersionSignature"), keys,
       "Missing secure config field: version"},
      {"another signature key id, before any check", text("envelope"), text("otherKeyIdSignature"), keys,
       "Unexpected secure config signature key id: secure-config-v2"},
      {"no public key configured", text("envelope"), text("signature"), SecureConfigKeys{"  ", keys.encryptionKey},
       "Secure config public key is not configured yet."},
      {"a signature that is no YAML map", text("envelope"), "- a\n- b\n", keys, "Invalid secure config signature."},
      {"a signature without its block", text("envelope"), "other: 1\n", keys, "Missing signature block."},
      {"a signature without a value", text("envelope"),
       "signature:\n  version: 1\n  algorithm: Ed25519\n  key_id: secure-config-v1\n", keys,
       "Missing secure config field: value"},
      {"another signature algorithm", text("envelope"),
       "signature:\n  version: 1\n  algorithm: RSA\n  key_id: k\n  value: AA==\n", keys,
       "Unsupported secure config signature algorithm: RSA"},
      {"signature version 2", text("envelope"),
       "signature:\n  version: 2\n  algorithm: Ed25519\n  key_id: k\n  value: AA==\n", keys,
       "Unsupported secure config signature version: 2"},
  };
  for (const auto& c : cases) {
    const auto plain = SecureConfigCodec::verifyAndDecrypt(c.envelope, c.signature, c.keys);
    ASSERT_FALSE(plain) << c.what;
    // The whole message is compared, so rewording an error in the codec needs the same change in
    // the table.
    EXPECT_EQ(plain.error(), c.error) << c.what;
  }
}

TEST(SecureConfigEnvelope, FieldsAndMetadataChecks) {
  const auto envelope = SecureConfigEnvelope::fromYamlString(text("envelope"));
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->version, 1);
  EXPECT_EQ(envelope->keyId, "secure-config-v1");
  // An unclosed list cannot be parsed, while the next input parses but lacks the block; the two
  // failures have separate messages.
  EXPECT_EQ(SecureConfigEnvelope::fromYamlString("[1").error(), "Invalid secure config envelope.");
  EXPECT_EQ(SecureConfigEnvelope::fromYamlString("a: 1").error(), "Missing secure_config block.");
  EXPECT_EQ(SecureConfigEnvelope::fromYamlString("secure_config:\n  version: 1\n  algorithm: 5\n").error(),
            "Missing secure config field: algorithm");
  // A version of 1.0 is a floating-point number, not an integer, and is reported like an absent
  // field instead of being rounded to 1.
  EXPECT_EQ(SecureConfigEnvelope::fromYamlString("secure_config:\n  version: 1.0\n").error(),
            "Missing secure config field: version");
  // Works on a fresh copy for each call, so one change does not leak into the next, and returns
  // the error directly. It therefore suits changes that make decryptEnvelope fail.
  const auto changed = [&](auto change) {
    SecureConfigEnvelope e = *envelope;
    change(e);
    return SecureConfigCodec::decryptEnvelope(e, testKeys()).error();
  };
  EXPECT_EQ(changed([](auto& e) { e.version = 2; }), "Unsupported secure config version: 2");
  EXPECT_EQ(changed([](auto& e) { e.algorithm = "AES-128-GCM"; }), "Unsupported secure config algorithm: AES-128-GCM");
  EXPECT_EQ(changed([](auto& e) { e.keyId = "k2"; }), "Unexpected secure config key id: k2");
  EXPECT_EQ(changed([](auto& e) { e.nonce = "@@"; }), "Invalid Base64 in the secure config.");
}

// Collects the debug text at namespace scope, because qInstallMessageHandler takes a plain
// function pointer and a lambda with captures would not convert to one.
QString capturedDebug;
void captureDebug(QtMsgType, const QMessageLogContext&, const QString& message) { capturedDebug += message; }

TEST(DecryptService, DownloadedConfigurationsUnderKeysOfEverySize) {
  for (const Json& download : vectors()["downloads"]) {
    const auto json = DecryptService::decryptConfigData(qs(download["text"]), qs(download["key"]));
    ASSERT_TRUE(json) << download["key"];
    EXPECT_EQ(*json, download["json"]);
  }
  const Json& extra = vectors()["downloadExtra"];
  const QString key = qs(extra["key"]);
  EXPECT_FALSE(DecryptService::decryptConfigData(qs(extra["listText"]), key)) << "a JSON list";
  // The text is a good one from the downloads list, so the key is the one thing wrong with it.
  EXPECT_FALSE(DecryptService::decryptConfigData(qs(vectors()["downloads"][2]["text"]), key)) << "wrong key";
  EXPECT_FALSE(DecryptService::decryptConfigData("not base64!", key));
  EXPECT_FALSE(DecryptService::decryptConfigData(qs(extra["listText"]), "c2hvcnQ=")) << "a 5-byte key";

  // Exactly 32 bytes pass the length test (an empty cipher text whose plain
  // text is no JSON); 31 are too short and say so.
  QtMessageHandler previous = qInstallMessageHandler(captureDebug);
  // Cleared after the handler is installed, so the emptiness check below covers just the 32-byte
  // input.
  capturedDebug.clear();
  EXPECT_FALSE(DecryptService::decryptConfigData(qs(extra["emptyText"]), key));
  EXPECT_TRUE(capturedDebug.isEmpty()) << capturedDebug.toStdString();
  EXPECT_FALSE(DecryptService::decryptConfigData(qs(extra["shortText"]), key));
  // The earlier handler goes back before the last comparison, so later tests log as usual. The
  // checks above are EXPECT and not ASSERT, which lets the test reach this line even when one of
  // them fails.
  qInstallMessageHandler(previous);
  EXPECT_EQ(capturedDebug, "[DecryptService] Encrypted data too short: 31");
}

}  // namespace
}  // namespace norvane::panel
