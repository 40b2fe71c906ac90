#include "Harlix/common/ossl/fetched.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>

namespace harlix::common::ossl {
namespace {

// A table row: the algorithm's name and the legacy handle that stands in
// when no provider has it.
template <typename T>
struct Row {
  const char* name;
  const T* (*legacy)();
};

constexpr Row<EVP_MD> kMds[] = {
    {"SHA1", EVP_sha1},         {"SHA2-256", EVP_sha256},   {"SHA2-384", EVP_sha384},    {"SHA2-512", EVP_sha512},
    {"SHA3-256", EVP_sha3_256}, {"SHA3-512", EVP_sha3_512}, {"SHAKE-128", EVP_shake128}, {"SHAKE-256", EVP_shake256},
};

constexpr Row<EVP_CIPHER> kCiphers[] = {
    {"AES-128-GCM", EVP_aes_128_gcm},
    {"AES-192-GCM", EVP_aes_192_gcm},
    {"AES-256-GCM", EVP_aes_256_gcm},
    {"AES-128-CCM", EVP_aes_128_ccm},
    {"AES-192-CCM", EVP_aes_192_ccm},
    {"AES-256-CCM", EVP_aes_256_ccm},
    {"ChaCha20-Poly1305", EVP_chacha20_poly1305},
    {"AES-128-CBC", EVP_aes_128_cbc},
    {"AES-256-CBC", EVP_aes_256_cbc},
};

// Zero-initialised before any code runs and never destroyed, so neither
// the first use nor the process's exit needs a guard. Two threads that
// fetch the same algorithm at once both fetch it; the one that loses the
// race frees its copy and takes the winner's.
std::atomic<const EVP_MD*> md_slots[std::size(kMds)];
std::atomic<const EVP_CIPHER*> cipher_slots[std::size(kCiphers)];
std::atomic<EVP_MAC*> hmac_slot;

template <typename T, typename Fetch, typename Free>
T* Publish(std::atomic<T*>& slot, Fetch fetch, Free free) {
  if (T* ready = slot.load(std::memory_order_acquire)) return ready;
  T* mine = fetch();
  T* expected = nullptr;
  if (slot.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire)) return mine;
  free(mine);
  return expected;
}

template <typename T>
const T* FetchRow(std::atomic<const T*>& slot, const Row<T>& row, T* (*fetch)(OSSL_LIB_CTX*, const char*, const char*),
                  void (*free)(T*)) {
  return Publish(
      slot,
      [&] {
        const T* fetched = fetch(nullptr, row.name, nullptr);
        return fetched != nullptr ? fetched : row.legacy();
      },
      // A legacy handle is static; freeing it does nothing.
      [free](const T* algorithm) { free(const_cast<T*>(algorithm)); });
}

// One digest context per thread: every call initialises it afresh.
EVP_MD_CTX* ThreadDigestContext() {
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return ctx.get();
}

}  // namespace

const EVP_MD* Fetched(Md id) {
  const auto i = static_cast<std::size_t>(id);
  return FetchRow(md_slots[i], kMds[i], &EVP_MD_fetch, &EVP_MD_free);
}

const EVP_CIPHER* Fetched(Cipher id) {
  const auto i = static_cast<std::size_t>(id);
  return FetchRow(cipher_slots[i], kCiphers[i], &EVP_CIPHER_fetch, &EVP_CIPHER_free);
}

EVP_MAC* FetchedHmac() {
  return Publish(
      hmac_slot, [] { return EVP_MAC_fetch(nullptr, "HMAC", nullptr); }, &EVP_MAC_free);
}

const EVP_MD* Fetched(const EVP_MD* md) {
  if (md == nullptr || EVP_MD_get0_provider(md) != nullptr) return md;
  switch (EVP_MD_get_type(md)) {
    case NID_sha1:
      return Fetched(Md::kSha1);
    case NID_sha256:
      return Fetched(Md::kSha256);
    case NID_sha384:
      return Fetched(Md::kSha384);
    case NID_sha512:
      return Fetched(Md::kSha512);
    default:
      return md;
  }
}

void DigestInto(const EVP_MD* md, std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t out_len) {
  EVP_MD_CTX* ctx = ThreadDigestContext();
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  for (ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    ok = ok && EVP_DigestFinalXOF(ctx, out, out_len) == 1;
  } else {
    out_len = static_cast<std::size_t>(EVP_MD_get_size(md));
    ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  }
  if (!ok) std::memset(out, 0, out_len);
}

// H((K ^ opad) || H((K ^ ipad) || data)) on the thread's digest context:
// two digest initialisations, where libcrypto's MAC context also copies
// digest contexts (an allocation each) on every key.
void HmacInto(const EVP_MD* md, ByteView key, std::initializer_list<ByteView> data, std::uint8_t* out) {
  constexpr std::size_t kMaxBlock = 128;  // SHA-384 and SHA-512
  const auto block = static_cast<std::size_t>(EVP_MD_get_block_size(md));
  const auto size = static_cast<std::size_t>(EVP_MD_get_size(md));
  if (block > kMaxBlock || size > block) {
    std::memset(out, 0, size);
    return;
  }
  std::uint8_t pad[kMaxBlock] = {};
  if (key.size() > block) {
    DigestInto(md, {key}, pad, size);
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  std::uint8_t inner[EVP_MAX_MD_SIZE];
  EVP_MD_CTX* ctx = ThreadDigestContext();
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, block) == 1;
  for (ByteView d : data) ok = ok && EVP_DigestUpdate(ctx, d.data(), d.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, inner, nullptr) == 1;
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, block) == 1 &&
       EVP_DigestUpdate(ctx, inner, size) == 1 && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  if (!ok) std::memset(out, 0, size);
}

void HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm, std::uint8_t* prk) {
  static constexpr std::uint8_t kZeros[EVP_MAX_MD_SIZE] = {};
  const auto size = static_cast<std::size_t>(EVP_MD_get_size(md));
  HmacInto(md, salt.empty() ? ByteView(kZeros, size) : salt, {ikm}, prk);
}

void HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  const auto size = static_cast<std::size_t>(EVP_MD_get_size(md));
  // The block counter is one byte: longer output is not defined.
  if (size == 0 || out.size() > 255 * size) {
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  std::uint8_t t[EVP_MAX_MD_SIZE];
  std::size_t t_len = 0;
  for (std::size_t at = 0, i = 1; at < out.size(); at += size, ++i) {
    const auto counter = static_cast<std::uint8_t>(i);
    HmacInto(md, prk, {ByteView(t, t_len), info, ByteView(&counter, 1)}, t);
    t_len = size;
    std::memcpy(out.data() + at, t, std::min(size, out.size() - at));
  }
  OPENSSL_cleanse(t, sizeof t);
}

}  // namespace harlix::common::ossl
