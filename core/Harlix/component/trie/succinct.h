// The level-order succinct encoding of a byte trie, the form in which the
// binary rule-set files carry a domain set: a leaf bit per node, one 0 bit
// per edge and a closing 1 bit per node, and one label byte per edge, nodes
// numbered breadth first from the root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::component::trie {

struct TrieParts {
  std::vector<std::uint64_t> leaves;
  std::vector<std::uint64_t> label_bitmap;
  std::vector<std::uint8_t> labels;
};

// The parts of the trie over `keys`, which are sorted bytewise and distinct.
// No keys give the lone root (no labels).
TrieParts EncodeKeys(const std::vector<std::string>& keys);

// The keys the parts store (the paths to their leaf nodes). Refuses parts
// that do not describe one tree ("domain set is inconsistent") and parts
// whose keys would take more than `max_key_bytes` in all ("domain set is too
// large": a long chain with a leaf on every node holds far more key bytes
// than file bytes). Leaf bits beyond the last node are ignored.
Result<std::vector<std::string>> DecodeKeys(const TrieParts& parts, std::size_t max_key_bytes);

}  // namespace harlix::component::trie
