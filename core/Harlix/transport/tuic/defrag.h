// Reassembly of fragmented version-5 datagrams: fragments are held per
// packet id until the last one arrives, for at most 10 s after the latest
// fragment of that id, and for at most a bounded number of ids at once (the
// least recently fed is dropped first).
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Harlix/common/runtime/task.h"
#include "Harlix/transport/tuic/protocol.h"

namespace harlix::transport::tuic {

class Defragger {
 public:
  static constexpr size_t kMaxPending = 64;
  static constexpr Duration kExpiry = std::chrono::seconds(10);

  // The whole datagram once `p` completes one (a whole Packet at once);
  // none while fragments are missing, and for a duplicate or an index not
  // below its total.
  std::optional<Packet> Feed(Packet p);
  size_t Pending();

 private:
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    size_t count = 0;
    TimePoint last_use{};
    std::list<std::uint16_t>::iterator order;
  };
  std::mutex mu_;
  std::unordered_map<std::uint16_t, Bag> bags_;
  std::list<std::uint16_t> order_;  // least recently fed first
};

}  // namespace harlix::transport::tuic
