/*
 * Cuts incoming bytes at newlines, keeping an unfinished line in pending_ between calls and
 * skipping the rest of an over-long one while dropping_ is set; only the new chunk is searched.
 */
#include "Harlix/hub/request/lines.h"

namespace harlix::hub::request {

bool LineSplitter::Feed(std::string_view chunk, const LineFn& on_line, const TooLongFn& on_too_long) {
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (dropping_) {
      if (nl == std::string_view::npos) return true;
      dropping_ = false;
    } else if (pending_.size() + piece.size() > max_line_) {
      // With a bound of 8, "12345" held and "6789" arriving make 9, so both are discarded.
      pending_.clear();
      pending_.shrink_to_fit();
      on_too_long(max_line_);
      if (nl == std::string_view::npos) {
        dropping_ = true;
        return true;
      }
    } else if (nl == std::string_view::npos) {
      pending_.append(piece);
      return true;
    } else if (pending_.empty()) {
      // A line lying whole in the chunk is passed on as a view, without a copy.
      if (!on_line(piece)) return false;
    } else {
      pending_.append(piece);
      // Emptied before the callback, so a stop leaves no part of this line behind.
      const std::string line = std::move(pending_);
      pending_.clear();
      if (!on_line(line)) return false;
    }
    chunk.remove_prefix(nl + 1);
  }
  return true;
}

}  // namespace harlix::hub::request
