#include "app/panel/openable_url.h"

#include <gtest/gtest.h>

namespace norvane::panel {
namespace {

TEST(OpenablePanelUrlTest, OnlyWebMailAndTelephoneLinksOpen) {
  const struct {
    const char* text;
    bool opens;
  } cases[] = {
      {" https://support.example/chat?x=1 ", true},
      {"HTTP://panel.example", true},
      {"mailto:help@example.com", true},
      {"tel:+31201234567", true},
      {"https://", false},
      {"mailto:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"smb://host/share", false},
      {"support.example/chat", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(openablePanelUrl(c.text).has_value(), c.opens) << c.text;
}

}  // namespace
}  // namespace norvane::panel
