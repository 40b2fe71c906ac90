// Fuzz target of the command channel's request reader: the stream is split
// into lines (see SplitInPieces), and a line is refused or
// read into a request, whose data the parameter readers of changeProxy and
// asyncTestDelay either decode or refuse with a reason, without throwing
// (a throw would leave the request unanswered). A decoded time limit lies
// in its range.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Harlix/hub/request/lines.h"
#include "Harlix/hub/request/request.h"

namespace {

// The stream splitter, fed the input in pieces of the sizes its first byte
// picks with a small bound: each line it gives holds no line break and
// stays within the bound, and lines plus dropped ones account for every
// line break.
void SplitInPieces(std::string_view input) {
  using harlix::hub::request::LineSplitter;
  constexpr std::size_t kBound = 16;
  if (input.empty()) return;
  const std::size_t piece = 1 + static_cast<unsigned char>(input[0]) % 7;
  input.remove_prefix(1);
  LineSplitter lines(kBound);
  std::size_t given = 0, dropped = 0;
  const LineSplitter::LineFn on_line = [&](std::string_view line) {
    if (line.size() > kBound || line.find('\n') != std::string_view::npos) std::abort();
    ++given;
    return true;
  };
  const LineSplitter::TooLongFn on_too_long = [&](std::size_t) { ++dropped; };
  for (std::size_t at = 0; at < input.size(); at += piece) lines.Feed(input.substr(at, piece), on_line, on_too_long);
  const auto breaks = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
  // A dropped line counts once, when found too long; its break may be yet to come.
  if (given > breaks || given + dropped < breaks || lines.Pending() > kBound) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix::hub::request;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  SplitInPieces(line);
  std::string id, method, error;
  Json request_data;
  if (!DecodeAction(line, id, method, request_data)) return 0;
  if (!DecodeChangeProxy(request_data, error) && error.empty()) std::abort();
  error.clear();
  if (auto p = DecodeTestDelay(request_data, error)) {
    if (p->timeout < 0 || p->timeout > kMaxDelayTestTimeoutMs) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
