/*
 * Cuts a text at each comma and returns the non-empty pieces in order: ",a,,b" gives "a" and "b",
 * an empty text gives an empty list, and spaces are kept.
 */
#include "Harlix/listener/inbound/listen_list.h"

namespace harlix::listener::inbound {

std::vector<std::string> SplitListen(std::string_view listen) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = listen.find(',', start);
    const size_t end = comma == std::string_view::npos ? listen.size() : comma;
    if (end > start) out.emplace_back(listen.substr(start, end - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace harlix::listener::inbound
