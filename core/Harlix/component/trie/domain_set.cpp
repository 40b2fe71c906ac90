// GCC 12 reports a false -Wrestrict in std::string::insert as inlined from
// DomainTrie::Foreach (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "Harlix/component/trie/domain_set.h"

#include <algorithm>
#include <bit>

namespace harlix::component::trie {
namespace {

constexpr std::uint32_t kSelectSample = 32;

// Per-byte counts of set bits, without the library call that std::popcount
// becomes when the build may not assume the POPCNT instruction.
constexpr std::uint64_t ByteCounts(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  return (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
}

constexpr std::uint32_t PopCount(std::uint64_t x) {
  return static_cast<std::uint32_t>((ByteCounts(x) * 0x0101010101010101ULL) >> 56);
}

// Position (0..63) of the set bit with index k (from 0) of `x`.
std::uint32_t SelectInWord(std::uint64_t x, std::uint32_t k) {
  // Byte i of `sums` holds the set bits of bytes 0..i.
  const std::uint64_t sums = ByteCounts(x) * 0x0101010101010101ULL;
  std::uint32_t byte = 0;
  while (((sums >> (byte * 8)) & 0xff) <= k) ++byte;
  if (byte > 0) k -= static_cast<std::uint32_t>((sums >> ((byte - 1) * 8)) & 0xff);
  std::uint64_t b = (x >> (byte * 8)) & 0xff;
  for (; k > 0; --k) b &= b - 1;
  return byte * 8 + static_cast<std::uint32_t>(std::countr_zero(b));
}

void SetBit(std::vector<std::uint64_t>& words, std::size_t i) {
  if (words.size() <= i / 64) words.resize(i / 64 + 1, 0);
  words[i / 64] |= std::uint64_t{1} << (i % 64);
}

}  // namespace

void ReverseInto(std::string_view s, char* out) {
  std::size_t end = s.size();
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i + 1;
    // Continuation bytes stay with the byte that leads their sequence.
    while (j < s.size() && j - i < 4 && (static_cast<unsigned char>(s[j]) & 0xc0) == 0x80) ++j;
    end -= j - i;
    std::copy(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(j), out + end);
    i = j;
  }
}

std::string ReverseByCodePoints(std::string_view s) {
  std::string out(s.size(), '\0');
  ReverseInto(s, out.data());
  return out;
}

DomainSetPtr NewDomainSet(const DomainTrie<Empty>& trie) {
  std::vector<std::string> keys;
  trie.Foreach([&](const std::string& text, const Empty&) {
    keys.push_back(ReverseByCodePoints(text));
    return true;
  });
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return nullptr;

  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  struct Range {
    std::uint32_t start, end, column;
  };
  std::vector<Range> queue{{0, static_cast<std::uint32_t>(keys.size()), 0}};
  std::size_t bit = 0;
  for (std::size_t node = 0; node < queue.size(); ++node) {
    auto [start, end, column] = queue[node];
    if (keys[start].size() == column) {
      SetBit(set->leaves_, node);
      ++start;
    }
    while (start < end) {
      const char c = keys[start][column];
      std::uint32_t run = start;
      while (run < end && keys[run][column] == c) ++run;
      set->labels_.push_back(static_cast<std::uint8_t>(c));
      ++bit;  // the edge's 0 bit
      queue.push_back({start, run, column + 1});
      start = run;
    }
    SetBit(set->label_bitmap_, bit++);
  }
  set->leaves_.resize(std::max(set->leaves_.size(), (queue.size() + 63) / 64), 0);
  set->Init();
  return set;
}

Result<DomainSetPtr> DomainSet::FromParts(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> label_bitmap,
                                          std::vector<std::uint8_t> labels) {
  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  set->leaves_ = std::move(leaves);
  set->label_bitmap_ = std::move(label_bitmap);
  set->labels_ = std::move(labels);
  if (!set->Init()) return Fail(Error::New("domain set is inconsistent", ErrorKind::kInvalid));
  return DomainSetPtr(std::move(set));
}

bool DomainSet::Init() {
  const std::size_t words = label_bitmap_.size();
  if (words == 0 || words * 64 > 0x7fffffffu) return false;
  words_.resize(words);
  selects_.clear();
  std::uint32_t ones = 0;
  std::uint32_t last_one = 0;
  for (std::size_t w = 0; w < words; ++w) {
    words_[w] = {label_bitmap_[w], ones};
    std::uint64_t x = label_bitmap_[w];
    while (x != 0) {
      const auto pos = static_cast<std::uint32_t>(w * 64 + std::countr_zero(x));
      if (ones % kSelectSample == 0) selects_.push_back(static_cast<std::int32_t>(pos));
      last_one = pos;
      ++ones;
      x &= x - 1;
    }
  }
  label_bitmap_ = {};
  // n nodes: n closing ones, and one 0 bit and one label per edge, n - 1 edges.
  if (ones == 0) return false;
  const std::uint32_t zeros = last_one + 1 - ones;
  return zeros == ones - 1 && zeros == labels_.size();
}

std::vector<std::uint64_t> DomainSet::LabelBitmap() const {
  std::vector<std::uint64_t> out;
  out.reserve(words_.size());
  for (const RankedWord& w : words_) out.push_back(w.bits);
  return out;
}

std::uint32_t DomainSet::Rank1(std::uint32_t p) const {
  const std::uint64_t mask = (std::uint64_t{2} << (p & 63)) - 1;
  const RankedWord& w = words_[p >> 6];
  return w.rank + PopCount(w.bits & mask);
}

std::uint32_t DomainSet::SelectIthOne(std::uint32_t i) const {
  std::size_t w = static_cast<std::uint32_t>(selects_[i / kSelectSample]) >> 6;
  while (w + 1 < words_.size() && words_[w + 1].rank <= i) ++w;
  return static_cast<std::uint32_t>(w * 64) + SelectInWord(words_[w].bits, i - words_[w].rank);
}

std::uint32_t DomainSet::EdgeCount(std::uint32_t pos) const {
  std::uint32_t count = 0;
  for (;;) {
    const std::uint64_t rest = words_[pos >> 6].bits >> (pos & 63);
    if (rest != 0) return count + static_cast<std::uint32_t>(std::countr_zero(rest));
    const std::uint32_t step = 64 - (pos & 63);
    count += step;
    pos += step;
  }
}

bool DomainSet::Has(std::string_view domain) const {
  // Keys of ordinary length are reversed on the stack; longer ones on the heap.
  char stack_key[256];
  std::string heap_key;
  char* k = stack_key;
  if (domain.size() > sizeof stack_key) {
    heap_key.resize(domain.size());
    k = heap_key.data();
  }
  ReverseInto(domain, k);
  for (std::size_t j = 0; j < domain.size(); ++j) {
    if (k[j] >= 'A' && k[j] <= 'Z') k[j] = static_cast<char>(k[j] - 'A' + 'a');
  }
  const std::string_view key(k, domain.size());

  // A "*" edge passed on the way, retried when the exact path fails.
  struct Cursor {
    std::uint32_t pos;
    std::uint32_t index;
  };
  Cursor stack_cursors[16];
  std::vector<Cursor> more_cursors;
  std::size_t cursor_count = 0;
  auto push = [&](Cursor c) {
    if (cursor_count < std::size(stack_cursors)) {
      stack_cursors[cursor_count] = c;
    } else {
      more_cursors.push_back(c);
    }
    ++cursor_count;
  };
  auto pop = [&]() {
    --cursor_count;
    if (cursor_count < std::size(stack_cursors)) return stack_cursors[cursor_count];
    const Cursor c = more_cursors.back();
    more_cursors.pop_back();
    return c;
  };

  std::uint32_t node = 0, pos = 0;
  std::uint32_t i = 0;
  const auto size = static_cast<std::uint32_t>(key.size());
  for (;;) {
    if (i < size) {
      // The node's edges, from `pos` up to its closing bit, carry sorted
      // labels; those before the key byte's edge are the ones a walk in
      // order would meet first: "+" answers at once, "*" is remembered.
      const auto c = static_cast<std::uint8_t>(key[i]);
      const std::uint32_t first = pos - node;
      const std::uint8_t* labels = labels_.data() + first;
      const std::uint32_t n = EdgeCount(pos);
      std::uint32_t e = 0;
      const std::uint8_t* hit = nullptr;
      for (; e < n && labels[e] <= '+' && labels[e] <= c; ++e) {
        if (labels[e] == '+') return true;
        if (labels[e] == '*') {
          push({pos + e, i});
        } else if (labels[e] == c) {
          hit = labels + e;
          break;
        }
      }
      if (!hit && c > '+') {
        hit = std::lower_bound(labels + e, labels + n, c);
        if (hit == labels + n || *hit != c) hit = nullptr;
      }
      if (hit) {
        node = CountZeros(pos + static_cast<std::uint32_t>(hit - labels));
        pos = FirstEdge(node);
        ++i;
        continue;
      }
    } else if (IsLeaf(node)) {
      return true;
    }
    // No edge for this byte, or the key ended on a node that stores nothing
    // (so "*.b.c" still covers "y.b.c" beside "x.y.b.c"): let the most
    // recent "*" take one whole label instead.
    for (;;) {
      if (cursor_count == 0) return false;
      const Cursor cursor = pop();
      const std::uint32_t star = CountZeros(cursor.pos);
      const std::size_t dot = key.find('.', cursor.index);
      if (dot == std::string_view::npos) {
        if (IsLeaf(star)) return true;
        continue;
      }
      const std::uint32_t p = FirstEdge(star);
      const std::uint8_t* labels = labels_.data() + (p - star);
      const std::uint32_t n = EdgeCount(p);
      const std::uint8_t* found = std::find(labels, labels + n, '.');
      if (found == labels + n) return false;
      // Go on from that "." edge itself, which the key's "." then follows.
      node = star;
      pos = p + static_cast<std::uint32_t>(found - labels);
      i = static_cast<std::uint32_t>(dot);
      break;
    }
  }
}

std::size_t DomainSet::MemoryBytes() const {
  return leaves_.capacity() * 8 + words_.capacity() * sizeof(RankedWord) + labels_.capacity() +
         selects_.capacity() * 4 + sizeof(DomainSet);
}

}  // namespace harlix::component::trie
