#include "Harlix/common/ossl/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

namespace harlix::common::ossl {
namespace {

constexpr std::size_t kBlock = 1024;
// Larger draws go to the generator directly: they gain little from a block.
constexpr std::size_t kLargest = 64;

// Bumped in a forked child, so that no thread of it hands out bytes its
// parent holds too (asking the kernel for the process id on every draw
// would cost more than the draw).
std::atomic<unsigned> fork_generation{0};
void OnFork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct Block {
  std::uint8_t bytes[kBlock];
  std::size_t used = kBlock;
  unsigned generation = 0;
  ~Block() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

bool RandomBytes(std::span<std::uint8_t> out) {
  if (out.size() > kLargest) return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  static const bool watching = ::pthread_atfork(nullptr, nullptr, &OnFork) == 0;
  thread_local Block block;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (!watching || block.generation != generation || kBlock - block.used < out.size()) {
    if (RAND_bytes(block.bytes, static_cast<int>(kBlock)) != 1) {
      block.used = kBlock;
      return false;
    }
    block.used = 0;
    block.generation = generation;
  }
  std::uint8_t* from = block.bytes + block.used;
  std::memcpy(out.data(), from, out.size());
  OPENSSL_cleanse(from, out.size());
  block.used += out.size();
  return true;
}

}  // namespace harlix::common::ossl
