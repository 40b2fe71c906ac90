/*
 * Checks how texts are cut and that the cache drops the least recently used one, with scans()
 * telling a cached answer from a fresh scan.
 */
#include "app/widgets/emoji_segments.h"

#include <gtest/gtest.h>

namespace norvane::widgets {
namespace {

TEST(EmojiSegments, CutsTextIntoEmojiAndPlainRuns) {
  const struct {
    QString text;
    QList<EmojiSegment> segments;
  } cases[] = {
      {"", {}},
      {"Tokyo 01", {{false, "Tokyo 01"}}},
      {"🇯🇵 Tokyo", {{true, "🇯🇵"}, {false, " Tokyo"}}},
      {"🇺🇸🇬🇧", {{true, "🇺🇸"}, {true, "🇬🇧"}}},
      {"HK 🚀 fast", {{false, "HK "}, {true, "🚀"}, {false, " fast"}}},
      {"a👍🏽b", {{false, "a"}, {true, "👍🏽"}, {false, "b"}}},
      {"👩‍💻", {{true, "👩‍💻"}}},
      {"1️⃣ one", {{true, "1️⃣"}, {false, " one"}}},
      {"❤️", {{true, "❤️"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(EmojiSegments::instance().segments(c.text), c.segments) << qPrintable(c.text);
}

TEST(EmojiSegments, KeepsTheMostRecent512Texts) {
  EmojiSegments& s = EmojiSegments::instance();
  const auto name = [](int i) { return QStringLiteral("node %1 🇩🇪").arg(i); };
  // The object is shared by the whole process, so counts are taken relative to this one.
  const qsizetype before = s.scans();
  // 512 new names fill the cache and push out whatever it held before.
  for (int i = 0; i < 512; ++i) s.segments(name(i));
  EXPECT_EQ(s.scans(), before + 512);
  s.segments(name(0));  // recent again: no scan, and now the newest
  EXPECT_EQ(s.scans(), before + 512);
  s.segments(name(512));  // evicts the oldest, name(1)
  s.segments(name(0));
  // Only name(512) was scanned; without its earlier reuse name(0) would have been evicted instead.
  EXPECT_EQ(s.scans(), before + 513);
  s.segments(name(1));
  EXPECT_EQ(s.scans(), before + 514);
}

}  // namespace
}  // namespace norvane::widgets
