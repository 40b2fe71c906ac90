// The padding rules of auth_chain_a and auth_chain_b, open to tests.
#pragma once

#include <vector>

#include "Harlix/transport/shadowsocksr/protocol/protocol.h"
#include "Harlix/transport/shadowsocksr/tools/tools.h"

namespace harlix::transport::shadowsocksr::protocol {

// auth_chain_b's two ascending lists of frame sizes, from the cipher key.
struct ChainSizes {
  std::vector<int> first, second;
};
ChainSizes ChainDataSizes(View key);

// Where the data starts inside `r` bytes of padding.
int RandStartPos(int r, tools::XorShift128Plus& g);
int ChainAPadLength(int size, View tag, tools::XorShift128Plus& g);
int ChainBPadLength(int size, View tag, tools::XorShift128Plus& g, const ChainSizes& sizes, int overhead);

}  // namespace harlix::transport::shadowsocksr::protocol
