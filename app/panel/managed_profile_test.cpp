/*
 * Checks the URL rules on tables of cases and the binder in whole syncs. The binder tests share a
 * fixture with a local test server, a fake host that holds the profiles and a list that collects
 * what the binder reports. Each sync builds a new binder on the same storage and host, so a
 * binding made by one sync is there for the next. The tests then look at the returned profile, the
 * profiles left, the stored binding and the reports.
 */
#include "app/panel/managed_profile.h"

#include <gtest/gtest.h>

#include "app/panel/panel_server_fixture.h"

namespace norvane::panel {
namespace {

using Utils = SubscribeProfileUtils;

// Each row is a pair and whether the two count as one URL. Path case and the order of query items
// matter, and blank text equals nothing, not even another blank.
TEST(SubscribeProfileUtilsTest, UrlsCompareWithoutSchemeHostCaseDefaultPortOrTrailingSlash) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://Panel.Example/api/v1/client/subscribe?token=a",
       "http://panel.example:443/api/v1/client/subscribe?token=a", false},  // 443 is not the default of http
      {"https://Panel.Example:443/s/abc/", "http://panel.example/s/abc", true},
      {"http://panel.example:80/sub?token=a", "https://PANEL.example/sub?token=a#frag", true},
      {"http://panel.example:8080/sub", "http://panel.example/sub", false},
      {"http://panel.example/sub?a=1&b=2", "http://panel.example/sub?b=2&a=1", false},
      {"http://panel.example/Sub", "http://panel.example/sub", false},
      {"no-host/", "no-host", true},
      {"", "", false},
      {"   ", "http://panel.example/sub", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::isSameUrl(c.a, c.b), c.same) << c.a << " ~ " << c.b;
  // 8443 stays because it is not the default of https; the outer spaces, the upper case and the
  // slash before the query go.
  EXPECT_EQ(Utils::normalizeUrlForCompare(" https://A.b:8443/p/?q=1 "), "a.b:8443/p?q=1");
  EXPECT_EQ(Utils::normalizeUrlEndpoint("https://A.b:443/p/?q=1"), "a.b/p");
  EXPECT_FALSE(Utils::normalizeUrlEndpoint("not a url"));
}

// An existing flag is replaced where it stands, a missing one goes to the end. With token given
// twice, the first place and the last value remain. A link without a host is only trimmed, even
// when encryption is asked for.
TEST(SubscribeProfileUtilsTest, TheManagedLinkCarriesTheFlagInItsPlace) {
  const struct {
    std::optional<QString> url;
    bool preferEncrypt;
    std::optional<QString> managed;
  } cases[] = {
      {"https://p.example/sub?flag=clash&token=t", false, "https://p.example/sub?flag=harlix&token=t"},
      {"https://p.example/sub?token=t", true, "https://p.example/sub?token=t&flag=harlix&enc=zph2"},
      {"https://p.example/sub?token=a&x=1&token=b", false, "https://p.example/sub?token=b&x=1&flag=harlix"},
      {" https://p.example/s/abc ", false, "https://p.example/s/abc?flag=harlix"},
      {" no-host-link ", true, "no-host-link"},
      {"  ", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::ensureHarlixFlag(c.url, c.preferEncrypt), c.managed) << c.url.value_or("(none)").toStdString();
  }
}

// Rows with an empty host list accept any host. A listed host may be a bare name or a full URL,
// which is reduced to its host. The last row contains the word "subscribe" but has no host, so it
// fails.
TEST(SubscribeProfileUtilsTest, PanelSubscriptionLinksAndTheBulkUpdateSkip) {
  const struct {
    const char* url;
    QStringList hosts;
    bool likely;
  } cases[] = {
      {"https://p.example/api/v1/client/Subscribe?token=t", {}, true},
      {"https://p.example/s/abc", {}, true},
      {"https://p.example/s/abc/def", {}, false},
      {"https://p.example/profile.yaml", {}, false},
      {"https://other.example/subscribe", {"p.example", "https://api.example/api/v1"}, false},
      {"https://API.example/subscribe", {"p.example", "https://api.example/api/v1"}, true},
      {"no host subscribe", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::isLikelyManagedPanelSubscribeUrl(c.url, c.hosts), c.likely) << c.url;
  }

  // Four kinds of profile for the skip rule: the bound subscription, one on another panel, a link
  // that does not look like a panel's, and a profile without a URL.
  Profile bound;
  bound.id = "bound";
  bound.url = "https://p.example/subscribe?token=t&flag=harlix";
  Profile otherPanel;
  otherPanel.id = "other";
  otherPanel.url = "https://other.example/api/subscribe?token=x";
  Profile own;
  own.id = "own";
  own.url = "https://mine.example/profile.yaml";
  Profile local;
  local.id = "local";
  const std::optional<QString> none;
  // While nothing is bound no profile is skipped, however much its link looks like a panel's.
  EXPECT_FALSE(ManagedPanelProfileBinder::shouldSkipManagedPanelProfile(otherPanel, none, none));
  EXPECT_TRUE(ManagedPanelProfileBinder::shouldSkipManagedPanelProfile(otherPanel, "bound", none));
  EXPECT_FALSE(ManagedPanelProfileBinder::shouldSkipManagedPanelProfile(bound, "bound", none));
  // Bound by URL alone, and still recognised although the scheme differs.
  EXPECT_FALSE(ManagedPanelProfileBinder::shouldSkipManagedPanelProfile(
      bound, none, QStringLiteral("http://p.example/subscribe?token=t&flag=harlix")));
  // An empty id counts as no id, so the bound URL decides.
  EXPECT_TRUE(ManagedPanelProfileBinder::shouldSkipManagedPanelProfile(
      otherPanel, QString(), QStringLiteral("https://p.example/subscribe?token=t&flag=harlix")));
  // Neither is the bound one, yet both stay in the update: one path is not panel-like, the other
  // profile has no URL.
  EXPECT_FALSE(ManagedPanelProfileBinder::shouldSkipManagedPanelProfile(own, "bound", none));
  EXPECT_FALSE(ManagedPanelProfileBinder::shouldSkipManagedPanelProfile(local, "bound", none));
}

class BinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test meets services that were
    // not built.
    ASSERT_TRUE(server.start());
    services = std::make_unique<RouteServices>(server);
  }
  // Serves the JSON as /config.json and waits until the notifier has loaded it; the binder then
  // reads it from the notifier's state.
  void loadConfig(const Json& config) {
    server.control({{"routes", {{"/config.json", {{"json", config}}}}}});
    QCoro::waitFor(services->notifier().loadConfig(false, 1));
  }
  // Reports are kept in order. An empty one is recorded too and marks a successful download.
  ManagedPanelProfileBinder binder() {
    return ManagedPanelProfileBinder(services->notifier(), services->storage, host,
                                     [this](std::optional<QString> error) { reported.push_back(error); });
  }
  static UserSubscribe subscription(const std::string& url) {
    UserSubscribe subscribe;
    subscribe.planId = 1;
    subscribe.subscribeUrl = url;
    return subscribe;
  }
  // The binder is a local because the task works through it until waitFor returns.
  std::optional<Profile> sync(const std::string& url, bool refresh, bool allowCreate) {
    auto b = binder();
    return QCoro::waitFor(b.syncBoundSubscribeProfile(refresh, subscription(url), allowCreate));
  }

  // Declared before services, so it is destroyed after them.
  TestPanelServer server;
  std::unique_ptr<RouteServices> services;
  FakeProfileHost host;
  std::vector<std::optional<QString>> reported;
};

// The stored profile lacks the flag, so the managed URL does not match it and the bound URL finds
// it. Its URL then gets the flag and it is downloaded once.
TEST_F(BinderTest, FoundByTheBoundLinkItsUrlIsRewrittenAndDownloaded) {
  host.add("mine", "");
  host.add("old", "https://p.example/api/v1/client/subscribe?token=t");
  services->storage.saveBoundSubscribeUrl("https://p.example/api/v1/client/subscribe?token=t");
  const auto profile = sync("https://p.example/api/v1/client/subscribe?token=t", true, false);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->id, "old");
  EXPECT_EQ(profile->url, "https://p.example/api/v1/client/subscribe?token=t&flag=harlix");
  EXPECT_FALSE(profile->isUpdating);
  EXPECT_EQ(host.updates, 1);
  EXPECT_EQ(services->storage.getBoundProfileId(), "old");
  EXPECT_EQ(services->storage.getBoundSubscribeUrl(), "https://p.example/api/v1/client/subscribe?token=t&flag=harlix");
  EXPECT_EQ(reported, std::vector<std::optional<QString>>{std::nullopt});
  // "mine" has no URL and so cannot be taken for a stale subscription.
  EXPECT_EQ(host.ids(), (std::vector<std::string>{"mine", "old"}));
}

// The token changed and no URL is bound, so the stored id finds the profile. The failed download
// leaves the new URL in place, clears the busy mark and reports the label, its space written as
// %20.
TEST_F(BinderTest, ByTheBoundIdAfterTheLinkChangedAndAFailedDownloadIsReported) {
  host.add("managed", "https://p.example/api/v1/client/subscribe?token=old&flag=harlix").label = "My Panel";
  services->storage.saveBoundProfileId("managed");
  host.failUpdates = true;
  const auto profile = sync("https://p.example/api/v1/client/subscribe?token=new", true, false);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->id, "managed");
  EXPECT_EQ(profile->url, "https://p.example/api/v1/client/subscribe?token=new&flag=harlix");
  EXPECT_FALSE(profile->isUpdating);
  EXPECT_EQ(reported,
            std::vector<std::optional<QString>>{QStringLiteral("panelSubscribeProfileUpdateFailed:My%20Panel")});
}

// Three syncs of one link: the first finds nothing and may not create, the second creates and
// binds added-1, the third finds that profile by its URL and only clears away the others.
TEST_F(BinderTest, NoLikelyMatchAmongTwoCreatesAndTheNextSyncRemovesTheStaleOnes) {
  host.add("mine", "https://mine.example/profile.yaml");
  host.add("old-1", "https://p.example/api/v1/client/subscribe?token=a");
  host.add("old-2", "https://p.example/api/v1/client/subscribe?token=b");
  host.add("elsewhere", "https://other.example/subscribe?token=c");
  host.current = "mine";
  // Two on the panel's endpoint, neither current: no likely match.
  EXPECT_FALSE(sync("https://p.example/api/v1/client/subscribe?token=t", false, false));
  const auto created = sync("https://p.example/api/v1/client/subscribe?token=t", false, true);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id, "added-1");
  EXPECT_EQ(services->storage.getBoundProfileId(), "added-1");
  EXPECT_EQ(host.ids().size(), 5u);  // creating removes nothing

  // Makes a profile that is about to be deleted the current one, to see the selection move.
  host.current = "old-1";
  const auto found = sync("https://p.example/api/v1/client/subscribe?token=t", false, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "added-1");
  // The panel's other subscriptions go; one on another host stays.
  EXPECT_EQ(host.ids(), (std::vector<std::string>{"mine", "elsewhere", "added-1"}));
  EXPECT_EQ(host.current, "added-1");  // the deleted current one gives way to the kept one
}

// Nothing is bound and neither token matches, so the two share only the endpoint, and being
// current decides for old-2.
TEST_F(BinderTest, AmongSeveralOnThePanelsEndpointTheCurrentOneIsTheManagedOne) {
  host.add("old-1", "https://p.example/api/v1/client/subscribe?token=a");
  host.add("old-2", "https://p.example/api/v1/client/subscribe?token=b");
  host.current = "old-2";
  const auto found = sync("https://p.example/api/v1/client/subscribe?token=t", false, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "old-2");
  EXPECT_EQ(found->url, "https://p.example/api/v1/client/subscribe?token=t&flag=harlix");
  EXPECT_EQ(host.ids(), std::vector<std::string>{"old-2"});  // the other one went as stale
  EXPECT_EQ(host.updates, 0);                                // not asked to download
}

TEST_F(BinderTest, TheConfigurationDecidesEncryptionAndThePanelHosts) {
  loadConfig(
      {{"hosts", {server.url("/api/v1").toStdString(), "https://api.other.example/api/v1"}}, {"prefer_encrypt", true}});
  ASSERT_TRUE(services->notifier().state().config);
  host.add("other-host", "https://api.other.example/api/v1/client/subscribe?token=x");
  host.add("third", "https://third.example/subscribe");
  const auto created = sync("https://p.example/sub?token=t", false, true);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->url, "https://p.example/sub?token=t&flag=harlix&enc=zph2");
  // A second sync is needed, as the one that creates a profile removes none.
  ASSERT_TRUE(sync("https://p.example/sub?token=t", false, false));
  EXPECT_EQ(host.ids(), (std::vector<std::string>{"third", "added-1"}));
}

// The blank link ends the sync before it touches host or storage, even with refresh and creation
// allowed.
TEST_F(BinderTest, ASubscriptionWithoutALinkChangesNothing) {
  host.add("mine", "https://p.example/api/v1/client/subscribe?token=t");
  EXPECT_FALSE(sync("", true, true));
  EXPECT_EQ(reported, std::vector<std::optional<QString>>{QStringLiteral("panelSubscribeUrlMissing")});
  EXPECT_EQ(host.adds, 0);
  EXPECT_FALSE(services->storage.getBoundSubscribeUrl());
}

}  // namespace
}  // namespace norvane::panel
