// The checks of the basic engine settings' fields, as a table of inputs and
// the fault each gives.
#include "app/views/config/setting_checks.h"

#include <gtest/gtest.h>

namespace norvane::config {
namespace {

TEST(SettingChecks, IntervalAndTestUrl) {
  const struct {
    QString text;
    FieldFault interval;
    FieldFault url;
  } cases[] = {
      {"", FieldFault::empty, FieldFault::empty},
      {"30", FieldFault::none, FieldFault::notUrl},
      {"0", FieldFault::none, FieldFault::notUrl},
      {"-5", FieldFault::range, FieldFault::notUrl},  // the engine refuses every later set-up
      {"32767", FieldFault::none, FieldFault::notUrl},
      {"32768", FieldFault::range, FieldFault::notUrl},
      {"abc", FieldFault::notNumber, FieldFault::notUrl},
      {"http://x", FieldFault::notNumber, FieldFault::none},
      {"https://example.test/generate_204", FieldFault::notNumber, FieldFault::none},
      {"ftp://files.test", FieldFault::notNumber, FieldFault::none},
      {"HTTP://x", FieldFault::notNumber, FieldFault::notUrl},  // the scheme's case counts
      {" http://x", FieldFault::notNumber, FieldFault::notUrl},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkInterval(c.text), c.interval) << c.text.toStdString();
    EXPECT_EQ(checkTestUrl(c.text), c.url) << c.text.toStdString();
  }
}

// The engine takes any listen text and then binds nothing for a port it
// cannot use: such a text is refused here.
TEST(SettingChecks, ListenAddress) {
  const struct {
    const char* text;
    FieldFault fault;
  } cases[] = {
      {"127.0.0.1:1053", FieldFault::none},
      {"0.0.0.0:53", FieldFault::none},
      {"[::1]:53", FieldFault::none},
      {":1053", FieldFault::none},  // every address
      {"", FieldFault::empty},
      {"127.0.0.1:99999", FieldFault::range},
      {"127.0.0.1:65536", FieldFault::range},
      {"127.0.0.1:0", FieldFault::range},
      {"127.0.0.1", FieldFault::notNumber},
      {"127.0.0.1:", FieldFault::notNumber},
      {"127.0.0.1:+53", FieldFault::notNumber},
      {"127.0.0.1:dns", FieldFault::notNumber},
  };
  for (const auto& c : cases) EXPECT_EQ(checkListenAddress(QString::fromLatin1(c.text)), c.fault) << c.text;
}

TEST(SettingChecks, PortFieldsAreCheckedTogether) {
  const struct {
    PortTexts texts;
    int index;
    FieldFault fault;
  } cases[] = {
      {{"7990", "0", "0", "0", "0"}, 0, FieldFault::none},
      {{"", "0", "0", "0", "0"}, 0, FieldFault::empty},
      {{"79x", "0", "0", "0", "0"}, 0, FieldFault::notNumber},
      {{"1023", "0", "0", "0", "0"}, 0, FieldFault::range},
      {{"49152", "0", "0", "0", "0"}, 0, FieldFault::range},
      {{"0", "0", "0", "0", "0"}, 0, FieldFault::range},  // the mixed listener cannot be off
      // The other listeners take 0 (off), and two that are off do not clash.
      {{"7990", "0", "0", "0", "0"}, 2, FieldFault::none},
      {{"7990", "0", "1080", "0", "0"}, 1, FieldFault::none},
      {{"7990", "-1", "0", "0", "0"}, 1, FieldFault::range},
      // The same port twice, hidden field or not, blanks around ignored.
      {{"7990", "0", "7990", "0", "0"}, 0, FieldFault::conflict},
      {{" 7990", "0", "7990 ", "0", "0"}, 2, FieldFault::conflict},
      {{"7990", "8080", "0", "8080", "0"}, 3, FieldFault::conflict},
      {{"7990", "49151", "1024", "0", "0"}, 1, FieldFault::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkPortField(c.texts, c.index), c.fault) << c.texts[c.index].toStdString() << " at " << c.index;
  }
}

TEST(SettingChecks, PortsWrittenOnlyWhenTheShownFieldsPass) {
  using Ports = std::array<std::int64_t, kPortFields>;
  // Collapsed: only the mixed field is checked; the others go as they stand.
  EXPECT_EQ(portsToWrite({"8000", "0", "5", "0", "0"}, false), (Ports{8000, 0, 5, 0, 0}));
  EXPECT_EQ(portsToWrite({"8000", "0", "5", "0", "0"}, true), std::nullopt);
  // A hidden field that is no number: nothing is written.
  EXPECT_EQ(portsToWrite({"8000", "x", "0", "0", "0"}, false), std::nullopt);
  // Expanded: every listener set, or turned off again.
  EXPECT_EQ(portsToWrite({"8000", "8001", "8002", "8003", "8004"}, true), (Ports{8000, 8001, 8002, 8003, 8004}));
  EXPECT_EQ(portsToWrite({"8000", "0", "0", "0", "0"}, true), (Ports{8000, 0, 0, 0, 0}));
  EXPECT_EQ(portsToWrite({"8000", "8000", "0", "0", "0"}, true), std::nullopt);
}

}  // namespace
}  // namespace norvane::config
