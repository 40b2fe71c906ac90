// KeyTable: an immutable hash set of byte strings, each carrying a few flag
// bits, kept in one byte array grouped by hash bucket (no pointers: about
// three bytes per key besides the key's own bytes). A probe reads one bucket
// offset and one short run of entries. Read by any number of threads.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace harlix::component::trie {

// Hashes of the prefixes of one text, asked in growing lengths, computed
// with one pass over the text (eight bytes per step).
class PrefixHasher {
 public:
  PrefixHasher(std::uint64_t seed, std::string_view text) : state_(seed), text_(text) {}
  // The hash of the first `len` bytes; `len` never decreases between calls.
  std::uint64_t Of(std::size_t len) {
    for (; done_ + 8 <= len; done_ += 8) state_ = Mix(state_ ^ Load8(text_.data() + done_), kStep);
    const std::size_t rest = len - done_;
    std::uint64_t tail = 0;
    if (rest > 0 && std::endian::native == std::endian::little && done_ + 8 <= text_.size()) {
      tail = Load8(text_.data() + done_) & (~std::uint64_t{0} >> (64 - 8 * rest));
    } else {
      for (std::size_t i = 0; i < rest; ++i)
        tail |= std::uint64_t{static_cast<std::uint8_t>(text_[done_ + i])} << (8 * i);
    }
    return Mix(state_ ^ tail ^ (std::uint64_t{len} << 56), kFinish);
  }

 private:
  static constexpr std::uint64_t kStep = 0x9e3779b97f4a7c15ULL;
  static constexpr std::uint64_t kFinish = 0xc2b2ae3d27d4eb4fULL;
  static std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }
  // Eight bytes as a number, the first byte lowest.
  static std::uint64_t Load8(const char* p) {
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, p, 8);
    } else {
      for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(p[i])} << (8 * i);
    }
    return v;
  }

  std::uint64_t state_;
  std::string_view text_;
  std::size_t done_ = 0;
};

class KeyTable {
 public:
  // Flag bits a key may carry (the table keeps two).
  static constexpr std::uint8_t kFlagBits = 3;
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 31;
  // The bytes a key of `len` bytes takes in the table.
  static std::size_t EntryBytes(std::size_t len) {
    std::size_t size = 2 + len;
    for (; len >= 0x80; len >>= 7) ++size;
    return size;
  }

  struct Key {
    std::string_view text;   // read while the table is made
    std::uint8_t flags = 0;  // not 0
  };

  KeyTable() = default;
  // The table of `keys`, whose texts are distinct and take less than
  // kMaxBytes with their lengths and flags.
  explicit KeyTable(const std::vector<Key>& keys);

  std::uint64_t Seed() const { return seed_; }
  // The flags of `text`, whose hash with Seed() is `hash`; 0 when absent.
  std::uint8_t Find(std::uint64_t hash, std::string_view text) const;
  // Asks the processor to fetch the bucket `hash` falls in.
  void Prefetch(std::uint64_t hash) const { __builtin_prefetch(bucket_starts_.data() + Bucket(hash)); }
  // Reads the bucket's offset and asks for its entries: after Prefetch of
  // several hashes, this for each lets the entries of all of them arrive
  // together.
  void PrefetchEntries(std::uint64_t hash) const {
    if (bucket_count_ != 0) __builtin_prefetch(entries_.data() + bucket_starts_[Bucket(hash)]);
  }

  // Calls f(text, flags) for every key.
  template <class F>
  void ForEach(F&& f) const {
    for (std::size_t at = 0; at < entries_.size();) {
      const std::uint8_t meta = entries_[at++];
      const std::size_t len = ReadLength(entries_.data(), at);
      f(std::string_view(reinterpret_cast<const char*>(entries_.data()) + at, len),
        static_cast<std::uint8_t>(meta & kFlagBits));
      at += len;
    }
  }

  std::size_t Size() const { return size_; }
  std::size_t MemoryBytes() const { return bucket_starts_.capacity() * 4 + entries_.capacity(); }

 private:
  std::size_t Bucket(std::uint64_t hash) const {
    return static_cast<std::size_t>(((hash >> 32) * bucket_count_) >> 32);
  }
  static std::uint8_t Meta(std::uint64_t hash, std::uint8_t flags) {
    return static_cast<std::uint8_t>(((hash & 0x3f) << 2) | flags);
  }
  // A length written in 7-bit groups, lowest first; advances `at` past it.
  static std::size_t ReadLength(const std::uint8_t* p, std::size_t& at) {
    std::size_t len = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t b = p[at++];
      len |= static_cast<std::size_t>(b & 0x7f) << shift;
      if (b < 0x80) return len;
    }
  }

  std::uint64_t seed_ = 0;
  std::uint64_t bucket_count_ = 0;
  std::size_t size_ = 0;
  // Bucket b's entries are entries_[bucket_starts_[b] .. bucket_starts_[b + 1]),
  // each a byte of hash bits and flags, the text's length, the text.
  std::vector<std::uint32_t> bucket_starts_;
  std::vector<std::uint8_t> entries_;
};

}  // namespace harlix::component::trie
