// The proxies a connection passed through: the proxy that carries the traffic
// first, then every group that handed it on, the outermost group last.
#pragma once

#include <string>
#include <vector>

namespace harlix::constant {

class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "" for no entry, the name for one, else "<last>[<first>]".
  std::string String() const;
};

}  // namespace harlix::constant
