/*
 * Checks the printf-style formatter, the duration text and the error type built on them. Table
 * cases compare each result with its exact text. The later tests build errors with Errorf, Join
 * and WithDetail, then ask them for their causes, kinds and details, since wrapping must keep the
 * inner error reachable and not just its text.
 */
#include "Harlix/common/errors/format.h"

#include <gtest/gtest.h>

namespace harlix {
namespace {

struct Named {
  std::string String() const { return "named"; }
};

// Misuse shows up inside the result: a missing argument gives %!d(MISSING), a wrong type
// %!d(string=x) and a surplus one %!(EXTRA int=1).
TEST(Format, Verbs) {
  Error cause = Error::New("refused");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s connect error: %w", "p1", cause), "p1 connect error: refused"},
      {Sprintf("%d-%d", 1, -2), "1--2"},
      {Sprintf("%v %v %v", true, 2.5, "x"), "true 2.5 x"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%T %T %T", 1, "s", std::uint16_t{3}), "int string uint16"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%x %X %02x", 255, 255, 7), "ff FF 07"},
      {Sprintf("%5s|%-5s|%05d", "ab", "ab", 42), "   ab|ab   |00042"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%v", Named{}), "named"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%s", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Below a second one unit is used; above it smaller units follow, zero ones included, so an hour
// is 1h0m0s. 123500 ms is 2 minutes and 3.5 seconds.
TEST(Format, Durations) {
  using namespace std::chrono;
  struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},       {nanoseconds(100), "100ns"},  {microseconds(1), "1\xC2\xB5s"},
      {milliseconds(250), "250ms"}, {milliseconds(1500), "1.5s"}, {milliseconds(123500), "2m3.5s"},
      {hours(1), "1h0m0s"},         {-seconds(2), "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Errorf, WrapsCauseAndKeepsKind) {
  Error timeout = errors::Timeout();
  Error e = Errorf("dns resolve failed: %w", timeout);
  EXPECT_EQ(e.Text(), "dns resolve failed: i/o timeout");
  EXPECT_TRUE(e.Is(timeout));
  EXPECT_TRUE(e.IsTimeout());
  EXPECT_EQ(e.Cause(), timeout);
  // The cause is itself a wrapper here, so the timeout kind has to be found two levels down.
  Error outer = Errorf("%s connect error: %w", "p", e);
  EXPECT_TRUE(outer.Is(ErrorKind::kTimeout));
  EXPECT_FALSE(Errorf("plain %s", "x").Is(ErrorKind::kTimeout));
  // Two %w verbs give one error with two causes, and both must be found.
  Error two = Errorf("%w and %w", errors::Closed(), errors::EndOfStream());
  EXPECT_TRUE(two.Is(errors::Closed()));
  EXPECT_TRUE(two.Is(errors::EndOfStream()));
}

TEST(Error, JoinPrintsOnePerLineAndSkipsNil) {
  // Joining nothing but nil errors is nil again, so results can be joined before checking whether
  // one failed.
  EXPECT_TRUE(Error::Join({Error(), Error()}).IsNil());
  Error j = Error::Join({Error::New("a"), Error(), Error::New("b", ErrorKind::kRefused)});
  EXPECT_EQ(j.Text(), "a\nb");
  EXPECT_TRUE(j.Is(ErrorKind::kRefused));
  EXPECT_EQ(j.Parts().size(), 2u);
}

TEST(Error, DetailIsFoundThroughWrapping) {
  struct PathDetail {
    std::string path;
  };
  Error e = Error::WithDetail("bad path", std::make_shared<const PathDetail>(PathDetail{"/x"}));
  Error w = Errorf("load: %w", e);
  ASSERT_NE(w.Detail<PathDetail>(), nullptr);
  EXPECT_EQ(w.Detail<PathDetail>()->path, "/x");
  EXPECT_EQ(Error::New("x").Detail<PathDetail>(), nullptr);
}

}  // namespace
}  // namespace harlix
