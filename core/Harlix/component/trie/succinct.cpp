#include "Harlix/component/trie/succinct.h"

#include <algorithm>

namespace harlix::component::trie {
namespace {

void SetBit(std::vector<std::uint64_t>& words, std::size_t i) {
  if (words.size() <= i / 64) words.resize(i / 64 + 1, 0);
  words[i / 64] |= std::uint64_t{1} << (i % 64);
}

bool GetBit(const std::vector<std::uint64_t>& words, std::size_t i) {
  return i / 64 < words.size() && ((words[i / 64] >> (i % 64)) & 1);
}

Error Inconsistent() { return Error::New("domain set is inconsistent", ErrorKind::kInvalid); }

}  // namespace

TrieParts EncodeKeys(const std::vector<std::string>& keys) {
  TrieParts parts;
  // Breadth first over ranges of the sorted keys: entry i of the queue is
  // node i, the keys that share its first `column` bytes.
  struct Range {
    std::size_t start, end, column;
  };
  std::vector<Range> queue{{0, keys.size(), 0}};
  std::size_t bit = 0;
  for (std::size_t node = 0; node < queue.size(); ++node) {
    auto [start, end, column] = queue[node];
    if (start < end && keys[start].size() == column) {
      SetBit(parts.leaves, node);
      ++start;
    }
    while (start < end) {
      const char c = keys[start][column];
      std::size_t run = start;
      while (run < end && keys[run][column] == c) ++run;
      parts.labels.push_back(static_cast<std::uint8_t>(c));
      ++bit;  // the edge's 0 bit
      queue.push_back({start, run, column + 1});
      start = run;
    }
    SetBit(parts.label_bitmap, bit++);
  }
  parts.leaves.resize(std::max(parts.leaves.size(), (queue.size() + 63) / 64), 0);
  return parts;
}

Result<std::vector<std::string>> DecodeKeys(const TrieParts& parts, std::size_t max_key_bytes) {
  const auto& bitmap = parts.label_bitmap;
  if (bitmap.empty() || bitmap.size() * 64 > 0x7fffffffu) return Fail(Inconsistent());
  std::size_t last_one = 0, ones = 0;
  for (std::size_t w = 0; w < bitmap.size(); ++w) {
    if (bitmap[w] == 0) continue;
    ones += static_cast<std::size_t>(__builtin_popcountll(bitmap[w]));
    last_one = w * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(bitmap[w]));
  }
  // n nodes: n closing ones, and one 0 bit and one label per edge, n - 1 edges.
  if (ones == 0 || last_one + 1 - ones != ones - 1 || parts.labels.size() != ones - 1) return Fail(Inconsistent());

  // Node c >= 1 is reached by the edge of the c-th 0 bit, which sits among
  // the edges of its parent: the node whose closing bit comes next. Breadth
  // first numbering puts every node after its parent; parts where it does
  // not would make a cycle.
  std::vector<std::uint32_t> parent(ones, 0), depth(ones, 0);
  std::uint32_t node = 0, child = 0;
  for (std::size_t p = 0; p <= last_one; ++p) {
    if (GetBit(bitmap, p)) {
      ++node;
      continue;
    }
    ++child;
    if (child <= node) return Fail(Inconsistent());
    parent[child] = node;
    depth[child] = depth[node] + 1;
  }

  std::size_t total = 0;
  for (std::size_t i = 0; i < ones; ++i) {
    if (GetBit(parts.leaves, i)) total += depth[i];
  }
  if (total > max_key_bytes) return Fail(Error::New("domain set is too large", ErrorKind::kInvalid));
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < ones; ++i) {
    if (!GetBit(parts.leaves, i)) continue;
    std::string key(depth[i], '\0');
    for (std::uint32_t c = i, at = depth[i]; c != 0; c = parent[c]) key[--at] = static_cast<char>(parts.labels[c - 1]);
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace harlix::component::trie
