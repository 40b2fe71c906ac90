// The padding scheme: which texts are schemes, what each item of a line
// draws, and that a refused text never replaces the current scheme.
#include "Harlix/transport/anytls/padding.h"

#include <gtest/gtest.h>

namespace harlix::transport::anytls {
namespace {

// Checks the scheme parser and the size draws without any connection. Fixed ranges such as 7-7
// make most results exact, while the range test samples many draws and looks at their bounds. The
// last two tests cover the slot, which must keep its scheme after a refused text, and the map
// conversion in both directions.
TEST(PaddingScheme, DefaultSchemeIsTheDocumentedText) {
  EXPECT_EQ(kDefaultPaddingScheme.size(), 137u);
  auto f = PaddingFactory::New(kDefaultPaddingScheme);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stop(), 8u);
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<std::int64_t>{30});
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
  EXPECT_EQ(f->Md5().size(), 32u);
  EXPECT_EQ(f->Md5(), Md5Hex(kDefaultPaddingScheme));
  // The digest covers the raw text, so one more line feed changes it although the parsed entries
  // stay the same.
  EXPECT_NE(f->Md5(), Md5Hex(std::string(kDefaultPaddingScheme) + "\n"));
}

TEST(PaddingScheme, ValidityOfTheStopLine) {
  struct Case {
    std::string text;
    bool valid;
    std::uint32_t stop;
  };
  // The value must be an integer to its last character, so a trailing carriage return spoils it.
  // -1 wraps to 0xffffffff, and of two stop lines the last counts.
  for (const auto& c : std::vector<Case>{
           {"0=30-30", false, 0},
           {"stop=x\n0=30-30", false, 0},
           {"stop=\n", false, 0},
           {"", false, 0},
           {"stop=0\n0=12-12", true, 0},
           {"stop=1", true, 1},
           {"stop=+5", true, 5},
           {"stop=-1", true, 0xffffffffu},
           {"stop=4\nstop=9", true, 9},
           {"stop=3\r", false, 0},
       }) {
    auto f = PaddingFactory::New(c.text);
    EXPECT_EQ(static_cast<bool>(f), c.valid) << c.text;
    if (f) {
      EXPECT_EQ(f->Stop(), c.stop) << c.text;
    }
  }
}

TEST(PaddingScheme, ItemsDrawTheirSizes) {
  auto f = PaddingFactory::New("stop=9\n1=7-7\n2=c\n3=0-10,-3-10,x,7-7\n4=10-10\n4=20-20\n5=7-7,8-8\r\n6=1-2-3,c,c");
  ASSERT_TRUE(f);
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(f->GenerateRecordPayloadSizes(1), V{7});
  EXPECT_EQ(f->GenerateRecordPayloadSizes(2), V{kCheckMark});
  // "0-10" fails on its lower bound, "-3-10" splits into three parts and "x" into one, so 7-7
  // alone remains.
  EXPECT_EQ(f->GenerateRecordPayloadSizes(3), V{7});
  EXPECT_EQ(f->GenerateRecordPayloadSizes(4), V{20});
  // The carriage return stays in the value and spoils the last item.
  EXPECT_EQ(f->GenerateRecordPayloadSizes(5), V{7});
  EXPECT_EQ(f->GenerateRecordPayloadSizes(6), (V{kCheckMark, kCheckMark}));
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(7).empty());
}

TEST(PaddingScheme, RangesDrawFromLowUpToButNotIncludingHigh) {
  auto f = PaddingFactory::New("stop=3\n1=500-1000\n2=10-5");
  ASSERT_TRUE(f);
  // The lows start above and the highs below the sizes drawn here, so the first draw replaces
  // them.
  std::int64_t lo1 = 1 << 20, hi1 = 0, lo2 = 1 << 20, hi2 = 0;
  for (int i = 0; i < 3000; ++i) {
    auto a = f->GenerateRecordPayloadSizes(1);
    auto b = f->GenerateRecordPayloadSizes(2);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    lo1 = std::min(lo1, a[0]), hi1 = std::max(hi1, a[0]);
    lo2 = std::min(lo2, b[0]), hi2 = std::max(hi2, b[0]);
  }
  EXPECT_GE(lo1, 500);
  EXPECT_LE(hi1, 999);
  EXPECT_GT(hi1 - lo1, 400);  // it does spread over the range
  // "10-5" is sorted to 5 up to 10; over 3000 draws from five values, missing 5 or 9 is
  // practically impossible.
  EXPECT_EQ(lo2, 5);
  EXPECT_EQ(hi2, 9);
}

TEST(PaddingScheme, UpdateKeepsTheOldSchemeOnAnInvalidText) {
  auto slot = NewDefaultPaddingSlot();
  EXPECT_FALSE(UpdatePaddingScheme("0=30-30", *slot));
  EXPECT_EQ(slot->LoadBox()->RawScheme(), kDefaultPaddingScheme);
  EXPECT_TRUE(UpdatePaddingScheme("stop=2\n0=5-5", *slot));
  EXPECT_EQ(slot->LoadBox()->Stop(), 2u);
}

TEST(PaddingScheme, StringMapRoundTrip) {
  StringMap m{{"v", "2"}, {"padding-md5", "abc"}, {"client", "Harlix/1.10.0"}};
  EXPECT_EQ(StringMapFromBytes(StringMapToBytes(m)), m);
  // Splitting at the first "=" leaves "b=c" whole, and "=x" gets the empty key.
  EXPECT_EQ(StringMapFromBytes("a=b=c\nnoequals\n=x"), (StringMap{{"a", "b=c"}, {"", "x"}}));
}

}  // namespace
}  // namespace harlix::transport::anytls
