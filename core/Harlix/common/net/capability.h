// The capability interfaces a connection may offer beside NetConn
// (ConnDecorator, CountingConn, HandshakeAware, KernelStream, ...), found
// without a dynamic_cast on every call. A cast from NetConn to one of them
// crosses the hierarchy sideways, which the C++ runtime answers by walking
// the connection type's whole base graph each time; the copy loop, the dial
// and the close ask it several times per connection. Where a base lies in an
// object is fixed by the object's dynamic type, so each thread remembers the
// answer per type: the first cast for a type is a dynamic_cast, later ones a
// type lookup and an addition.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <typeinfo>

#include "Harlix/common/net/conn.h"

namespace harlix::net {

// What dynamic_cast<Capability*>(c) answers; null for a null `c`.
template <class Capability>
Capability* CapabilityOf(NetConn* c) {
  if (c == nullptr) return nullptr;
  struct Entry {
    const std::type_info* type = nullptr;
    std::ptrdiff_t from = 0;    // of the NetConn asked about from the object's start
    std::ptrdiff_t offset = 0;  // of the capability from the object's start
    bool has = false;
  };
  // A handful of connection types meet on one thread; a small ring is enough
  // (a type pushed out is only worked out again).
  constexpr std::size_t kEntries = 16;
  thread_local std::array<Entry, kEntries> cache{};
  thread_local std::size_t next = 0;

  const std::type_info* type = &typeid(*c);
  auto* object = static_cast<char*>(dynamic_cast<void*>(c));
  const std::ptrdiff_t from = reinterpret_cast<char*>(c) - object;
  for (const Entry& e : cache) {
    if (e.type == type && e.from == from) return e.has ? reinterpret_cast<Capability*>(object + e.offset) : nullptr;
  }
  Capability* found = dynamic_cast<Capability*>(c);
  Entry& slot = cache[next++ % kEntries];
  slot.type = type;
  slot.from = from;
  slot.has = found != nullptr;
  slot.offset = found ? reinterpret_cast<char*>(found) - object : 0;
  return found;
}

}  // namespace harlix::net
