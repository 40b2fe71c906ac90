#include "app/panel/openable_url.h"

#include <gtest/gtest.h>

namespace norvane::panel {
namespace {

TEST(OpenablePanelUrlTest, OnlyWebMailAndTelephoneLinksOpen) {
  // The rows cover surrounding spaces, an upper-case scheme, schemes with nothing after them, and
  // a bare host, which gets no scheme added by this function.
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

TEST(OpenablePanelUrlTest, PanelTextsBecomeAddressesWithTheSchemeAddedOnlyWhenAsked) {
  const struct {
    const char* text;
    bool addScheme;
    const char* uri;  // "" for none
    bool opens;
  } cases[] = {
      {"  ", true, "", false},
      {"#top", true, "", false},
      {"docs.example/guide?a=1", false, "", false},
      {"docs.example/guide?a=1", true, "https://docs.example/guide?a=1", true},
      {" mailto:help@example.com ", true, "mailto:help@example.com", true},
      {"tel:+31201234567", false, "tel:+31201234567", true},
      // A custom scheme stays what it is, and does not open from a panel text.
      {"weixin://dl/chat", true, "weixin://dl/chat", false},
      {"javascript:alert(1)", true, "javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    const std::optional<QUrl> uri = normalizePanelExternalUri(QString::fromUtf8(c.text), c.addScheme);
    // A missing address is compared as an empty text. That cannot hide a wrong result, because an
    // address that is returned has a scheme.
    EXPECT_EQ(uri ? uri->toString() : QString(), QString::fromUtf8(c.uri)) << c.text;
    EXPECT_EQ(openablePanelLink(QString::fromUtf8(c.text), c.addScheme).has_value(), c.opens) << c.text;
  }
}

}  // namespace
}  // namespace norvane::panel
