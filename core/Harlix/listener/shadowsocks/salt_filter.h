// Remembers the salts of recent client connections so that a recorded
// connection replayed to the server is refused.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

namespace harlix::listener::shadowsocks {

// Two generations of seen salts: when the current one holds `capacity`
// salts it becomes the previous one and a fresh one starts, so memory is
// bounded and a salt is remembered for at least `capacity` connections.
class SaltFilter {
 public:
  explicit SaltFilter(size_t capacity = 1 << 16) : capacity_(capacity) {}
  // True for a salt not seen before (now remembered); false for a replay.
  bool CheckAndAdd(std::span<const std::uint8_t> salt);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::unordered_set<std::string> current_, previous_;
};

}  // namespace harlix::listener::shadowsocks
