/*
 * Searches a name for many keywords at once with a trie whose missing edges are filled in from
 * failure links. Keywords are added first, Build then completes the transition table, and Match
 * takes one table step per byte. Both the trie and the walk run from the last byte to the first.
 */
#include "Harlix/component/geodata/strmatcher/ac_automaton.h"

#include <deque>

namespace harlix::component::geodata::strmatcher {
namespace {

constexpr std::string_view kPunctuation = "!$&'()*+,;=:%-._~";

constexpr std::array<std::int8_t, 127> MakeSymbolTable() {
  std::array<std::int8_t, 127> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<std::int8_t>(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<std::int8_t>(c - 'A');
  for (std::size_t i = 0; i < kPunctuation.size(); ++i) {
    t[static_cast<unsigned char>(kPunctuation[i])] = static_cast<std::int8_t>(26 + i);
  }
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(43 + c - '0');
  return t;
}

constexpr auto kSymbolTable = MakeSymbolTable();

}  // namespace

int SymbolIndex(unsigned char c) { return c < kSymbolTable.size() ? kSymbolTable[c] : -1; }

ACAutomaton::ACAutomaton() { NewNode(); }

std::uint32_t ACAutomaton::NewNode() {
  trie_.emplace_back();
  fail_.push_back(0);
  exists_.push_back(MatchType{});
  return static_cast<std::uint32_t>(trie_.size() - 1);
}

// The whole keyword is checked before the first node is made, so a dropped one leaves no partial
// path.
void ACAutomaton::Add(std::string_view keyword) {
  for (unsigned char c : keyword) {
    if (SymbolIndex(c) < 0) return;
  }
  std::uint32_t node = 0;
  for (auto it = keyword.rbegin(); it != keyword.rend(); ++it) {
    const int s = SymbolIndex(static_cast<unsigned char>(*it));
    // Node 0 is the root and never a child, so 0 can mean "no edge".
    if (trie_[node][s].next_node == 0) {
      ++count_;
      // The node is made before the edge is indexed, since growing trie_ may move its rows.
      const std::uint32_t child = NewNode();
      trie_[node][s] = Edge{true, child};
    }
    node = trie_[node][s].next_node;
  }
  exists_[node] = MatchType{Type::kKeyword, true};
}

void ACAutomaton::Build() {
  std::deque<std::uint32_t> queue;
  // Nodes right below the root keep failure link 0, as NewNode set it.
  for (int s = 0; s < kSymbols; ++s) {
    if (trie_[0][s].next_node != 0) queue.push_back(trie_[0][s].next_node);
  }
  while (!queue.empty()) {
    const std::uint32_t node = queue.front();
    queue.pop_front();
    for (int s = 0; s < kSymbols; ++s) {
      // With keywords "ads" and "xd" the paths are s-d-a and d-x. The node for s-d has no x edge,
      // so it takes the one of its failure node d, and "xds" is found to contain "xd".
      const std::uint32_t via_fail = trie_[fail_[node]][s].next_node;
      Edge& e = trie_[node][s];
      if (e.next_node != 0 && e.edge_type) {
        fail_[e.next_node] = via_fail;
        queue.push_back(e.next_node);
      } else {
        e = Edge{false, via_fail};
      }
    }
    // The failure link's node is settled first in breadth-first order.
    if (exists_[fail_[node]].exist) exists_[node].exist = true;
  }
}

bool ACAutomaton::Match(std::string_view name) const {
  std::uint32_t node = 0;
  for (auto it = name.rbegin(); it != name.rend(); ++it) {
    const int s = SymbolIndex(static_cast<unsigned char>(*it));
    if (s < 0) {
      node = 0;
      continue;
    }
    node = trie_[node][s].next_node;
    if (exists_[node].exist) return true;
  }
  return false;
}

}  // namespace harlix::component::geodata::strmatcher
