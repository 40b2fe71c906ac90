#include "Harlix/adapter/outbound/ssh_rsa.h"

#include <libssh2.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Harlix/common/convert/base64.h"

namespace harlix::adapter::outbound {
namespace {

namespace conv = common::convert;

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// Reads the strings of an SSH wire buffer in order.
class WireReader {
 public:
  explicit WireReader(std::string_view b) : b_(b) {}
  std::optional<std::string_view> String() {
    if (b_.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(b_.data());
    const std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
    if (n > b_.size() - 4) return std::nullopt;
    std::string_view s = b_.substr(4, n);
    b_.remove_prefix(4 + n);
    return s;
  }
  std::optional<std::uint32_t> U32() {
    if (b_.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(b_.data());
    b_.remove_prefix(4);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  }
  BnPtr Mpint() {
    auto s = String();
    if (!s || s->empty() || (static_cast<unsigned char>((*s)[0]) & 0x80) != 0) return {nullptr, &BN_clear_free};
    return {BN_bin2bn(reinterpret_cast<const unsigned char*>(s->data()), int(s->size()), nullptr), &BN_clear_free};
  }

 private:
  std::string_view b_;
};

void PutString(std::vector<unsigned char>& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(n >> shift));
  out.insert(out.end(), s.begin(), s.end());
}

// An mpint: big-endian, with a zero byte in front when the top bit is set.
void PutMpint(std::vector<unsigned char>& out, const BIGNUM* v) {
  std::string bytes(std::size_t(BN_num_bytes(v)), '\0');
  BN_bn2bin(v, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0) bytes.insert(bytes.begin(), '\0');
  PutString(out, bytes);
}

RsaKeyPtr Wrap(EVP_PKEY* key) { return RsaKeyPtr(key, &EVP_PKEY_free); }

// The binary body of the OpenSSH form after its magic ("openssh-key-v1").
std::optional<std::string> OpenSshBody(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const auto begin = text.find(kBegin);
  const auto end = text.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
  std::string body;
  for (char ch : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (!std::isspace(static_cast<unsigned char>(ch))) body.push_back(ch);
  }
  auto raw = conv::DecodeBase64With(body, conv::Base64Alphabet::kStd, true);
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!raw || raw->compare(0, kMagic.size(), kMagic) != 0) return std::nullopt;
  return raw->substr(kMagic.size());
}

// The OpenSSH form: only an unencrypted single RSA key.
RsaKeyPtr ReadOpenSshRsa(std::string_view text) {
  auto body = OpenSshBody(text);
  if (!body) return nullptr;
  WireReader r(*body);
  auto cipher = r.String();
  auto kdf = r.String();
  auto kdf_options = r.String();
  auto keys = r.U32();
  if (!cipher || *cipher != "none" || !kdf || !kdf_options || keys != 1u || !r.String()) return nullptr;
  auto secret = r.String();
  if (!secret) return nullptr;
  WireReader s(*secret);
  auto check1 = s.U32();
  auto check2 = s.U32();
  if (!check1 || check1 != check2 || s.String() != std::optional<std::string_view>("ssh-rsa")) return nullptr;
  BnPtr n = s.Mpint(), e = s.Mpint(), d = s.Mpint(), iqmp = s.Mpint(), p = s.Mpint(), q = s.Mpint();
  if (!n || !e || !d || !iqmp || !p || !q) return nullptr;
  // The CRT exponents the file leaves out: d mod (p-1), d mod (q-1).
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BnPtr p1(BN_dup(p.get()), &BN_clear_free), q1(BN_dup(q.get()), &BN_clear_free);
  BnPtr dp(BN_new(), &BN_clear_free), dq(BN_new(), &BN_clear_free);
  if (!ctx || !p1 || !q1 || !dp || !dq || !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) ||
      !BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) || !BN_mod(dq.get(), d.get(), q1.get(), ctx.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
      EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    return nullptr;
  }
  return Wrap(key);
}

struct SignState {
  EVP_PKEY* key;
  const EVP_MD* md;
};

// libssh2 hands the data to sign and wraps the raw signature with the
// algorithm name it offered; it frees the signature with the session's
// allocator, the C library's by default.
LIBSSH2_USERAUTH_PUBLICKEY_SIGN_FUNC(SignWithSha2) {
  (void)session;
  const auto* state = static_cast<const SignState*>(*abstract);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, state->md, nullptr, state->key) <= 0 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, data_len) <= 0) {
    return -1;
  }
  auto* out = static_cast<unsigned char*>(std::malloc(len));
  if (!out) return -1;
  if (EVP_DigestSign(ctx.get(), out, &len, data, data_len) <= 0) {
    std::free(out);
    return -1;
  }
  *sig = out;
  *sig_len = len;
  return 0;
}

}  // namespace

bool IsOpenSshRsa(const std::string& text) {
  auto body = OpenSshBody(text);
  if (!body) return false;
  WireReader r(*body);
  for (int i = 0; i < 3; ++i) {
    if (!r.String()) return false;  // cipher, key derivation and its options
  }
  if (r.U32() != 1u) return false;
  auto pub = r.String();
  return pub && WireReader(*pub).String() == std::optional<std::string_view>("ssh-rsa");
}

RsaKeyPtr ReadRsaKey(const std::string& text, const std::string& passphrase) {
  if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string::npos) return ReadOpenSshRsa(text);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), &BIO_free);
  // An empty passphrase (never a null one, which would ask on the terminal)
  // fails an encrypted key.
  char* pass = const_cast<char*>(passphrase.c_str());
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pass) : nullptr;
  if (!key) return nullptr;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Wrap(key);
}

std::vector<unsigned char> RsaPublicBlob(EVP_PKEY* key, std::string_view algorithm) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  std::vector<unsigned char> out;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) > 0 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) > 0) {
    PutString(out, algorithm);
    PutMpint(out, e);
    PutMpint(out, n);
  }
  BN_free(n);
  BN_free(e);
  return out;
}

std::string RsaSha2Login(LIBSSH2_SESSION* session, const std::string& user, EVP_PKEY* key) {
  for (std::string_view algorithm : kRsaSha2Algorithms) {
    const std::vector<unsigned char> blob = RsaPublicBlob(key, algorithm);
    if (blob.empty()) return {};
    SignState state{key, algorithm == "rsa-sha2-512" ? EVP_sha512() : EVP_sha256()};
    void* abstract = &state;
    if (libssh2_userauth_publickey(session, user.c_str(), blob.data(), blob.size(), &SignWithSha2, &abstract) == 0) {
      return std::string(algorithm);
    }
  }
  return {};
}

}  // namespace harlix::adapter::outbound
