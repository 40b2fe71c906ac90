#include "Harlix/hub/request/lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace harlix::hub::request {
namespace {

struct Split {
  std::vector<std::string> lines;
  int too_long = 0;
};

// Feeds `chunks` one after another to a splitter of bound `max`.
Split SplitChunks(const std::vector<std::string>& chunks, std::size_t max) {
  LineSplitter s(max);
  Split out;
  for (const auto& c : chunks) {
    s.Feed(
        c,
        [&](std::string_view line) {
          out.lines.emplace_back(line);
          return true;
        },
        [&](std::size_t) { ++out.too_long; });
  }
  return out;
}

TEST(LineSplitter, LinesInPiecesAndOverLongOnesDropped) {
  using L = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    L want;
    int too_long;
  } cases[] = {
      {"several in one chunk", {"a\nbb\n\nc"}, {"a", "bb", ""}, 0},
      {"one line over many chunks", {"ab", "cd", "e\nf", "\n"}, {"abcde", "f"}, 0},
      {"exactly the bound", {"12345678\n"}, {"12345678"}, 0},
      {"one byte over, in one chunk", {"123456789\nok\n"}, {"ok"}, 1},
      {"over the bound across chunks, dropped to its end", {"12345", "6789", "abc", "def\nok\n"}, {"ok"}, 1},
      {"two over-long lines in a row", {"123456789\n", "abcdefghijk", "\nx\n"}, {"x"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Split got = SplitChunks(c.chunks, 8);
    EXPECT_EQ(got.lines, c.want);
    EXPECT_EQ(got.too_long, c.too_long);
  }
}

TEST(LineSplitter, StopsWhereTheReaderSaysSo) {
  LineSplitter s(64);
  std::vector<std::string> seen;
  const bool more = s.Feed(
      "a\nstop\nb\n",
      [&](std::string_view line) {
        seen.emplace_back(line);
        return line != "stop";
      },
      [](std::size_t) {});
  EXPECT_FALSE(more);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
}

// A long line that arrives in many small reads costs time in proportion to
// its length: 32 MiB in 4 KiB pieces, which a splitter that rescans what it
// holds on every read would take minutes over.
TEST(LineSplitter, ALongLineInSmallPiecesIsScannedOnce) {
  LineSplitter s;
  const std::string piece(4096, 'x');
  std::size_t got = 0;
  const auto on_line = [&](std::string_view line) {
    got = line.size();
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8192; ++i) s.Feed(piece, on_line, [](std::size_t) {});
  s.Feed("\n", on_line, [](std::size_t) {});
  EXPECT_EQ(got, 8192u * 4096u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace harlix::hub::request
