/*
 * Checks that mode and status words convert to values and back, including mixed case, rejected
 * words and numbers outside the enum.
 */
#include "Harlix/tunnel/mode/mode.h"

#include <gtest/gtest.h>

namespace harlix::tunnel::mode {
namespace {

TEST(TunnelMode, TextBothWays) {
  struct Case {
    std::string_view text;
    bool ok;
    TunnelMode want;
  };
  const Case cases[] = {
      {"global", true, TunnelMode::kGlobal}, {"Rule", true, TunnelMode::kRule}, {"DIRECT", true, TunnelMode::kDirect},
      {"script", false, TunnelMode::kRule},  {"", false, TunnelMode::kRule},    {" rule", false, TunnelMode::kRule},
  };
  for (const auto& c : cases) {
    TunnelMode m;  // starts as rule
    const Error err = m.Set(c.text);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (err) {
      EXPECT_EQ(err.Text(), "invalid mode");
    }
    // A refused word must leave the mode as it was; the failing cases want kRule because that is
    // the default m starts with.
    EXPECT_EQ(m, c.want) << c.text;
  }
  EXPECT_EQ(TunnelMode(TunnelMode::kGlobal).String(), "global");
  // 7 has no entry among the three names.
  EXPECT_EQ(TunnelMode(7).String(), "Unknown");
  EXPECT_EQ(TunnelStatus(TunnelStatus::kInner).String(), "inner");
  EXPECT_EQ(TunnelStatus(-1).String(), "Unknown");
  TunnelStatus s;
  EXPECT_FALSE(s.Set("Running"));
  EXPECT_EQ(s, TunnelStatus::kRunning);
}

}  // namespace
}  // namespace harlix::tunnel::mode
