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

// Lower-cases `domain` and splits it at "."; false when the text is empty,
// ends with ".", begins or ends with white space, or has an empty label other
// than the first.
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
  Error Insert(std::string_view domain, T data) {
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
  void Foreach(const std::function<bool(const std::string&, const T&)>& f) const {
    std::vector<std::string_view> labels;
    Walk(root_, labels, f);
  }

 private:
  void InsertParts(std::span<const std::string> parts, T data) {
    Node<T>* n = &root_;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) n = n->GetOrNewChild(*it);
    n->inited_ = true;
    n->data_ = std::move(data);
  }

  static const Node<T>* SearchParts(const Node<T>* n, std::span<const std::string> parts) {
    if (parts.empty()) return n;
    auto rest = parts.first(parts.size() - 1);
    if (const Node<T>* c = n->GetChild(parts.back())) {
      if (const Node<T>* r = SearchParts(c, rest); r && r->inited_) return r;
    }
    if (const Node<T>* c = n->GetChild(kWildcard)) {
      if (const Node<T>* r = SearchParts(c, rest); r && r->inited_) return r;
    }
    return n->GetChild(kDotWildcard);
  }

  // Returns false once the callback asked to stop.
  static bool Walk(const Node<T>& n, std::vector<std::string_view>& labels,
                   const std::function<bool(const std::string&, const T&)>& f) {
    if (n.inited_ && !labels.empty()) {
      std::string text;
      for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        if (it != labels.rbegin()) text += '.';
        text += *it;
      }
      if (text.starts_with('.')) text.insert(0, kComplexWildcard);
      if (!f(text, n.data_)) return false;
    }
    bool go_on = true;
    n.ForEachChild([&](const std::string& label, const Node<T>& child) {
      if (!go_on) return;
      labels.push_back(label);
      go_on = Walk(child, labels, f);
      labels.pop_back();
    });
    return go_on;
  }

  Node<T> root_;
};

template <class T>
DomainTrie<T> New() {
  return DomainTrie<T>();
}

}  // namespace harlix::component::trie
