// Splitting the command channel's byte stream into request lines: each byte
// is scanned once however a line arrives in pieces, and a line longer than
// the bound is dropped whole instead of growing the buffer without end.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace harlix::hub::request {

// The longest request line taken: a configuration or provider document of
// 64 MiB (the bound of a configuration file) sent as the text of a request's
// data, escaped twice, stays below it.
inline constexpr std::size_t kMaxRequestLineBytes = 256 << 20;

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxRequestLineBytes) : max_line_(max_line) {}

  // Called for each complete line without its "\n"; false stops the
  // splitting (the rest of the chunk is not read).
  using LineFn = std::function<bool(std::string_view line)>;
  // Called once for each line found longer than the bound, with the bound;
  // that line's bytes are dropped up to and including its "\n".
  using TooLongFn = std::function<void(std::size_t max_line)>;

  // Takes the next bytes of the stream; false when `on_line` stopped it.
  bool Feed(std::string_view chunk, const LineFn& on_line, const TooLongFn& on_too_long);

  // Bytes held of a line not yet complete.
  std::size_t Pending() const { return pending_.size(); }

 private:
  const std::size_t max_line_;
  std::string pending_;
  bool dropping_ = false;  // inside a line already found too long
};

}  // namespace harlix::hub::request
