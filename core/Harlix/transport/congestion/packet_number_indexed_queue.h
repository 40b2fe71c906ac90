// A queue of per-packet records indexed by packet number: a ring buffer
// whose slot i holds packet first+i, with absent slots for the packets that
// have no record. Pushing past the end fills the gap; the front is dropped
// as packets become obsolete.
#pragma once

#include <cstddef>
#include <vector>

#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

template <class T>
class PacketNumberIndexedQueue {
 public:
  static constexpr std::size_t kInitialCapacity = 256;

  PacketNumberIndexedQueue() : ring_(kInitialCapacity) {}

  // Adds the record of packet `number`, which must lie beyond the last slot;
  // false when it does not (or is -1).
  bool Emplace(PacketNumber number, T state) {
    if (number == kInvalidPacketNumber) return false;
    if (size_ == 0) {
      Push({true, std::move(state)});
      present_ = 1;
      first_packet_ = number;
      return true;
    }
    if (number <= LastPacket()) return false;
    for (PacketNumber gap = number - LastPacket() - 1; gap > 0; --gap) Push({});
    Push({true, std::move(state)});
    ++present_;
    return true;
  }

  // The record of packet `number`, or null.
  const T* GetEntry(PacketNumber number) const {
    if (number == kInvalidPacketNumber || size_ == 0 || number < first_packet_ || number > LastPacket()) {
      return nullptr;
    }
    const Entry& entry = At(static_cast<std::size_t>(number - first_packet_));
    return entry.present ? &entry.state : nullptr;
  }

  // Drops every slot below `number`, then any absent slots at the front.
  void RemoveUpTo(PacketNumber number) {
    while (size_ > 0 && first_packet_ < number) PopFront();
    while (size_ > 0 && !At(0).present) PopFront();
    if (size_ == 0) first_packet_ = kInvalidPacketNumber;
  }

  std::size_t NumberOfPresentEntries() const { return present_; }
  std::size_t EntrySlotsUsed() const { return size_; }
  std::size_t Capacity() const { return ring_.size(); }
  PacketNumber FirstPacket() const { return first_packet_; }
  PacketNumber LastPacket() const {
    return size_ == 0 ? kInvalidPacketNumber : first_packet_ + static_cast<PacketNumber>(size_) - 1;
  }

 private:
  struct Entry {
    bool present = false;
    T state{};
  };

  const Entry& At(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  Entry& At(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }

  void Push(Entry entry) {
    if (size_ == ring_.size()) Grow();
    At(size_) = std::move(entry);
    ++size_;
  }

  void PopFront() {
    if (At(0).present) --present_;
    At(0) = Entry{};
    head_ = (head_ + 1) % ring_.size();
    --size_;
    ++first_packet_;
  }

  // Doubles the ring, keeping the order of its slots.
  void Grow() {
    std::vector<Entry> larger(ring_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) larger[i] = std::move(At(i));
    ring_ = std::move(larger);
    head_ = 0;
  }

  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t present_ = 0;
  PacketNumber first_packet_ = kInvalidPacketNumber;
};

}  // namespace harlix::transport::congestion
