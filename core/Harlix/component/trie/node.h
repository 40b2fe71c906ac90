// One node of the domain trie: its children by label (a single child needs no
// map) and the value of the pattern that ends here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace harlix::component::trie {

template <class T>
class DomainTrie;

template <class T>
class Node {
 public:
  Node() = default;
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  // Frees the subtree one node at a time: a chain of a name's labels must not
  // become a chain of nested destructor calls.
  ~Node() {
    if (!HasChild()) return;
    std::vector<std::unique_ptr<Node>> doomed;
    TakeChildren(doomed);
    while (!doomed.empty()) {
      std::unique_ptr<Node> n = std::move(doomed.back());
      doomed.pop_back();
      n->TakeChildren(doomed);
    }
  }

  // The value stored for the pattern ending here.
  const T& Data() const { return data_; }
  bool Inited() const { return inited_; }

 private:
  friend class DomainTrie<T>;
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>>;

  Node* GetChild(std::string_view label) const {
    if (child_map_) {
      auto it = child_map_->find(std::string(label));
      return it == child_map_->end() ? nullptr : it->second.get();
    }
    if (child_node_ && child_str_ == label) return child_node_.get();
    return nullptr;
  }

  bool HasChild() const { return child_map_ || child_node_; }

  Node* GetOrNewChild(std::string_view label) {
    if (Node* n = GetChild(label)) return n;
    auto fresh = std::make_unique<Node>();
    Node* out = fresh.get();
    if (!child_map_ && !child_node_) {
      child_str_ = std::string(label);
      child_node_ = std::move(fresh);
      return out;
    }
    if (!child_map_) {
      // A second child: only now is a map worth its memory.
      child_map_ = std::make_unique<ChildMap>();
      child_map_->emplace(std::move(child_str_), std::move(child_node_));
      child_str_.clear();
    }
    child_map_->emplace(std::string(label), std::move(fresh));
    return out;
  }

  // Calls f(label, child) for every child.
  template <class F>
  void ForEachChild(F&& f) const {
    if (child_map_) {
      for (const auto& [label, child] : *child_map_) f(label, *child);
    } else if (child_node_) {
      f(child_str_, *child_node_);
    }
  }

  // Compacts this node and, through a heap stack, every node below it.
  void Optimize() {
    std::vector<Node*> todo{this};
    while (!todo.empty()) {
      Node* n = todo.back();
      todo.pop_back();
      n->CompactOwnChildren();
      n->ForEachChild([&](const std::string&, const Node& child) { todo.push_back(const_cast<Node*>(&child)); });
    }
  }

  void CompactOwnChildren() {
    if (child_map_) {
      if (child_map_->empty()) {
        child_map_.reset();
      } else if (child_map_->size() == 1) {
        auto it = child_map_->begin();
        child_str_ = it->first;
        child_node_ = std::move(it->second);
        child_map_.reset();
      } else {
        // Rebuild at the exact size so the buckets of a grown map are released.
        auto fresh = std::make_unique<ChildMap>();
        fresh->reserve(child_map_->size());
        for (auto& [label, child] : *child_map_) fresh->emplace(label, std::move(child));
        child_map_ = std::move(fresh);
        return;
      }
    }
    if (child_node_) child_str_.shrink_to_fit();
  }

  // Moves every child into `out`, leaving this node without children.
  void TakeChildren(std::vector<std::unique_ptr<Node>>& out) {
    if (child_map_) {
      for (auto& [label, child] : *child_map_) out.push_back(std::move(child));
      child_map_.reset();
    }
    if (child_node_) out.push_back(std::move(child_node_));
    child_str_.clear();
  }

  std::unique_ptr<ChildMap> child_map_;
  std::unique_ptr<Node> child_node_;
  std::string child_str_;
  bool inited_ = false;
  T data_{};
};

}  // namespace harlix::component::trie
