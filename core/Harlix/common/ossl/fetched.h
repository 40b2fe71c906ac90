// The libcrypto algorithms the engine runs, each fetched once per process
// and then shared by every thread, with the digest and HMAC helpers built on
// them. Looking an algorithm up by name takes locks and string compares
// inside libcrypto, which every digest, MAC and cipher set-up would
// otherwise pay (libcrypto's legacy handles such as EVP_sha256() and its
// one-call HMAC() look the algorithm up again on each use).
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace harlix::common::ossl {

using ByteView = std::span<const std::uint8_t>;

enum class Md { kSha1, kSha256, kSha384, kSha512, kSha3_256, kSha3_512, kShake128, kShake256 };
enum class Cipher {
  kAes128Gcm,
  kAes192Gcm,
  kAes256Gcm,
  kAes128Ccm,
  kAes192Ccm,
  kAes256Ccm,
  kChacha20Poly1305,
  kAes128Cbc,
  kAes256Cbc,
};

// The algorithm, fetched at its first use; every later call is one atomic
// load, without a lock. When the fetch fails (a provider without the
// algorithm) the legacy handle stands in, which libcrypto then looks up on
// each use. The objects live until the process ends.
const EVP_MD* Fetched(Md id);
const EVP_CIPHER* Fetched(Cipher id);
// The fetched digest for a legacy handle (EVP_sha256() and the like); `md`
// itself when it is null, fetched already, or not in the table.
const EVP_MD* Fetched(const EVP_MD* md);
// libcrypto's HMAC as a MAC algorithm (null when no provider has it).
EVP_MAC* FetchedHmac();

// The digest of the concatenation of `parts` into `out`: `out_len` bytes of
// an extendable-output function (SHAKE), else the digest's size. Each thread
// keeps one context for these calls. A failure leaves zeros in `out`.
void DigestInto(const EVP_MD* md, std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t out_len);

// The HMAC with digest `md` (a block of at most 128 bytes) of the
// concatenation of `data` into `out` (the digest's size). A failure leaves
// zeros in `out`, which then fail whatever check or key they feed.
void HmacInto(const EVP_MD* md, ByteView key, std::initializer_list<ByteView> data, std::uint8_t* out);

// HKDF-Extract and HKDF-Expand (RFC 5869) with digest `md`: the
// pseudo-random key of `salt` (a hash length of zeros when empty) and `ikm`
// into `prk` (the digest's size); `out.size()` bytes of `prk` and `info`.
void HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm, std::uint8_t* prk);
void HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, std::span<std::uint8_t> out);

}  // namespace harlix::common::ossl
