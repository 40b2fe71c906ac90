// Keyword automaton: finds whether any added keyword occurs in a name with
// one backward pass over the name. Letter case is folded, and the bytes of a
// host name map to 53 symbols.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Harlix/component/geodata/strmatcher/matchers.h"

namespace harlix::component::geodata::strmatcher {

inline constexpr int kSymbols = 53;

// The symbol of a byte below 127: letters 0-25 (either case), the URL
// punctuation "!$&'()*+,;=:%-._~" 26-42, digits 43-52, anything else 0 (the
// letter a). -1 for a byte of 127 or more, which has no symbol.
int SymbolIndex(unsigned char c);

class ACAutomaton {
 public:
  struct Edge {
    bool edge_type = false;  // true: a trie edge; false: filled in from a failure link
    std::uint32_t next_node = 0;
  };
  struct MatchType {
    Type match_type = Type::kFull;
    bool exist = false;  // a keyword ends here (or on its failure chain, after Build)
  };

  // A new automaton holds only the root.
  ACAutomaton();

  // Adds a keyword (walked backwards). A keyword with a byte of 127 or more
  // can never be found, since Match restarts at such a byte, and is dropped.
  void Add(std::string_view keyword);
  // Fills failure links and the complete transition table; call once after
  // the last Add and before the first Match.
  void Build();
  // Whether any keyword occurs in `name`. A byte of 127 or more resets the
  // walk to the root, so no keyword spans it.
  bool Match(std::string_view name) const;

  std::size_t NodeCount() const { return trie_.size(); }

 private:
  std::uint32_t NewNode();

  std::vector<std::array<Edge, kSymbols>> trie_;
  std::vector<std::uint32_t> fail_;
  std::vector<MatchType> exists_;
  std::uint32_t count_ = 0;
};

}  // namespace harlix::component::geodata::strmatcher
