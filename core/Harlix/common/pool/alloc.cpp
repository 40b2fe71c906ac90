#include "Harlix/common/pool/alloc.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <vector>

#include "Harlix/common/pool/fatal.h"

namespace harlix::common::pool {

namespace {

// Idle blocks a thread keeps per class, and idle blocks the shared list keeps
// per class: a byte budget, bounded in count. What does not fit is freed, so
// a burst does not pin its memory for ever.
constexpr size_t kLocalBudget = 256 * 1024;
constexpr size_t kSharedBudget = 4 * 1024 * 1024;

constexpr size_t LocalLimit(int cls) { return std::clamp<size_t>(kLocalBudget / ClassBlockSize(cls), 4, 64); }
constexpr size_t SharedLimit(int cls) { return std::clamp<size_t>(kSharedBudget / ClassBlockSize(cls), 16, 1024); }
constexpr size_t kLocalMax = LocalLimit(0);

// A thread's idle blocks of one class: a fixed array, so that taking and
// giving back touch no heap and no lock.
struct LocalList {
  std::byte* blocks[kLocalMax];
  size_t count;
};

// The free lists of one allocator that all threads share; each class has its
// own lock, so a call never waits on another class.
struct SharedLists {
  struct alignas(64) List {
    std::mutex mu;
    std::vector<std::byte*> blocks;
  };
  List lists[kNumClasses];

  ~SharedLists() {
    for (auto& l : lists) {
      for (std::byte* b : l.blocks) std::free(b);
    }
  }

  // Moves up to `want` blocks of class `cls` into `to`.
  void Take(int cls, LocalList& to, size_t want) {
    auto& l = lists[cls];
    std::lock_guard lk(l.mu);
    size_t n = std::min(want, l.blocks.size());
    std::copy(l.blocks.end() - n, l.blocks.end(), to.blocks + to.count);
    to.count += n;
    l.blocks.resize(l.blocks.size() - n);
  }

  // Moves the last `n` blocks of `from` here; those beyond the list's limit
  // are freed (outside the lock).
  void Give(int cls, LocalList& from, size_t n) {
    auto& l = lists[cls];
    size_t first = from.count - n;
    size_t kept;
    {
      std::lock_guard lk(l.mu);
      kept = std::min(n, SharedLimit(cls) - std::min(SharedLimit(cls), l.blocks.size()));
      l.blocks.insert(l.blocks.end(), from.blocks + first, from.blocks + first + kept);
    }
    for (size_t i = first + kept; i < from.count; ++i) std::free(from.blocks[i]);
    from.count = first;
  }
};

// The calling thread's idle blocks for the allocator it used last. Taking and
// giving back blocks touches only these lists; the shared lists are visited
// in batches when a list runs empty or full. Plain data, so that reaching it
// costs no thread-local initialisation check; the owner reference and the
// flush at thread exit live in CacheOwner.
struct LocalCache {
  SharedLists* owner;
  bool gone;  // the thread is exiting: blocks go to the shared lists directly
  LocalList lists[kNumClasses];
};
constinit thread_local LocalCache t_cache{};

void FlushLocal() {
  if (!t_cache.owner) return;
  for (int c = 0; c < kNumClasses; ++c) {
    if (t_cache.lists[c].count) t_cache.owner->Give(c, t_cache.lists[c], t_cache.lists[c].count);
  }
  t_cache.owner = nullptr;
}

// Keeps the shared lists that the thread's cache serves alive, and hands the
// cache's blocks back to them when the thread ends.
struct CacheOwner {
  std::shared_ptr<SharedLists> shared;
  ~CacheOwner() {
    FlushLocal();
    t_cache.gone = true;
  }
};
thread_local CacheOwner t_cache_owner;

class DefaultAllocatorImpl final : public Allocator {
 public:
  DefaultAllocatorImpl() : shared_(std::make_shared<SharedLists>()) {}

  Bytes Get(std::int64_t size) override {
    if (size < 0) Fatal("alloc.Get: len out of range");
    if (size == 0) return Bytes();
    auto n = static_cast<size_t>(size);
    if (n > kMaxBlock) return Bytes::Allocate(n, n);
    int cls = SizeClass(n);
    if (!Bind()) return GetShared(n, cls);
    LocalList& list = t_cache.lists[cls];
    if (list.count == 0) shared_->Take(cls, list, LocalLimit(cls) / 2);
    if (list.count == 0) return Bytes::Allocate(n, ClassBlockSize(cls));
    return Bytes::Adopt(list.blocks[--list.count], n, ClassBlockSize(cls));
  }

  Error Put(Bytes buf) override {
    size_t cap = buf.capacity();
    if (cap == 0 || cap > kMaxBlock) return {};
    // (not std::has_single_bit: without -mpopcnt that is a library call)
    if ((cap & (cap - 1)) != 0) return ErrIncorrectSize();
    if (cap < kMinBlock) return {};
    int cls = std::countr_zero(cap) - std::countr_zero(kMinBlock);
    if (cls >= kNumClasses) Fatal("invalid pool index");
    if (!Bind()) {
      LocalList one;
      one.blocks[0] = buf.release();
      one.count = 1;
      shared_->Give(cls, one, 1);
      return {};
    }
    LocalList& list = t_cache.lists[cls];
    if (list.count >= LocalLimit(cls)) shared_->Give(cls, list, list.count / 2);
    list.blocks[list.count++] = buf.release();
    return {};
  }

 private:
  // Get for a thread that is exiting: straight from the shared list.
  Bytes GetShared(size_t n, int cls) {
    LocalList one;
    one.count = 0;
    shared_->Take(cls, one, 1);
    if (one.count == 0) return Bytes::Allocate(n, ClassBlockSize(cls));
    return Bytes::Adopt(one.blocks[0], n, ClassBlockSize(cls));
  }

  // Makes the thread's cache serve this allocator (handing what it held to
  // the allocator it served before); false once the thread is exiting.
  bool Bind() {
    if (t_cache.owner == shared_.get()) return true;
    if (t_cache.gone) return false;
    FlushLocal();
    t_cache_owner.shared = shared_;
    t_cache.owner = shared_.get();
    return true;
  }

  std::shared_ptr<SharedLists> shared_;
};

}  // namespace

Bytes Bytes::Allocate(size_t len, size_t cap) {
  if (cap == 0) return Bytes();
  auto* data = static_cast<std::byte*>(std::calloc(cap, 1));
  if (!data) Fatal("out of memory");
  return Bytes(data, std::min(len, cap), cap);
}

int SizeClass(size_t n) {
  if (n <= kMinBlock) return 0;
  // bit_width(n-1) is msb(n)+1 for a size that is not a power of two and
  // msb(n) for one that is: the smallest class that holds n, in one bit-scan.
  return std::bit_width(n - 1) - std::bit_width(kMinBlock - 1);
}

const Error& ErrIncorrectSize() {
  static const Error e = Error::New("allocator Put() incorrect buffer size", ErrorKind::kInvalid);
  return e;
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocatorImpl>(); }

namespace {
DefaultAllocatorImpl& Default() {
  // Made on first use (static constructors elsewhere may need it) and never
  // destroyed: tasks and thread caches may give blocks back during exit.
  static DefaultAllocatorImpl* const a = new DefaultAllocatorImpl();
  return *a;
}
}  // namespace

Allocator& DefaultAllocator() { return Default(); }

// Direct calls on the concrete type: no virtual dispatch on the hot path.
Bytes Get(std::int64_t size) { return Default().Get(size); }
Error Put(Bytes buf) { return Default().Put(std::move(buf)); }

}  // namespace harlix::common::pool
