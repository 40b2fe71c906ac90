/*
 * Checks the two parameter decoders with tables of inputs, each paired with whether it must
 * decode. A refused input must also leave a non-empty error text, and the failing input is printed
 * with a failed check. The delay-test table also compares the decoded time limit.
 */
#include "Harlix/hub/request/request.h"

#include <gtest/gtest.h>

namespace harlix::hub::request {
namespace {

// Parameters of the wrong JSON kinds are a decoding error, never an
// exception that would leave the request without an answer.
TEST(DecodeChangeProxy, WrongKindsAreDecodingErrors) {
  // Json built from a raw string is a JSON string holding that text, not a parsed document, which
  // is the form the decoder expects. Json(5) is the one case whose data is no string at all.
  struct Case {
    Json data;
    bool ok;
  } cases[] = {
      {Json(R"({"group-name":"g","proxy-name":"p"})"), true},
      {Json(R"({"group-name":"g"})"), true},
      {Json(R"({"group-name":5,"proxy-name":"p"})"), false},
      {Json(R"({"group-name":"g","proxy-name":[]})"), false},
      {Json(R"([1,2])"), false},
      {Json(R"(7)"), false},
      {Json(R"({)"), false},
      {Json(5), false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto p = DecodeChangeProxy(c.data, error);
    EXPECT_EQ(p.has_value(), c.ok) << c.data.dump();
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.data.dump();
    }
  }
  std::string error;
  auto p = DecodeChangeProxy(Json(R"({"group-name":"g","proxy-name":"p"})"), error);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->group_name, "g");
  EXPECT_EQ(p->proxy_name, "p");
}

TEST(DecodeTestDelay, TimeLimitsInRangeOnly) {
  // The rows sit on both sides of each limit: 86400000 passes and 86400001 fails, 0 passes and -1
  // fails. A missing timeout decodes as 0.
  struct Case {
    const char* text;
    bool ok;
    std::int64_t timeout;
  } cases[] = {
      {R"({"proxy-name":"p","test-url":"u","timeout":5000})", true, 5000},
      {R"({"proxy-name":"p"})", true, 0},
      {R"({"timeout":0})", true, 0},
      {R"({"timeout":86400000})", true, 86400000},
      {R"({"timeout":86400001})", false, 0},
      {R"({"timeout":1e300})", false, 0},
      {R"({"timeout":5000.0})", false, 0},
      {R"({"timeout":9223372036854775807})", false, 0},
      {R"({"timeout":-9223372036854775808})", false, 0},
      {R"({"timeout":18446744073709551615})", false, 0},
      {R"({"timeout":-1})", false, 0},
      {R"({"timeout":"5000"})", false, 0},
      {R"({"proxy-name":7})", false, 0},
      {R"({"test-url":[]})", false, 0},
      {R"("x")", false, 0},
  };
  for (const auto& c : cases) {
    std::string error;
    auto p = DecodeTestDelay(Json(c.text), error);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(p->timeout, c.timeout) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

}  // namespace
}  // namespace harlix::hub::request
