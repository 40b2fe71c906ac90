/*
 * Turns a textual SHA-256 pin into a hook that judges the certificates a server presents. The text
 * is cleaned, decoded and checked for length once, when the hook is made; each call of the hook
 * then only hashes and compares. A match on the leaf ends the check, while a match further up the
 * chain leads to a real chain verification with the matched certificate as its anchor.
 */
#include "Harlix/component/ca/fingerprint.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/ca/ossl.h"

namespace harlix::component::ca {
namespace {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::span<const std::uint8_t> der) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each pair of digits becomes one byte: "a1" gives 10 << 4 | 1 = 161. The high digit is checked
// before the length, so "abx" reports an invalid byte and "abc" an odd length.
Result<std::vector<std::uint8_t>> DecodeHex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexValue(s[i]);
    if (hi < 0) return Fail(Errorf("encoding/hex: invalid byte: %q", std::string(1, s[i])));
    if (i + 1 == s.size()) return Fail(Error::New("encoding/hex: odd length hex string"));
    const int lo = HexValue(s[i + 1]);
    if (lo < 0) return Fail(Errorf("encoding/hex: invalid byte: %q", std::string(1, s[i + 1])));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  // Text of nothing but white space becomes empty, which decodes to zero bytes and then fails the
  // pin's length check.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

X509Ptr ParseDER(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Verifies raw[0] up to raw[match], which is taken as the trust anchor.
Error VerifyUpTo(const std::vector<std::vector<std::uint8_t>>& raw, std::size_t match, const TimeFunc& clock) {
  // Owns the parsed certificates for the whole check. It is declared first so that it is destroyed
  // last, after the stack and the context that point into it.
  std::vector<X509Ptr> certs;
  for (std::size_t i = 0; i <= match; ++i) {
    X509Ptr c = ParseDER(raw[i]);
    if (!c) return Errorf("x509: %s", TakeOsslError("malformed certificate"));
    certs.push_back(std::move(c));
  }
  // With match = 2 the store holds certificate 2, certificates 1 and 2 are offered as
  // intermediates, and certificate 0 is the one verified. Whatever the server sent after the match
  // is not used.
  std::unique_ptr<X509_STORE, OsslFree> roots(X509_STORE_new());
  X509_STORE_add_cert(roots.get(), certs[match].get());
  // The stack only borrows its certificates, so its deleter frees the stack and not the elements.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> inter(sk_X509_new_null(),
                                                                   [](STACK_OF(X509) * s) { sk_X509_free(s); });
  for (std::size_t i = 1; i <= match; ++i) sk_X509_push(inter.get(), certs[i].get());
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), roots.get(), certs[0].get(), inter.get());
  // The pinned certificate anchors the chain even when it is not self-signed.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // Without a clock OpenSSL checks validity against the system time.
  if (clock) {
    X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(clock()));
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  const int code = X509_STORE_CTX_get_error(ctx.get());
  // The reason comes from the context, so the queue is only emptied here.
  TakeOsslError("");
  return Errorf("x509: %s", X509_verify_cert_error_string(code));
}

}  // namespace

std::string CalculateFingerprint(std::span<const std::uint8_t> der) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : Sha256(der)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<PeerCertificateHook> NewFingerprintVerifier(std::string_view fingerprint, TimeFunc clock) {
  static constexpr std::array<std::string_view, 10> kBrowsers = {"chrome", "firefox", "safari", "ios",    "android",
                                                                 "edge",   "360",     "qq",     "random", "randomized"};
  // Catches a mixed-up option early, with a helpful message. The match is exact: "Chrome" gets
  // past it and fails in DecodeHex at 'h', since 'C' is a valid digit.
  if (std::find(kBrowsers.begin(), kBrowsers.end(), fingerprint) != kBrowsers.end()) {
    return Fail(
        Error::New("`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
                   "fingerprint, use `client-fingerprint`",
                   ErrorKind::kInvalid));
  }
  std::string stripped(fingerprint);
  std::erase(stripped, ':');
  auto pin = DecodeHex(TrimSpace(stripped));
  if (!pin) return Fail(Errorf("fingerprint string decode error: %w", pin.error()));
  // A SHA-1 pin, for example, has 40 digits and gives 20 bytes, so it stops here.
  if (pin->size() != 32) {
    return Fail(Error::New("fingerprint string length error,need sha256 fingerprint", ErrorKind::kInvalid));
  }
  Digest want;
  std::copy(pin->begin(), pin->end(), want.begin());
  return PeerCertificateHook(
      [want, clock = std::move(clock)](const std::vector<std::vector<std::uint8_t>>& raw) -> Error {
        // The first match decides. If the chain up to that certificate does not verify, its error
        // is returned and later certificates are not tried.
        for (std::size_t i = 0; i < raw.size(); ++i) {
          if (Sha256(raw[i]) != want) continue;
          if (i == 0) return {};
          return VerifyUpTo(raw, i, clock);
        }
        return Error::New("certificate fingerprints do not match");
      });
}

}  // namespace harlix::component::ca
