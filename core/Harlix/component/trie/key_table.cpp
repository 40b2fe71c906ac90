#include "Harlix/component/trie/key_table.h"

#include <random>

namespace harlix::component::trie {
namespace {

// Keys per bucket on average: a probe scans about this many short entries,
// mostly within one cache line.
constexpr std::size_t kKeysPerBucket = 2;

std::uint64_t RandomSeed() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ rd();
}

// Whether the `len` bytes at `a` and `b` are equal: compared eight at a time
// in place (the keys are short; a library call costs more than the bytes).
bool SameBytes(const std::uint8_t* a, const char* b, std::size_t len) {
  for (; len >= 8; a += 8, b += 8, len -= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (std::size_t i = 0; i < len; ++i) {
    if (a[i] != static_cast<std::uint8_t>(b[i])) return false;
  }
  return true;
}

}  // namespace

KeyTable::KeyTable(const std::vector<Key>& keys) : seed_(RandomSeed()), size_(keys.size()) {
  // A seed of its own per table: a list made to crowd one bucket for one
  // seed does not crowd it for another.
  bucket_count_ = keys.size() / kKeysPerBucket + 1;
  std::vector<std::uint64_t> hashes;
  hashes.reserve(keys.size());
  std::vector<std::uint32_t> bytes(bucket_count_ + 1, 0);
  for (const Key& k : keys) {
    hashes.push_back(PrefixHasher(seed_, k.text).Of(k.text.size()));
    bytes[Bucket(hashes.back()) + 1] += static_cast<std::uint32_t>(EntryBytes(k.text.size()));
  }
  bucket_starts_.resize(bucket_count_ + 1, 0);
  for (std::size_t b = 0; b < bucket_count_; ++b) bucket_starts_[b + 1] = bucket_starts_[b] + bytes[b + 1];
  entries_.resize(bucket_starts_.back());
  std::vector<std::uint32_t> at(bucket_starts_.begin(), bucket_starts_.end() - 1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint32_t& w = at[Bucket(hashes[i])];
    entries_[w++] = Meta(hashes[i], keys[i].flags);
    std::size_t len = keys[i].text.size();
    for (; len >= 0x80; len >>= 7) entries_[w++] = static_cast<std::uint8_t>(len | 0x80);
    entries_[w++] = static_cast<std::uint8_t>(len);
    std::memcpy(entries_.data() + w, keys[i].text.data(), keys[i].text.size());
    w += static_cast<std::uint32_t>(keys[i].text.size());
  }
}

std::uint8_t KeyTable::Find(std::uint64_t hash, std::string_view text) const {
  if (bucket_count_ == 0) return 0;
  const std::size_t b = Bucket(hash);
  const std::uint8_t* p = entries_.data();
  const std::uint8_t want = Meta(hash, 0);
  for (std::size_t at = bucket_starts_[b], end = bucket_starts_[b + 1]; at < end;) {
    const std::uint8_t meta = p[at++];
    const std::size_t len = ReadLength(p, at);
    if ((meta & ~kFlagBits) == want && len == text.size() && SameBytes(p + at, text.data(), len)) {
      return meta & kFlagBits;
    }
    at += len;
  }
  return 0;
}

}  // namespace harlix::component::trie
