// A label trie mapping domain patterns ("a.b.c", "*.b.c", ".b.c", "+.b.c") to
// values, answering the best pattern for a name: exact labels before "*",
// "*" before the leading-dot wildcard.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/trie/node.h"

namespace harlix::component::trie {

inline constexpr std::string_view kWildcard = "*";
inline constexpr std::string_view kDotWildcard = "";
inline constexpr std::string_view kComplexWildcard = "+";

// The error of Insert for a pattern that ValidAndSplitDomain refuses.
const Error& ErrInvalidDomain();

// The most a domain name can hold. A leading "+" or empty wildcard label of a
// pattern is not counted: it stands for labels in front of the name.
inline constexpr size_t kMaxDomainBytes = 253;
inline constexpr size_t kMaxDomainLabels = 127;

// An error naming `domain` (shortened) when it is longer than a domain name
// can be; nothing otherwise.
Error CheckDomainLength(std::string_view domain);

// At most the first 64 bytes of `text`, with "..." when it is longer: how an
// over-long entry is named in errors and log lines.
std::string ShortenForMessage(std::string_view text);

// Lower-cases `domain` and splits it at "."; false when the text is empty,
// ends with ".", begins or ends with white space, has an empty label other
// than the first, or is longer than CheckDomainLength allows.
std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain);

// A value-less marker for tries that only collect patterns.
struct Empty {};

template <class T>
class DomainTrie {
 public:
  DomainTrie() = default;
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&&) noexcept = default;

  // Adds the pattern with `data`; inserting a pattern again replaces its value.
  // An over-long pattern is refused with CheckDomainLength's error.
  Error Insert(std::string_view domain, T data) {
    if (Error e = CheckDomainLength(domain)) return e;
    auto [parts, valid] = ValidAndSplitDomain(domain);
    if (!valid) return ErrInvalidDomain();
    if (parts.front() == kComplexWildcard) {
      InsertParts(std::span<const std::string>(parts).subspan(1), data);
      parts.front() = std::string(kDotWildcard);
    }
    InsertParts(parts, std::move(data));
    return {};
  }

  // The node of the best pattern covering `domain`, or null.
  const Node<T>* Search(std::string_view domain) const {
    auto [parts, valid] = ValidAndSplitDomain(domain);
    if (!valid || parts.front().empty()) return nullptr;
    const Node<T>* n = SearchParts(&root_, parts);
    return n && n->inited_ ? n : nullptr;
  }

  // Compacts the trie once all patterns are in.
  void Optimize() { root_.Optimize(); }

  bool IsEmpty() const { return !root_.HasChild(); }

  // Calls f(pattern, value) for every stored pattern until f answers false;
  // a leading-dot pattern is reported with "+" in front.
  void Foreach(const std::function<bool(const std::string&, const T&)>& f) const { Walk(root_, f); }

 private:
  void InsertParts(std::span<const std::string> parts, T data) {
    Node<T>* n = &root_;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) n = n->GetOrNewChild(*it);
    n->inited_ = true;
    n->data_ = std::move(data);
  }

  // The best node under `n` for `parts`, taken from the last label: at each
  // level the exact label first, as deep as it leads, then "*", then the
  // empty label's child whatever labels remain. A node found on a path that
  // holds no value sends the search back to the next alternative. The
  // pending levels live on a heap stack, so no name's depth reaches the
  // thread's stack.
  static const Node<T>* SearchParts(const Node<T>* n, std::span<const std::string> parts) {
    struct Level {
      const Node<T>* node;
      size_t left;    // labels not yet consumed above this level
      int tried = 0;  // 0: nothing yet, 1: the exact label, 2: "*" as well
    };
    std::vector<Level> levels{{n, parts.size()}};
    const Node<T>* found = nullptr;  // the answer of the level last finished
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.left == 0) {
        found = level.node;
        levels.pop_back();
        continue;
      }
      if (level.tried > 0 && found && found->inited_) {
        levels.pop_back();  // a deeper level answered: pass it up
        continue;
      }
      const Node<T>* next = nullptr;
      while (!next && level.tried < 2) {
        next = level.node->GetChild(level.tried == 0 ? std::string_view(parts[level.left - 1]) : kWildcard);
        ++level.tried;
      }
      if (next) {
        const size_t left = level.left - 1;
        levels.push_back({next, left});
        continue;
      }
      found = level.node->GetChild(kDotWildcard);
      levels.pop_back();
    }
    return found;
  }

  // Reports every node holding a value, depth first over a heap stack;
  // returns false once the callback asked to stop.
  static bool Walk(const Node<T>& root, const std::function<bool(const std::string&, const T&)>& f) {
    struct Pending {
      const Node<T>* node;
      const std::string* label;
      size_t depth;  // labels above it, the root's children at 0
    };
    std::vector<Pending> pending;
    std::vector<std::string_view> labels;
    root.ForEachChild([&](const std::string& label, const Node<T>& child) { pending.push_back({&child, &label, 0}); });
    while (!pending.empty()) {
      const Pending p = pending.back();
      pending.pop_back();
      labels.resize(p.depth);
      labels.push_back(*p.label);
      if (p.node->inited_) {
        // A text that would begin with "." (an empty first label) begins
        // with "+." instead.
        std::string text(labels.back().empty() ? kComplexWildcard : std::string_view());
        for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
          if (it != labels.rbegin()) text += '.';
          text += *it;
        }
        if (!f(text, p.node->data_)) return false;
      }
      p.node->ForEachChild([&](const std::string& label, const Node<T>& child) {
        pending.push_back({&child, &label, p.depth + 1});
      });
    }
    return true;
  }

  Node<T> root_;
};

template <class T>
DomainTrie<T> New() {
  return DomainTrie<T>();
}

}  // namespace harlix::component::trie
