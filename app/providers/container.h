// The reactive state container. A provider names a piece of state: a notifier
// (a slice of GlobalState that the app sets) or a selector (a value computed
// from other providers). The container makes a provider's node on first use,
// shares it between everyone who asks for the same provider name, and drops
// it as soon as no subscription holds it; the next use makes it again from
// GlobalState. Everything runs on the UI thread, without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/state/global_state.h"

namespace norvane {

class ProviderContainer;

class NodeBase : public std::enable_shared_from_this<NodeBase> {
 public:
  virtual ~NodeBase() = default;
  virtual void removeListener(std::uint64_t id) = 0;
};

// Keeps a node alive with one listener attached; dropping it detaches the
// listener and lets the node go when nothing else holds it.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<NodeBase> node, std::uint64_t id) : node_(std::move(node)), id_(id) {}
  Subscription(Subscription&& other) noexcept : node_(std::move(other.node_)), id_(other.id_) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      node_ = std::move(other.node_);
      id_ = other.id_;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto node = std::move(node_)) node->removeListener(id_);
  }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  std::shared_ptr<NodeBase> node_;
  std::uint64_t id_ = 0;
};

// A node with a current value and listeners told of each published change.
template <class T>
class ValueNode : public NodeBase {
 public:
  using Listener = std::function<void(const T& previous, const T& next)>;

  const T& value() const { return *value_; }
  std::shared_ptr<const T> snapshot() const { return value_; }

  Subscription listen(Listener listener) {
    const auto id = ++lastId_;
    listeners_.emplace(id, std::move(listener));
    return Subscription(shared_from_this(), id);
  }
  void removeListener(std::uint64_t id) override { listeners_.erase(id); }
  std::size_t listenerCount() const { return listeners_.size(); }

 protected:
  explicit ValueNode(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

  // Makes `next` the value, then tells the listeners. A listener may set
  // values or subscribe again; the ones removed meanwhile are skipped.
  void publish(T next) {
    // A listener may drop the last subscription holding this node.
    const auto self = this->shared_from_this();
    auto previous = std::exchange(value_, std::make_shared<const T>(std::move(next)));
    const auto current = value_;
    const auto ids = listenerIds();
    for (const auto id : ids) {
      auto it = listeners_.find(id);
      if (it == listeners_.end()) continue;
      const Listener listener = it->second;  // the listener may remove itself
      listener(*previous, *current);
    }
  }

 private:
  std::vector<std::uint64_t> listenerIds() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(listeners_.size());
    for (const auto& entry : listeners_) ids.push_back(entry.first);
    return ids;
  }

  std::shared_ptr<const T> value_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t lastId_ = 0;
};

// How a notifier decides that a new value is a change: by value (records
// field by field) or by identity (a list handed to a setter is always a new
// list object, so every set is a change).
enum class ChangeTest { byValue, byIdentity };

// A slice of GlobalState that the app sets.
template <class T>
struct StateProvider {
  std::string name;
  std::function<T(const GlobalState&)> read;
  // The mirror: writes the slice into GlobalState and nothing else.
  std::function<void(GlobalState&, const T&)> write;
  ChangeTest changeTest = ChangeTest::byValue;
};

class Watcher;

// A value computed from other providers, recomputed when one of them changes;
// its listeners hear only of values that differ from the previous one.
template <class T>
struct Selector {
  std::string name;
  std::function<T(Watcher&)> compute;
};

template <class T>
class StateNode final : public ValueNode<T> {
 public:
  StateNode(const StateProvider<T>& provider, GlobalState& state)
      : ValueNode<T>(provider.read(state)), provider_(provider), state_(state) {}

  // The change test, then the mirror into GlobalState, then the listeners.
  void set(T next) {
    if (provider_.changeTest == ChangeTest::byValue && !(next != this->value())) return;
    provider_.write(state_, next);
    this->publish(std::move(next));
  }

 private:
  StateProvider<T> provider_;
  GlobalState& state_;
};

class Watcher {
 public:
  explicit Watcher(ProviderContainer& container, std::function<void()> onChange)
      : container_(container), onChange_(std::move(onChange)) {}

  // The provider's current value, valid while this watcher lives (the
  // watcher keeps what it handed out, even when the value changes meanwhile).
  template <class T>
  const T& watch(const StateProvider<T>& provider);
  template <class T>
  const T& watch(const Selector<T>& provider);

  std::map<std::string, Subscription> takeSubscriptions() { return std::move(subscriptions_); }
  // Plain reads of GlobalState, for selectors whose value is computed there.
  GlobalState& globalState();

 private:
  template <class Node>
  auto watchNode(const std::string& name, std::shared_ptr<Node> node);

  template <class T>
  const T& keep(std::shared_ptr<const T> value) {
    const T& kept = *value;
    kept_.push_back(std::move(value));
    return kept;
  }

  ProviderContainer& container_;
  std::function<void()> onChange_;
  std::map<std::string, Subscription> subscriptions_;
  std::vector<std::shared_ptr<const void>> kept_;
};

template <class T>
class ComputedNode final : public ValueNode<T> {
 public:
  static std::shared_ptr<ComputedNode> make(ProviderContainer& container, const Selector<T>& selector) {
    auto node = std::shared_ptr<ComputedNode>(new ComputedNode(container, selector));
    node->recompute(false);
    return node;
  }

 private:
  ComputedNode(ProviderContainer& container, const Selector<T>& selector)
      : ValueNode<T>(T{}), container_(container), selector_(selector) {}

  void recompute(bool notify) {
    std::weak_ptr<NodeBase> weak = this->weak_from_this();
    Watcher watcher(container_, [weak] {
      if (auto self = weak.lock()) std::static_pointer_cast<ComputedNode>(self)->recompute(true);
    });
    T next = selector_.compute(watcher);
    // New subscriptions first, so inputs watched before and after stay alive.
    auto subscriptions = watcher.takeSubscriptions();
    std::swap(dependencies_, subscriptions);
    if (!notify) {
      this->publish(std::move(next));
    } else if (next != this->value()) {
      this->publish(std::move(next));
    }
  }

  ProviderContainer& container_;
  Selector<T> selector_;
  std::map<std::string, Subscription> dependencies_;
};

class ProviderContainer {
 public:
  explicit ProviderContainer(GlobalState& state = GlobalState::instance()) : state_(state) {}

  GlobalState& globalState() { return state_; }

  // The live node of the provider, made now when there is none.
  template <class T>
  std::shared_ptr<StateNode<T>> node(const StateProvider<T>& provider) {
    if (auto live = find<StateNode<T>>(provider.name)) return live;
    auto made = std::make_shared<StateNode<T>>(provider, state_);
    nodes_[provider.name] = made;
    return made;
  }
  template <class T>
  std::shared_ptr<ComputedNode<T>> node(const Selector<T>& selector) {
    if (auto live = find<ComputedNode<T>>(selector.name)) return live;
    auto made = ComputedNode<T>::make(*this, selector);
    nodes_[selector.name] = made;
    return made;
  }

  // The current value: the live node's, else the slice in GlobalState.
  template <class T>
  T read(const StateProvider<T>& provider) {
    if (auto live = find<StateNode<T>>(provider.name)) return live->value();
    return provider.read(state_);
  }
  template <class T>
  T read(const Selector<T>& selector) {
    return node(selector)->value();
  }

  // Sets the value: through the live node (change test, mirror, listeners),
  // or straight into GlobalState when no node is alive.
  template <class T>
  void set(const StateProvider<T>& provider, std::type_identity_t<T> value) {
    if (auto live = find<StateNode<T>>(provider.name)) {
      live->set(std::move(value));
    } else {
      provider.write(state_, value);
    }
  }
  template <class T, class F>
  void update(const StateProvider<T>& provider, F&& change) {
    set(provider, std::forward<F>(change)(read(provider)));
  }

  // Calls `listener` with the previous and the next value at each change; the
  // subscription keeps the provider alive.
  template <class P, class F>
  Subscription listen(const P& provider, F&& listener) {
    return node(provider)->listen(std::forward<F>(listener));
  }

  bool isAlive(const std::string& name) const {
    auto it = nodes_.find(name);
    return it != nodes_.end() && !it->second.expired();
  }

 private:
  template <class Node>
  std::shared_ptr<Node> find(const std::string& name) {
    auto it = nodes_.find(name);
    if (it == nodes_.end()) return nullptr;
    auto live = it->second.lock();
    if (!live) {
      nodes_.erase(it);
      return nullptr;
    }
    return std::static_pointer_cast<Node>(live);
  }

  GlobalState& state_;
  std::unordered_map<std::string, std::weak_ptr<NodeBase>> nodes_;
};

template <class Node>
auto Watcher::watchNode(const std::string& name, std::shared_ptr<Node> node) {
  if (!subscriptions_.contains(name)) {
    subscriptions_.emplace(name, node->listen([onChange = onChange_](const auto&, const auto&) { onChange(); }));
  }
  return node->snapshot();
}

inline GlobalState& Watcher::globalState() { return container_.globalState(); }

template <class T>
const T& Watcher::watch(const StateProvider<T>& provider) {
  return keep(watchNode(provider.name, container_.node(provider)));
}

template <class T>
const T& Watcher::watch(const Selector<T>& provider) {
  return keep(watchNode(provider.name, container_.node(provider)));
}

}  // namespace norvane
