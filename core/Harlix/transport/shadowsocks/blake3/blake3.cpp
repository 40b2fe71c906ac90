/*
 * Computes BLAKE3 digests incrementally, one 64-byte block at a time. Update buffers input,
 * compresses a full block into the running chaining value once more input follows, and passes each
 * finished 1024-byte chunk to PushChunk, which folds it into a stack of subtree values. Finalize
 * works on copies: it closes the open chunk, folds the stack from the top down and expands the
 * last node into output. The modes differ only in the starting key words and in the mode flag,
 * which goes into every compression.
 */
#include "Harlix/transport/shadowsocks/blake3/blake3.h"

#include <algorithm>
#include <cstring>

namespace harlix::transport::shadowsocks::blake3 {
namespace {

using u32 = std::uint32_t;
using u8 = std::uint8_t;

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

// Each flag is its own bit because several meet in one compression: a plain input of at most 64
// bytes is hashed with start, end and root set, 1 + 2 + 8 = 11.
constexpr u32 kChunkStart = 1 << 0;
constexpr u32 kChunkEnd = 1 << 1;
constexpr u32 kParent = 1 << 2;
constexpr u32 kRoot = 1 << 3;
constexpr u32 kKeyedHash = 1 << 4;
constexpr u32 kDeriveKeyContext = 1 << 5;
constexpr u32 kDeriveKeyMaterial = 1 << 6;

constexpr u32 kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr int kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// n must lie between 1 and 31, since a shift by 32 is undefined; G uses 16, 12, 8 and 7.
inline u32 Rotr(u32 v, int n) { return (v >> n) | (v << (32 - n)); }
inline u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
inline void PutLe32(u8* p, u32 v) {
  p[0] = u8(v);
  p[1] = u8(v >> 8);
  p[2] = u8(v >> 16);
  p[3] = u8(v >> 24);
}

inline void G(u32 s[16], int a, int b, int c, int d, u32 mx, u32 my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The compression function: all 16 output words (the first 8 are the
// chaining value; all 16 are root output).
void Compress(const u32 cv[8], const u8 block[kBlockLen], std::uint64_t counter, u32 block_len, u32 flags,
              u32 out[16]) {
  u32 m[16];
  for (int i = 0; i < 16; ++i) m[i] = Le32(block + 4 * i);
  u32 s[16] = {cv[0],     cv[1],  cv[2],  cv[3],  cv[4],  cv[5],        cv[6],
               cv[7],     kIV[0], kIV[1], kIV[2], kIV[3], u32(counter), u32(counter >> 32),
               block_len, flags};
  for (int round = 0; round < 7; ++round) {
    // The first four calls mix the columns of the 4x4 state, the next four its diagonals, so each
    // word reaches the others over the rounds.
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      u32 p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      std::memcpy(m, p, sizeof(m));
    }
  }
  for (int i = 0; i < 8; ++i) {
    // `out` must not overlap `cv`: out[i] is written before cv[i] is read, so callers pass a
    // separate array and copy from it.
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// What a node (chunk end or parent) feeds into the compression: its
// chaining value, or the root output when it is the last node.
struct Output {
  u32 cv[8];
  u8 block[kBlockLen];
  std::uint64_t counter;
  u32 block_len;
  u32 flags;

  void ChainingValue(u32 out[8]) const {
    u32 full[16];
    Compress(cv, block, counter, block_len, flags, full);
    std::memcpy(out, full, 8 * sizeof(u32));
  }
  // The block number n replaces the node's counter, so each 64 bytes of output come from a fresh
  // compression of the same node. For 131 bytes n runs 0, 1, 2 and the last pass copies 3 bytes.
  void RootBytes(std::span<u8> out) const {
    std::uint64_t n = 0;
    for (size_t off = 0; off < out.size(); off += kBlockLen, ++n) {
      u32 words[16];
      Compress(cv, block, n, block_len, flags | kRoot, words);
      u8 bytes[kBlockLen];
      for (int i = 0; i < 16; ++i) PutLe32(bytes + 4 * i, words[i]);
      std::memcpy(out.data() + off, bytes, std::min(kBlockLen, out.size() - off));
    }
  }
};

// The children's values form the message block, while the chaining input is the key. Both are
// copied in, so a caller may overwrite `right` with the result.
Output Parent(const u32 left[8], const u32 right[8], const u32 key[8], u32 flags) {
  Output o;
  std::memcpy(o.cv, key, sizeof(o.cv));
  for (int i = 0; i < 8; ++i) {
    PutLe32(o.block + 4 * i, left[i]);
    PutLe32(o.block + 32 + 4 * i, right[i]);
  }
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = flags | kParent;
  return o;
}

}  // namespace

Hasher::Hasher() : Hasher(kIV, 0) {}

Hasher::Hasher(const u32 key[8], u32 flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof(key_));
  std::memcpy(cv_, key, sizeof(cv_));
}

Hasher Hasher::Keyed(std::span<const u8, kKeySize> key) {
  u32 words[8];
  for (int i = 0; i < 8; ++i) words[i] = Le32(key.data() + 4 * i);
  return Hasher(words, kKeyedHash);
}

// Runs two passes: the context string is hashed to 32 bytes, which become the key words of the
// returned hasher.
Hasher Hasher::DeriveKey(std::string_view context) {
  Hasher h(kIV, kDeriveKeyContext);
  h.Update(std::span(reinterpret_cast<const u8*>(context.data()), context.size()));
  u8 context_key[kKeySize];
  h.Finalize(context_key);
  u32 words[8];
  for (int i = 0; i < 8; ++i) words[i] = Le32(context_key + 4 * i);
  return Hasher(words, kDeriveKeyMaterial);
}

// total_chunks counts the chunk being pushed and must not be 0, or the loop would never end. With
// 4 (binary 100) two merges turn three values into one.
void Hasher::PushChunk(const u32 cv[8], std::uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the count.
  u32 node[8];
  std::memcpy(node, cv, sizeof(node));
  while ((total_chunks & 1) == 0) {
    Parent(stack_[--stack_len_], node, key_, flags_).ChainingValue(node);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_len_++], node, sizeof(node));
}

void Hasher::Update(std::span<const u8> input) {
  while (!input.empty()) {
    // A full chunk is closed only once more input arrives, so the last
    // chunk stays open for Finalize to make it the root when it is alone.
    if (blocks_done_ * kBlockLen + block_len_ == kChunkLen) {
      Output o{{}, {}, chunk_counter_, u32(block_len_), flags_ | kChunkEnd | (blocks_done_ == 0 ? kChunkStart : 0)};
      std::memcpy(o.cv, cv_, sizeof(o.cv));
      std::memcpy(o.block, block_, sizeof(o.block));
      u32 chunk_cv[8];
      o.ChainingValue(chunk_cv);
      // The chunk was compressed with its zero-based index; the increment then gives the count
      // PushChunk needs, 1 for the first chunk.
      PushChunk(chunk_cv, ++chunk_counter_);
      std::memcpy(cv_, key_, sizeof(cv_));
      block_len_ = 0;
      blocks_done_ = 0;
      // A short final block must be padded with zeros, so bytes of the previous block may not
      // linger.
      std::memset(block_, 0, sizeof(block_));
    }
    // A full block also waits for more input, because the last block of a chunk needs kChunkEnd.
    if (block_len_ == kBlockLen) {
      u32 full[16];
      Compress(cv_, block_, chunk_counter_, kBlockLen, flags_ | (blocks_done_ == 0 ? kChunkStart : 0), full);
      std::memcpy(cv_, full, sizeof(cv_));
      ++blocks_done_;
      block_len_ = 0;
      std::memset(block_, 0, sizeof(block_));
    }
    const size_t take = std::min(kBlockLen - block_len_, input.size());
    std::memcpy(block_ + block_len_, input.data(), take);
    block_len_ += take;
    input = input.subspan(take);
  }
}

void Hasher::Finalize(std::span<u8> out) const {
  Output o{{}, {}, chunk_counter_, u32(block_len_), flags_ | kChunkEnd | (blocks_done_ == 0 ? kChunkStart : 0)};
  std::memcpy(o.cv, cv_, sizeof(o.cv));
  std::memcpy(o.block, block_, sizeof(o.block));
  // After 3073 bytes the stack holds chunks 0-1 and chunk 2; the open chunk joins chunk 2 first,
  // then that pair joins 0-1. Only the final node gets kRoot.
  for (size_t i = stack_len_; i > 0; --i) {
    u32 right[8];
    o.ChainingValue(right);
    o = Parent(stack_[i - 1], right, key_, flags_);
  }
  o.RootBytes(out);
}

std::array<u8, kOutSize> Hash(std::span<const u8> input) {
  Hasher h;
  h.Update(input);
  std::array<u8, kOutSize> out;
  h.Finalize(out);
  return out;
}

std::array<u8, kOutSize> KeyedHash(std::span<const u8, kKeySize> key, std::span<const u8> input) {
  Hasher h = Hasher::Keyed(key);
  h.Update(input);
  std::array<u8, kOutSize> out;
  h.Finalize(out);
  return out;
}

// The material is absorbed before `out` is written, so the two may share memory.
void DeriveKey(std::string_view context, std::span<const u8> material, std::span<u8> out) {
  Hasher h = Hasher::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace harlix::transport::shadowsocks::blake3
