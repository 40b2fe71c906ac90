/*
 * Implements an ordered map as a flat vector searched front to back, along with the printable
 * names of the value kinds.
 */
#include "Harlix/common/structure/value.h"

#include <algorithm>

namespace harlix::structure {

// Goes through Set, so a repeated key keeps its first position with the last value: a=1, b=2, a=3
// gives a=3, b=2.
Map::Map(std::initializer_list<MapEntry> entries) {
  for (const auto& e : entries) Set(e.key, e.value);
}

// The pointer refers into entries_, so adding or erasing entries can leave it dangling.
const Value* Map::Find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Value* Map::Find(std::string_view key) { return const_cast<Value*>(static_cast<const Map*>(this)->Find(key)); }

void Map::Set(std::string key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.push_back(MapEntry{std::move(key), std::move(value)});
}

void Map::Append(std::string key, Value value) { entries_.push_back(MapEntry{std::move(key), std::move(value)}); }

bool Map::Erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const MapEntry& e) { return e.key == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Order counts: maps with equal entries in a different order compare unequal.
bool operator==(const Map& a, const Map& b) { return a.entries_ == b.entries_; }

const char* Value::KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "unknown";
}

}  // namespace harlix::structure
