/*
 * Cuts a connection's bytes into TLS records and supplies the HMAC-SHA1 and masking used to mark
 * them. RecordReader buffers whatever a read brings, hands out one whole record per call and gives
 * up the remainder through TakeRest. RunningHmac can report a digest at any point and still go on,
 * because Digest and Verify finish a copy. Advancing the running state after a successful check is
 * left to the caller.
 */
#include "Harlix/transport/shadowtls/record.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace harlix::transport::shadowtls {
namespace {

EVP_MAC* Sha1Mac() {
  // Fetched on the first call and kept for the life of the program.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

const Error& ErrBadRecord() {
  static const Error e = Error::New("shadow-tls: bad record", ErrorKind::kInvalid);
  return e;
}

std::array<std::uint8_t, kHeaderSize> Header(std::uint8_t type, std::size_t len) {
  // Bytes 3, 3 are the TLS 1.2 record version. The length is big-endian, 300 giving 0x01 0x2C, and
  // must fit 16 bits.
  return {type, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

Task<Result<Record>> RecordReader::Next() {
  std::size_t need = kHeaderSize;
  for (;;) {
    if (buf_.size() >= kHeaderSize) {
      // Checked as soon as five bytes are there, so a stream that is not TLS fails before its
      // supposed length is waited for. The minor version byte is not looked at.
      if (buf_[1] != 3 || buf_[0] < kChangeCipherSpec || buf_[0] > kApplicationData) co_return Fail(ErrBadRecord());
      const std::size_t len = std::size_t(buf_[3]) << 8 | buf_[4];
      if (len > kMaxPayload) co_return Fail(ErrBadRecord());
      need = kHeaderSize + len;
      if (buf_.size() >= need) {
        Record r{Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(need))};
        // Bytes past the record stay in front for the next call.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(need));
        co_return r;
      }
    }
    const std::size_t old = buf_.size();
    // Makes room for the missing part or at least 4096 more bytes. With 5 bytes held and a
    // 16000-byte payload announced, the buffer grows to 16005.
    buf_.resize(std::max(need, old + 4096));
    auto n = co_await c_->Read(std::as_writable_bytes(std::span(buf_).subspan(old)));
    // Cut back to what really arrived, on failure too, so the buffer never holds filler that would
    // be parsed as a header.
    buf_.resize(old + (n.has_value() ? *n : 0));
    if (!n.has_value()) co_return Fail(n.error());
  }
}

std::vector<std::byte> RecordReader::TakeRest() {
  // May include part of a record, and leaves the reader empty.
  std::vector<std::byte> rest(buf_.size());
  if (!buf_.empty()) std::memcpy(rest.data(), buf_.data(), buf_.size());
  buf_.clear();
  return rest;
}

RunningHmac::RunningHmac(std::string_view key, std::span<const std::uint8_t> first) : ctx_(EVP_MAC_CTX_new(Sha1Mac())) {
  // An array rather than a literal because OpenSSL takes a non-const char pointer; the 0 below
  // lets it measure the string.
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!ctx_ || EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
    std::abort();  // HMAC-SHA1 is always there in OpenSSL's default provider
  }
  Update(first);
}

// Duplicates the hash state, so the two objects go on independently and each frees its own
// context.
RunningHmac::RunningHmac(const RunningHmac& other) : ctx_(EVP_MAC_CTX_dup(other.ctx_)) {
  if (!ctx_) std::abort();
}

RunningHmac::~RunningHmac() { EVP_MAC_CTX_free(ctx_); }

void RunningHmac::Update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_MAC_update(ctx_, data.data(), data.size());
}

std::array<std::uint8_t, 20> RunningHmac::Digest() const {
  std::array<std::uint8_t, 20> out{};
  // Finalising ends a context, so it is done on a copy and this object can take more data.
  RunningHmac copy(*this);
  std::size_t n = 0;
  EVP_MAC_final(copy.ctx_, out.data(), &n, out.size());
  return out;
}

bool Verify(const RunningHmac& hmac, std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) {
  RunningHmac copy(hmac);
  copy.Update(data);
  const auto d = copy.Digest();
  // Compares just the tag's length, so 4-byte tags match the digest's first 4 bytes; more than 20
  // bytes is refused. CRYPTO_memcmp takes the same time wherever the bytes differ.
  return tag.size() <= d.size() && CRYPTO_memcmp(d.data(), tag.data(), tag.size()) == 0;
}

void Mask(std::string_view password, std::span<const std::uint8_t> server_random, std::span<std::uint8_t> data) {
  std::uint8_t key[32];
  Bytes in(password.begin(), password.end());
  in.insert(in.end(), server_random.begin(), server_random.end());
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), key, &len, EVP_sha256(), nullptr);
  // XOR with SHA-256 of password and random, repeated every 32 bytes, so the same call masks and
  // unmasks. The key restarts at its first byte per call, which lets a record be handled on its
  // own.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % sizeof(key)];
  OPENSSL_cleanse(key, sizeof(key));
}

std::array<std::uint8_t, 4> SessionIdTag(std::string_view password, std::span<const std::uint8_t> hello) {
  // The caller must have zeroed the tag's place in the hello already, since the hello is hashed
  // whole.
  RunningHmac h(password, hello);
  const auto d = h.Digest();
  return {d[0], d[1], d[2], d[3]};
}

}  // namespace harlix::transport::shadowtls
