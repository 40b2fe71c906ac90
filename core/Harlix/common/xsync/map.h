// Map: a concurrent hash map from K to V. Lookups take no lock and never
// wait; a writer locks only the bucket chain of its key; the table doubles or
// halves under one resize flag while lookups go on; the entry count lives in
// striped counters. A zero-valued Map is ready for use: its first table is
// made by the first operation.
//
// Layout: a table is an array of 64-byte root buckets, each holding a tag
// word (one 7-bit hash tag per slot, 0x80 for an empty slot), five entry
// slots, the link to an overflow bucket and the lock of the chain. Entries
// never change once published; an update publishes a new entry in the slot.
// Replaced entries, overflow buckets and retired tables are freed through
// epoch-based reclamation (epoch.h) once no lookup can reach them: a value
// that was replaced or deleted is destroyed a few milliseconds later on the
// reclaimer's thread, not inside the call that removed it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Harlix/common/xsync/epoch.h"
#include "Harlix/common/xsync/hash.h"
#include "Harlix/common/xsync/small_mutex.h"

namespace harlix::common::xsync {

// What a compute function asks of the map.
enum ComputeOp { ComputeCancel = 0, ComputeUpdate = 1, ComputeDelete = 2 };

namespace map_internal {

constexpr int kEntriesPerBucket = 5;
constexpr std::uint8_t kEmptySlotTag = 0x80;
constexpr std::uint64_t kEmptyMeta = 0x8080808080808080ULL;
constexpr std::uint64_t kSlotMask = 0x0000008080808080ULL;  // bit 7 of bytes 0 to 4
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::size_t kDefaultMinTableLen = 32;
constexpr std::size_t kMinStripes = 8;
constexpr std::size_t kMaxStripes = 32;
constexpr std::size_t kRangeBatch = 16 * kEntriesPerBucket;

constexpr std::uint64_t Broadcast(std::uint8_t b) { return kOnes * b; }
// Marks every zero slot byte (and possibly a 0x01 byte just above one).
constexpr std::uint64_t MarkZeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kSlotMask; }
constexpr int FirstMarkedByteIndex(std::uint64_t w) { return __builtin_ctzll(w) / 8; }
constexpr std::uint64_t SetByte(std::uint64_t w, std::uint8_t b, int i) {
  return (w & ~(0xFFULL << (i * 8))) | (static_cast<std::uint64_t>(b) << (i * 8));
}
constexpr std::uint64_t H1(std::uint64_t h) { return h >> 7; }
constexpr std::uint8_t H2(std::uint64_t h) { return static_cast<std::uint8_t>(h & 0x7F); }

// Load factor 0.75 over five slots a bucket: 3.75 entries a bucket.
constexpr std::int64_t GrowThreshold(std::size_t len) {
  return static_cast<std::int64_t>(len * kEntriesPerBucket * 3 / 4);
}
constexpr std::int64_t ShrinkThreshold(std::size_t len) {
  return static_cast<std::int64_t>(len * kEntriesPerBucket / 128);
}
constexpr std::size_t StripeCount(std::size_t len) {
  std::size_t s = len >> 10;
  return s < kMinStripes ? kMinStripes : (s > kMaxStripes ? kMaxStripes : s);
}

struct alignas(64) CounterStripe {
  std::atomic<std::int64_t> c{0};
};
static_assert(sizeof(CounterStripe) == 64);

enum MapResizeHint { resizeGrow = 0, resizeShrink = 1, resizeClear = 2 };
enum PreLookup { preLookupNone = 0, preLookupLoad = 1, preLookupDelete = 2 };

}  // namespace map_internal

struct MapInspector;  // test access to the internals

template <class K, class V, class Hash = KeyHash<K>>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    if (Table* t = table_.load()) DeleteTable(t, true);
  }

  // The key's value and true, or (V{}, false).
  std::pair<V, bool> Load(const K& key) const {
    // Reading never makes the table: a map nothing was stored in stays
    // without one (many maps are read and never written, one per proxy).
    if (table_.load() == nullptr) return {V{}, false};
    EpochGuard guard;
    const Table* t = table_.load();
    const Slot slot = Locate(t, key);
    if (const Entry* e = FindInChain(slot.root, key, slot.tag)) return {e->value, true};
    return {V{}, false};
  }

  // Sets the key's value, inserting or replacing.
  void Store(const K& key, V value) {
    DoCompute(
        key,
        [&](const V&, bool) {
          return std::pair<V, ComputeOp>{std::move(value), ComputeUpdate};
        },
        map_internal::preLookupNone);
  }

  // Present: (present value, true), nothing changes. Absent: stores value and
  // returns (value, false).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return LoadOrStoreFn(key, [&] { return std::move(value); });
  }

  // As LoadOrStore, but the value is made by make() only when the key is
  // absent. make() runs under the chain lock: it must not use this map.
  template <class F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& make) {
    return DoCompute(
        key,
        [&](const V& old, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>{old, ComputeCancel};
          return std::pair<V, ComputeOp>{make(), ComputeUpdate};
        },
        map_internal::preLookupLoad);
  }

  // Present: removes it and returns (former value, true); absent: (V{}, false).
  std::pair<V, bool> LoadAndDelete(const K& key) {
    return DoCompute(
        key,
        [](const V& old, bool) {
          return std::pair<V, ComputeOp>{old, ComputeDelete};
        },
        map_internal::preLookupDelete);
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  // Calls visit(key, value) for the entries until it returns false. Each chain
  // is listed under its lock, then visited with no lock held, so visit may use
  // this map, even delete the key it was given.
  template <class F>
  void Range(F&& visit) const {
    if (table_.load() == nullptr) return;
    EpochGuard guard;
    const Table* t = table_.load();
    std::vector<const Entry*> list;
    list.reserve(map_internal::kRangeBatch);
    for (std::size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      root->mu.lock();
      for (const Bucket* b = root; b != nullptr; b = b->next.load()) {
        for (const auto& slot : b->entries) {
          if (const Entry* e = slot.load()) list.push_back(e);
        }
      }
      root->mu.unlock();
      for (const Entry* e : list) {
        if (!visit(e->key, e->value)) return;
      }
      list.clear();
    }
  }

  // Number of entries; approximate while writers are active.
  std::int64_t Size() const {
    if (table_.load() == nullptr) return 0;
    EpochGuard guard;
    return SumSize(table_.load());
  }

  // Replaces the table by an empty one of the smallest size. Returns without
  // clearing when another resize is running.
  void Clear() {
    Init();
    EpochGuard guard;
    Resize(table_.load(), map_internal::resizeClear);
  }

 private:
  friend struct MapInspector;

  struct Entry {
    K key;
    V value;
  };

  struct alignas(64) Bucket {
    std::atomic<std::uint64_t> meta{map_internal::kEmptyMeta};
    std::array<std::atomic<Entry*>, map_internal::kEntriesPerBucket> entries{};
    std::atomic<Bucket*> next{nullptr};
    SmallMutex mu;  // taken on root buckets only; guards the whole chain
  };
  static_assert(sizeof(Bucket) == 64, "a bucket fills one cache line");

  struct Table {
    explicit Table(std::size_t l)
        : buckets(new Bucket[l]),
          len(l),
          size(new map_internal::CounterStripe[map_internal::StripeCount(l)]),
          stripes(map_internal::StripeCount(l)),
          seed(maphash::MakeSeed()) {}
    std::unique_ptr<Bucket[]> buckets;
    std::size_t len;
    std::unique_ptr<map_internal::CounterStripe[]> size;
    std::size_t stripes;
    std::uint64_t seed;
  };

  struct Slot {
    Bucket* root;
    std::size_t index;
    std::uint8_t tag;
  };

  void Init() const {
    if (table_.load() != nullptr) return;
    std::call_once(init_once_, [this] {
      if (min_table_len_ == 0) min_table_len_ = map_internal::kDefaultMinTableLen;
      auto* t = new Table(min_table_len_);
      min_table_len_ = t->len;
      table_.store(t);
    });
  }

  static Slot Locate(const Table* t, const K& key) {
    std::uint64_t h = Hash{}(t->seed, key);
    std::size_t i = map_internal::H1(h) & (t->len - 1);
    return Slot{&t->buckets[i], i, map_internal::H2(h)};
  }

  static const Entry* FindInChain(const Bucket* root, const K& key, std::uint8_t tag) {
    const std::uint64_t w = map_internal::Broadcast(tag);
    for (const Bucket* b = root; b != nullptr; b = b->next.load()) {
      std::uint64_t marked = map_internal::MarkZeroBytes(b->meta.load() ^ w);
      for (; marked != 0; marked &= marked - 1) {
        const Entry* e = b->entries[map_internal::FirstMarkedByteIndex(marked)].load();
        if (e != nullptr && e->key == key) return e;
      }
    }
    return nullptr;
  }

  template <class F>
  std::pair<V, bool> DoCompute(const K& key, F&& compute, map_internal::PreLookup mode) {
    using namespace map_internal;
    Init();
    EpochGuard guard;
    for (;;) {
      Table* t = table_.load();
      const Slot s = Locate(t, key);
      if (mode != preLookupNone) {
        const Entry* e = FindInChain(s.root, key, s.tag);
        if (e != nullptr && mode == preLookupLoad) return {e->value, true};
        if (e == nullptr && mode == preLookupDelete) return {V{}, false};
      }
      std::unique_lock lock(s.root->mu);
      if (resizing_.load()) {
        lock.unlock();
        WaitForResize();
        continue;
      }
      if (table_.load() != t) continue;

      Bucket* free_bucket = nullptr;
      int free_slot = 0;
      Bucket* last = s.root;
      for (Bucket* b = s.root; b != nullptr; b = b->next.load()) {
        last = b;
        const std::uint64_t meta = b->meta.load();
        for (std::uint64_t marked = MarkZeroBytes(meta ^ Broadcast(s.tag)); marked != 0; marked &= marked - 1) {
          const int j = FirstMarkedByteIndex(marked);
          Entry* e = b->entries[j].load();
          if (e == nullptr || !(e->key == key)) continue;
          auto [value, op] = compute(e->value, true);
          if (op == ComputeCancel) return {e->value, true};
          V old = e->value;
          if (op == ComputeUpdate) {
            b->entries[j].store(new Entry{e->key, std::move(value)});
            lock.unlock();
            RetireObject(e);
            return {std::move(old), true};
          }
          const std::uint64_t m = SetByte(meta, kEmptySlotTag, j);
          b->meta.store(m);
          b->entries[j].store(nullptr);
          lock.unlock();
          RetireObject(e);
          AddSize(t, s.index, -1);
          if (m == kEmptyMeta) Resize(t, resizeShrink);
          return {std::move(old), true};
        }
        if (free_bucket == nullptr && (meta & kSlotMask) != 0) {
          free_bucket = b;
          free_slot = FirstMarkedByteIndex(meta & kSlotMask);
        }
      }

      if (free_bucket == nullptr && SumSize(t) > GrowThreshold(t->len)) {
        lock.unlock();
        Resize(t, resizeGrow);
        continue;
      }
      auto [value, op] = compute(V{}, false);
      if (op != ComputeUpdate) return {V{}, false};
      auto* e = new Entry{key, std::move(value)};
      if (free_bucket != nullptr) {
        free_bucket->meta.store(SetByte(free_bucket->meta.load(), s.tag, free_slot));
        free_bucket->entries[free_slot].store(e);
      } else {
        auto* b = new Bucket;
        b->meta.store(SetByte(kEmptyMeta, s.tag, 0));
        b->entries[0].store(e);
        last->next.store(b);
      }
      V result = e->value;
      lock.unlock();
      AddSize(t, s.index, 1);
      return {std::move(result), false};
    }
  }

  // Runs at most one resize at a time; a request made while another runs
  // waits for it and is dropped.
  void Resize(const Table* known, map_internal::MapResizeHint hint) {
    using namespace map_internal;
    if (hint == resizeShrink &&
        (grow_only_ || known->len == min_table_len_ || SumSize(known) > ShrinkThreshold(known->len))) {
      return;
    }
    bool expected = false;
    if (!resizing_.compare_exchange_strong(expected, true)) {
      WaitForResize();
      return;
    }
    Table* t = table_.load();
    Table* next = nullptr;
    switch (hint) {
      case resizeGrow:
        total_growths_.fetch_add(1);
        next = new Table(t->len * 2);
        break;
      case resizeShrink:
        if (min_table_len_ < t->len && SumSize(t) <= ShrinkThreshold(t->len)) {
          total_shrinks_.fetch_add(1);
          next = new Table(t->len / 2);
        }
        break;
      case resizeClear:
        next = new Table(min_table_len_);
        break;
      default:
        std::fprintf(stderr, "unexpected resize hint: %d\n", static_cast<int>(hint));
        std::abort();
    }
    if (next != nullptr) {
      if (hint != resizeClear) {
        for (std::size_t j = 0; j < t->len; ++j) {
          AddSizePlain(next, j, CopyBucket(&t->buckets[j], next));
        }
      }
      table_.store(next);
      // After a copy the new table shares the entries; after a clear the
      // old table is their last holder.
      if (hint == resizeClear) {
        Retire(t, [](void* p) { DeleteTable(static_cast<Table*>(p), true); });
      } else {
        Retire(t, [](void* p) { DeleteTable(static_cast<Table*>(p), false); });
      }
    }
    {
      std::lock_guard lock(resize_mu_);
      resizing_.store(false);
    }
    resize_cond_.notify_all();
  }

  void WaitForResize() const {
    std::unique_lock lock(resize_mu_);
    resize_cond_.wait(lock, [this] { return !resizing_.load(); });
  }

  // Copies the chain of one old root bucket into the new, unpublished table.
  static std::int64_t CopyBucket(Bucket* root, Table* dest) {
    std::lock_guard lock(root->mu);
    std::int64_t n = 0;
    for (Bucket* b = root; b != nullptr; b = b->next.load()) {
      for (auto& slot : b->entries) {
        if (Entry* e = slot.load()) {
          const Slot s = Locate(dest, e->key);
          AppendToBucket(s.tag, e, s.root);
          ++n;
        }
      }
    }
    return n;
  }

  static void AppendToBucket(std::uint8_t tag, Entry* e, Bucket* root) {
    using namespace map_internal;
    Bucket* b = root;
    for (;; b = b->next.load()) {
      const std::uint64_t meta = b->meta.load();
      if ((meta & kSlotMask) != 0) {
        const int j = FirstMarkedByteIndex(meta & kSlotMask);
        b->meta.store(SetByte(meta, tag, j));
        b->entries[j].store(e);
        return;
      }
      if (b->next.load() == nullptr) break;
    }
    auto* nb = new Bucket;
    nb->meta.store(SetByte(kEmptyMeta, tag, 0));
    nb->entries[0].store(e);
    b->next.store(nb);
  }

  static std::int64_t SumSize(const Table* t) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < t->stripes; ++i) sum += t->size[i].c.load(std::memory_order_relaxed);
    return sum;
  }
  static void AddSize(Table* t, std::size_t bucket, std::int64_t delta) {
    t->size[bucket & (t->stripes - 1)].c.fetch_add(delta, std::memory_order_relaxed);
  }
  static void AddSizePlain(Table* t, std::size_t bucket, std::int64_t delta) {
    auto& c = t->size[bucket & (t->stripes - 1)].c;
    c.store(c.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }

  // Frees the overflow buckets and arrays of t, and with_entries its entries.
  static void DeleteTable(Table* t, bool with_entries) {
    for (std::size_t i = 0; i < t->len; ++i) {
      Bucket* b = &t->buckets[i];
      while (b != nullptr) {
        if (with_entries) {
          for (auto& slot : b->entries) delete slot.load();
        }
        Bucket* next = b->next.load();
        if (b != &t->buckets[i]) delete b;
        b = next;
      }
    }
    delete t;
  }

  mutable std::once_flag init_once_;
  std::atomic<std::int64_t> total_growths_{0};
  std::atomic<std::int64_t> total_shrinks_{0};
  mutable std::atomic<bool> resizing_{false};
  mutable std::mutex resize_mu_;
  mutable std::condition_variable resize_cond_;
  mutable std::atomic<Table*> table_{nullptr};
  mutable std::size_t min_table_len_ = 0;
  bool grow_only_ = false;
};

}  // namespace harlix::common::xsync
