// GCC 12 reports a false -Wrestrict in std::string::insert as inlined from
// DomainTrie::Foreach (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "Harlix/component/trie/domain_set.h"

#include <algorithm>
#include <set>

namespace harlix::component::trie {
namespace {

// The key bytes a set read from stored parts may hold: so many per trie node
// and a fixed allowance. Real lists hold a few bytes per node; a chain with a
// leaf on every node would hold its length squared.
constexpr std::size_t kKeyBytesPerNode = 16;
constexpr std::size_t kKeyBytesAllowance = std::size_t{16} << 20;

constexpr std::string_view kBelowSuffix = ".+";
constexpr std::string_view kBelowAll = "+";

// Positions of the labels of `key` that are "*", from 0.
std::vector<std::uint32_t> StarPositions(std::string_view key) {
  std::vector<std::uint32_t> out;
  std::uint32_t label = 0;
  for (std::size_t start = 0;; ++label) {
    const std::size_t dot = key.find('.', start);
    if (key.substr(start, dot - start) == "*") out.push_back(label);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// The bit of a key of `labels` labels in a label-count mask.
std::uint64_t LabelBit(std::size_t labels) { return std::uint64_t{1} << (std::min<std::size_t>(labels, 64) - 1); }

}  // namespace

void ReverseInto(std::string_view s, char* out) {
  std::size_t end = s.size();
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i + 1;
    // Continuation bytes stay with the byte that leads their sequence.
    while (j < s.size() && j - i < 4 && (static_cast<unsigned char>(s[j]) & 0xc0) == 0x80) ++j;
    end -= j - i;
    for (std::size_t k = i; k < j; ++k) out[end + k - i] = s[k];
    i = j;
  }
}

std::string ReverseByCodePoints(std::string_view s) {
  std::string out(s.size(), '\0');
  ReverseInto(s, out.data());
  return out;
}

Result<std::shared_ptr<DomainSet>> DomainSet::FromKeys(const std::vector<std::string>& keys) {
  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  // A key "x.+" is kept as "x" with a flag, beside the key "x" itself.
  std::vector<KeyTable::Key> entries;
  entries.reserve(keys.size());
  for (const std::string& k : keys) {
    if (k == kBelowAll) {
      set->covers_all_ = true;
    } else if (k.ends_with(kBelowSuffix)) {
      entries.push_back({std::string_view(k).substr(0, k.size() - kBelowSuffix.size()), kBelow});
    } else {
      entries.push_back({k, kExact});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const KeyTable::Key& a, const KeyTable::Key& b) { return a.text < b.text; });
  std::vector<KeyTable::Key> merged;
  std::size_t bytes = 0;
  std::set<std::vector<std::uint32_t>> stars;
  for (KeyTable::Key& e : entries) {
    if (!merged.empty() && merged.back().text == e.text) {
      merged.back().flags |= e.flags;
      continue;
    }
    bytes += KeyTable::EntryBytes(e.text.size());
    if (auto positions = StarPositions(e.text); !positions.empty()) stars.insert(std::move(positions));
    merged.push_back(std::move(e));
  }
  if (bytes >= KeyTable::kMaxBytes) return Fail(Error::New("domain set is too large", ErrorKind::kInvalid));
  for (const KeyTable::Key& e : merged) {
    const std::uint64_t bit = LabelBit(static_cast<std::size_t>(std::count(e.text.begin(), e.text.end(), '.')) + 1);
    if (e.flags & kBelow) set->below_labels_ |= bit;
    if (e.flags & kExact) set->exact_labels_ |= bit;
  }
  set->star_positions_.assign(stars.begin(), stars.end());
  set->table_ = KeyTable(merged);
  return set;
}

DomainSetPtr NewDomainSet(const DomainTrie<Empty>& trie) {
  std::vector<std::string> keys;
  trie.Foreach([&](const std::string& text, const Empty&) {
    keys.push_back(ReverseByCodePoints(text));
    return true;
  });
  if (keys.empty()) return nullptr;
  auto set = DomainSet::FromKeys(keys);
  return set ? DomainSetPtr(std::move(*set)) : nullptr;
}

Result<DomainSetPtr> DomainSet::FromParts(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> label_bitmap,
                                          std::vector<std::uint8_t> labels) {
  const std::size_t budget = kKeyBytesPerNode * (labels.size() + 1) + kKeyBytesAllowance;
  auto keys = DecodeKeys({std::move(leaves), std::move(label_bitmap), std::move(labels)}, budget);
  if (!keys) return Fail(keys.error());
  auto set = FromKeys(*keys);
  if (!set) return Fail(set.error());
  return DomainSetPtr(std::move(*set));
}

TrieParts DomainSet::StoredParts() const {
  std::vector<std::string> keys;
  if (covers_all_) keys.emplace_back(kBelowAll);
  table_.ForEach([&](std::string_view text, std::uint8_t flags) {
    if (flags & kExact) keys.emplace_back(text);
    if (flags & kBelow) keys.push_back(std::string(text) + std::string(kBelowSuffix));
  });
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return EncodeKeys(keys);
}

bool DomainSet::Has(std::string_view domain) const {
  if (domain.empty()) return false;
  if (covers_all_) return true;
  // Keys of ordinary length are reversed on the stack; longer ones on the heap.
  char stack_key[256];
  std::string heap_key;
  char* k = stack_key;
  if (domain.size() > sizeof stack_key) {
    heap_key.resize(domain.size());
    k = heap_key.data();
  }
  // Reversed and lower-cased in one pass; a name with bytes beyond ASCII is
  // reversed by code points instead.
  const std::size_t n = domain.size();
  bool ascii = true;
  for (std::size_t j = 0; j < n; ++j) {
    const char c = domain[j];
    ascii &= static_cast<unsigned char>(c) < 0x80;
    k[n - 1 - j] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!ascii) {
    ReverseInto(domain, k);
    for (std::size_t j = 0; j < n; ++j) {
      if (k[j] >= 'A' && k[j] <= 'Z') k[j] = static_cast<char>(k[j] - 'A' + 'a');
    }
  }
  const std::string_view key(k, n);
  if (CoveredAsIs(key, 0)) return true;
  return !star_positions_.empty() && CoveredWithStars(key);
}

bool DomainSet::CoveredAsIs(std::string_view key, std::size_t fixed) const {
  // The probes of a name: each label boundary for a "+" key, the whole name
  // for an exact key. Their buckets' offsets, then their entries, are
  // fetched together before any is read.
  struct Probe {
    std::uint64_t hash;
    std::size_t len;
    std::uint8_t flag;
  };
  Probe probes[32];
  std::size_t count = 0;
  const auto run = [&] {
    for (std::size_t i = 0; i < count; ++i) table_.Prefetch(probes[i].hash);
    if (count > 1) {
      for (std::size_t i = 0; i < count; ++i) table_.PrefetchEntries(probes[i].hash);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (table_.Find(probes[i].hash, key.substr(0, probes[i].len)) & probes[i].flag) return true;
    }
    count = 0;
    return false;
  };
  PrefixHasher hasher(table_.Seed(), key);
  std::size_t labels = 1;  // in the prefix that ends at `dot`
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1), ++labels) {
    if (labels <= fixed || !(below_labels_ & LabelBit(labels))) continue;
    probes[count++] = {hasher.Of(dot), dot, kBelow};
    if (count == std::size(probes) && run()) return true;
  }
  if (exact_labels_ & LabelBit(labels)) probes[count++] = {hasher.Of(key.size()), key.size(), kExact};
  return run();
}

bool DomainSet::CoveredWithStars(std::string_view key) const {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = key.find('.', start);
    labels.push_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // For each arrangement of "*" labels the keys hold: the name with its
  // labels there replaced by "*", looked up past the last of them.
  std::string replaced;
  for (const auto& positions : star_positions_) {
    if (positions.back() >= labels.size()) continue;
    replaced.clear();
    std::size_t next = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) replaced += '.';
      if (next < positions.size() && positions[next] == i) {
        replaced += '*';
        ++next;
      } else {
        replaced += labels[i];
      }
    }
    if (CoveredAsIs(replaced, positions.back())) return true;
  }
  return false;
}

std::size_t DomainSet::MemoryBytes() const {
  std::size_t stars = star_positions_.capacity() * sizeof(star_positions_[0]);
  for (const auto& p : star_positions_) stars += p.capacity() * 4;
  return table_.MemoryBytes() + stars + sizeof(DomainSet);
}

}  // namespace harlix::component::trie
