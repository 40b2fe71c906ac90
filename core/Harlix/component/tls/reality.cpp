#include "Harlix/component/tls/reality.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/ca/ossl.h"
#include "Harlix/log/log.h"

namespace harlix::component::tls {
namespace {

constexpr std::size_t kSessionIdAt = 4 + 2 + 32 + 1;  // in the hello message
constexpr std::size_t kSessionIdLen = 32;
// The decoy request gives up after this long, answered or not.
constexpr Duration kDecoyLimit = std::chrono::seconds(30);

std::chrono::system_clock::time_point NowOf(const Clock& now) { return now ? now() : std::chrono::system_clock::now(); }

// HKDF-SHA256 of the X25519 secret with the first 20 bytes of the hello's
// random as salt and "REALITY" as info.
Bytes DeriveAuthKey(ByteView shared, ByteView random) {
  const Hash sha256(EVP_sha256());
  static constexpr std::uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  Bytes prk = sha256.Extract(random.first(20), shared);
  Bytes key = sha256.Expand(prk, kInfo, 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  return key;
}

// AES-256-GCM over the session id: `seal` turns 16 plain bytes into 32,
// else 32 sealed bytes back into 16 (an error for a wrong tag).
Result<Bytes> SessionCipher(bool seal, ByteView key, ByteView nonce, ByteView aad, ByteView in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(16);
  int len = 0;
  bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), seal) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &len, in.data(), 16) == 1;
  if (ok && seal) {
    out.resize(32);
    ok = EVP_CipherFinal_ex(ctx, out.data() + 16, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 16) == 1;
  } else if (ok) {
    Bytes tag(in.begin() + 16, in.begin() + 32);
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
         EVP_CipherFinal_ex(ctx, out.data() + 16, &len) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail(Error::New("REALITY: session id does not open"));
  return out;
}

Bytes Hmac512(ByteView key, ByteView data) { return Hash(EVP_sha512()).Hmac(key, data); }

// The Ed25519 public key of a DER certificate and its signature field;
// false for another kind of certificate.
bool Ed25519Parts(ByteView der, Bytes* pub, Bytes* signature) {
  const unsigned char* p = der.data();
  ca::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EVP_PKEY* key = x ? X509_get0_pubkey(x.get()) : nullptr;
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return false;
  pub->resize(32);
  std::size_t len = pub->size();
  if (EVP_PKEY_get_raw_public_key(key, pub->data(), &len) != 1 || len != 32) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x.get());
  if (sig == nullptr) return false;
  const auto* s = ASN1_STRING_get0_data(sig);
  signature->assign(s, s + ASN1_STRING_length(sig));
  return true;
}

// What one attempt shares with its hooks.
struct Attempt {
  Bytes auth_key;
  bool verified = false;
  bool no_shares = false;
  bool no_x25519 = false;
  const UConn* conn = nullptr;  // the attempt's client, which outlives its handshake
};

// An HPACK integer with an `prefix`-bit prefix whose high bits are `first`.
void HpackInt(Bytes& out, std::uint8_t first, int prefix, std::size_t v) {
  const std::size_t max = (1u << prefix) - 1;
  if (v < max) {
    out.push_back(static_cast<std::uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<std::uint8_t>(v % 128 + 128));
    v /= 128;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A header field without indexing whose name is the static table's `index`.
void HpackField(Bytes& out, std::size_t index, std::string_view value) {
  HpackInt(out, 0x00, 4, index);
  HpackInt(out, 0x00, 7, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void Frame(Bytes& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream, ByteView payload) {
  const std::size_t n = payload.size();
  out.insert(out.end(),
             {static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), type,
              flags, static_cast<std::uint8_t>(stream >> 24), static_cast<std::uint8_t>(stream >> 16),
              static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream)});
  out.insert(out.end(), payload.begin(), payload.end());
}

// What a browser would do on a site it reached: an HTTP/2 GET of the site's
// root, then a few seconds before it leaves.
// The decoy exchanges still running after their dials failed; each ends by
// its own time limit. Never destroyed: decoys may still run at exit.
TaskGroup& Decoys() {
  static auto* decoys = new TaskGroup();
  return *decoys;
}

Task<void> Decoy(std::shared_ptr<UConn> conn, std::string server_name, std::string family) {
  conn->SetDeadline(RuntimeNow() + kDecoyLimit);
  std::mt19937 rng(std::random_device{}());
  const std::size_t padding = std::uniform_int_distribution<std::size_t>(30, 61)(rng);
  const auto wait = std::chrono::seconds(std::uniform_int_distribution<int>(5, 14)(rng));
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  Bytes out(kPreface.begin(), kPreface.end());
  Frame(out, 4, 0, 0, {});                                          // SETTINGS
  Bytes headers = {0x82, 0x87, 0x84};                               // :method GET, :scheme https, :path /
  HpackField(headers, 1, server_name);                              // :authority
  HpackField(headers, 58, family);                                  // user-agent
  HpackField(headers, 32, "padding=" + std::string(padding, '0'));  // cookie
  Frame(out, 1, 0x05, 1, headers);                                  // HEADERS, END_STREAM | END_HEADERS
  bool answered = false;
  if (!(co_await net::WriteAll(*conn, std::as_bytes(std::span(out))))) {
    // Frames until the response's HEADERS on our stream.
    Bytes in;
    std::vector<std::byte> buf(16384);
    while (!answered) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
      in.insert(in.end(), p, p + *n);
      while (in.size() >= 9) {
        const std::size_t len = std::size_t{in[0]} << 16 | std::size_t{in[1]} << 8 | in[2];
        if (in.size() < 9 + len) break;
        const std::uint32_t stream =
            (std::uint32_t{in[5]} << 24 | std::uint32_t{in[6]} << 16 | std::uint32_t{in[7]} << 8 | in[8]) & 0x7fffffff;
        answered |= in[3] == 1 && stream == 1;
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(9 + len));
      }
      if (in.size() > (1u << 20)) break;
    }
  }
  if (answered) co_await Sleep(wait);
  conn->Close();
}

}  // namespace

const Error& ErrRealityAuthenticationFailed() {
  static const Error e = Error::New("REALITY authentication failed");
  return e;
}

Bytes RealitySessionPlain(std::int64_t unix_seconds, const ShortId& short_id) {
  Bytes plain(16);
  for (int i = 0; i < 8; ++i)
    plain[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_seconds >> (56 - 8 * i));
  std::copy(short_id.begin(), short_id.end(), plain.begin() + 8);
  plain[0] = 1;
  plain[1] = 8;
  plain[2] = 2;
  return plain;
}

Task<Result<std::shared_ptr<UConn>>> GetRealityConn(net::NetConnPtr conn, HelloIdentity id, std::string server_name,
                                                    RealityClientConfig config) {
  // Chrome's post-quantum hello only for a server said to accept it.
  if (!config.support_x25519mlkem768 && id == HelloIdentity{"Chrome", "133", {}, {}}) id = {"Chrome", "120", {}, {}};
  for (int attempt = 1;; ++attempt) {
    auto state = std::make_shared<Attempt>();
    auto settings = std::make_shared<Config>();
    settings->server_name = server_name;
    if (config.now) settings->time = config.now;
    settings->seal_hello = [state, &config](Bytes& hello, const std::vector<std::unique_ptr<KeyShare>>& shares) {
      if (hello.size() < kSessionIdAt + kSessionIdLen || hello[kSessionIdAt - 1] != kSessionIdLen) {
        return Error::New("REALITY: the hello has no 32-byte session id");
      }
      std::fill_n(hello.begin() + kSessionIdAt, kSessionIdLen, 0);
      // The X25519 share, or else the X25519 part of the hybrid one.
      const KeyShare* x25519 = nullptr;
      for (const auto& s : shares) {
        if (s->Group() == kX25519 || (s->Group() == kX25519MLKEM768 && x25519 == nullptr)) x25519 = s.get();
      }
      state->no_shares = shares.empty();
      state->no_x25519 = x25519 == nullptr;
      if (state->no_shares) return Error::New("nil keyShareKeys");
      if (state->no_x25519) return Error::New("nil ecdheKey");
      auto shared = x25519->AgreeX25519(config.public_key);
      if (!shared) return shared.error();
      if (shared->empty()) return Error::New("nil auth_key");
      const ByteView random = ByteView(hello).subspan(6, 32);
      state->auth_key = DeriveAuthKey(*shared, random);
      OPENSSL_cleanse(shared->data(), shared->size());
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(NowOf(config.now).time_since_epoch()).count();
      auto sealed = SessionCipher(true, state->auth_key, random.subspan(20, 12), hello,
                                  RealitySessionPlain(seconds, config.short_id));
      if (!sealed) return sealed.error();
      std::copy(sealed->begin(), sealed->end(), hello.begin() + kSessionIdAt);
      return Error{};
    };
    settings->accept_leaf = [state](ByteView leaf) {
      if (state->conn != nullptr) {
        log::Debugln("REALITY localAddr: %s is using X25519MLKEM768 for TLS' communication: %t",
                     state->conn->LocalAddr().String(), state->conn->KeyShareGroup() == kX25519MLKEM768);
      }
      Bytes pub, signature;
      if (!Ed25519Parts(leaf, &pub, &signature)) return false;
      state->verified = Equal(Hmac512(state->auth_key, pub), signature);
      return state->verified;
    };
    auto client = UConn::New(conn, settings, id);
    if (!client) co_return Fail(client.error());
    state->conn = client->get();
    Error err = co_await (*client)->Handshake();
    if (err && (state->no_shares || state->no_x25519) && attempt < 4) continue;
    if (err) co_return Fail(err);
    log::Debugln("REALITY Authentication: %t, AEAD: %s", state->verified, "AES-256-GCM");
    if (state->verified) co_return *client;
    if (!Decoys().Spawn(Decoy(*client, server_name, id.family), "reality-decoy")) (*client)->Close();
    co_return Fail(ErrRealityAuthenticationFailed());
  }
}

std::optional<Bytes> RealityAuthenticate(const RealityServerConfig& config, const ClientHelloInfo& hello) {
  // A hello whose only share is the hybrid one authenticates with its
  // X25519 part, the last 32 bytes.
  ByteView client_key = hello.x25519_share;
  if (client_key.empty() && hello.hybrid_share.size() > 32) client_key = ByteView(hello.hybrid_share).last(32);
  if (!hello.tls13 || client_key.size() != 32 || hello.session_id.size() != kSessionIdLen ||
      hello.raw.size() < kSessionIdAt + kSessionIdLen || config.private_key.size() != 32 ||
      !config.server_names.contains(hello.server_name)) {
    return std::nullopt;
  }
  auto shared = X25519(config.private_key, client_key);
  if (!shared) return std::nullopt;
  Bytes key = DeriveAuthKey(*shared, hello.random);
  OPENSSL_cleanse(shared->data(), shared->size());
  Bytes aad = hello.raw;
  std::fill_n(aad.begin() + kSessionIdAt, kSessionIdLen, 0);
  auto plain = SessionCipher(false, key, ByteView(hello.random).subspan(20, 12), aad, hello.session_id);
  if (!plain) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::nullopt;
  }
  bool known = false;
  for (const auto& id : config.short_ids) known |= Equal(id, ByteView(*plain).subspan(8, 8));
  std::int64_t seconds = 0;
  for (int i = 3; i < 8; ++i) seconds = seconds << 8 | (*plain)[static_cast<std::size_t>(i)];
  const auto client_time = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  const auto diff = NowOf(config.now) - client_time;
  const bool in_time = config.max_time_difference.count() == 0 ||
                       (diff <= config.max_time_difference && -diff <= config.max_time_difference);
  // Only authenticated hellos are remembered: strangers cannot fill the
  // filter and push real clients' hellos out.
  if (!known || !in_time || (config.seen && !config.seen->FirstSight(hello.random, client_time, NowOf(config.now)))) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

RealityReplayFilter::RealityReplayFilter(std::chrono::nanoseconds max_time_difference, std::size_t capacity)
    : max_time_difference_(max_time_difference), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::size_t RealityReplayFilter::KeyHash::operator()(const Key& k) const {
  // The random is random: its first bytes are a fair hash.
  std::size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

bool RealityReplayFilter::FirstSight(ByteView random, std::chrono::system_clock::time_point client_time,
                                     std::chrono::system_clock::time_point now) {
  Key key{};
  std::copy_n(random.begin(), std::min(random.size(), key.size()), key.begin());
  const bool timed = max_time_difference_.count() != 0;
  std::lock_guard lk(mu_);
  // Hellos whose clock no longer passes the time check cannot come back.
  // Checked from the first seen: one kept a little longer behind a later
  // one does no harm.
  while (timed && !order_.empty() && until_.at(order_.front()) < now) {
    until_.erase(order_.front());
    order_.pop_front();
  }
  if (until_.contains(key)) return false;
  if (order_.size() >= capacity_) {
    until_.erase(order_.front());
    order_.pop_front();
  }
  const auto until =
      timed ? client_time + std::chrono::duration_cast<std::chrono::system_clock::duration>(max_time_difference_)
            : std::chrono::system_clock::time_point::max();
  until_.emplace(key, until);
  order_.push_back(key);
  return true;
}

std::size_t RealityReplayFilter::Size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

Result<std::shared_ptr<const RealityCertificate>> RealityCertificate::New() {
  std::shared_ptr<RealityCertificate> c(new RealityCertificate());
  c->key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ca::X509Ptr x(X509_new());
  bool ok = c->key_ != nullptr && x != nullptr && X509_set_version(x.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600) != nullptr &&
            X509_set_pubkey(x.get(), c->key_) == 1 && X509_sign(x.get(), c->key_, nullptr) > 0;
  unsigned char* der = nullptr;
  const int len = ok ? i2d_X509(x.get(), &der) : -1;
  if (len <= 0) return Fail(Error::New("REALITY: cannot make the server certificate"));
  c->der_.assign(der, der + len);
  OPENSSL_free(der);
  // An Ed25519 signature closes the certificate as a BIT STRING of 64
  // bytes; each connection overwrites those bytes.
  if (c->der_.size() < 67 || c->der_[c->der_.size() - 67] != 0x03 || c->der_[c->der_.size() - 66] != 0x41) {
    return Fail(Error::New("REALITY: cannot make the server certificate"));
  }
  c->public_.resize(32);
  std::size_t plen = 32;
  EVP_PKEY_get_raw_public_key(c->key_, c->public_.data(), &plen);
  return std::shared_ptr<const RealityCertificate>(std::move(c));
}

RealityCertificate::~RealityCertificate() { EVP_PKEY_free(key_); }

Bytes RealityCertificate::For(ByteView auth_key) const {
  Bytes der = der_;
  const Bytes mac = Hmac512(auth_key, public_);
  std::copy(mac.begin(), mac.end(), der.end() - 64);
  return der;
}

}  // namespace harlix::component::tls
