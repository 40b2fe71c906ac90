/*
 * Checks how AppConfig is read from JSON and written back, which members tolerate odd input and
 * which make the whole read fail, how chat links are normalized, and when a cached configuration
 * goes stale. Most JSON cases go through read(), which hands back the std::expected of fromJson,
 * so a test sees either a config or an error text. The tests share no state, and the present time
 * is passed in as a value.
 */
#include "app/panel/app_config.h"

#include <gtest/gtest.h>

namespace norvane::panel {
namespace {

std::expected<AppConfig, std::string> read(const char* json) { return AppConfig::fromJson(Json::parse(json)); }

TEST(AppConfigTest, ReadsEveryMemberAndWritesWhatItReads) {
  const auto config = read(R"({"Authentication":"Svc","host_source":"h","Customer":"c","chat_type":" Crisp ",
    "chat_link":"chat.example/x","InviteLink":"i","UpdateUrl":"https://u.example/v.json","notice":1,"exchange":1,
    "panel_type":"xboard","TrafficDetails":1,"OnlineTicket":2,"hosts":"https://api.example",
    "dnsTxtDomains":[" t.example ",3,""],"fallback_proxies":["ss://YWVzOnB3@1.2.3.4:8388#a","http://no.example",
    "ss://YWVzOnB3@1.2.3.4:8388#a"],"Carousel":[{"Carouselimages":"https://img"}],"campusHosts":null,
    "prefer_encrypt":true,"logo":null,"logo_url":" https://logo ","description":" d "})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->chatType, ChatType::crisp);
  EXPECT_EQ(config->chatLink, "chat.example/x");
  EXPECT_EQ(config->normalizedChatLink(), "https://chat.example/x");
  EXPECT_TRUE(config->hasOnlineSupport());
  EXPECT_TRUE(config->notice);
  // The number 2 does not make the read fail; it reads as false, while the 1 of `notice` reads as
  // true.
  EXPECT_FALSE(config->onlineTicket);
  EXPECT_EQ(config->hosts, QStringList({"https://api.example"}));
  EXPECT_EQ(config->primaryHost(), "https://api.example");
  // The padded name is trimmed; the number and the blank entry are skipped.
  EXPECT_EQ(config->dnsTxtDomains, QStringList({"t.example"}));
  // Of three entries one is left: the http link and the repeated ss link are dropped.
  EXPECT_EQ(config->fallbackProxies, QStringList({"ss://YWVzOnB3@1.2.3.4:8388#a"}));
  // `logo` is null, so `logo_url` supplies the value.
  EXPECT_EQ(config->logo, "https://logo");
  EXPECT_EQ(config->description, "d");
  EXPECT_TRUE(config->preferEncrypt);
  // Compares cleaned values, so toJson need not reproduce the untidy input.
  EXPECT_EQ(AppConfig::fromJson(config->toJson()), *config);
}

TEST(AppConfigTest, StrictMembersOfAnotherTypeMakeItUnreadable) {
  for (const char* json : {R"({"notice":"1"})", R"({"Authentication":5})", R"({"Carousel":{}})",
                           R"({"Carousel":["x"]})", R"({"prefer_encrypt":1})", R"({"exchange":"1"})", "[]"}) {
    EXPECT_FALSE(read(json)) << json;
  }
  EXPECT_FALSE(read(R"({"notice":2})")->notice);
  // With both spellings present, `chatType` wins.
  EXPECT_EQ(read(R"({"chatType":"tawkto","chat_type":"crisp"})")->chatType, ChatType::tawkto);
  EXPECT_EQ(read("{}")->panelType, "v2board");
}

TEST(AppConfigTest, FallbackLinksKeepTheFirst30SupportedOnes) {
  Json links = Json::array();
  // The overlong link goes first, so a vless link at the front proves that it was dropped.
  links.push_back("trojan://p@" + std::string(2030, 'a') + ".example:443");  // 2049 characters
  for (int i = 0; i < 40; ++i) links.push_back("vless://id@10.0.0." + std::to_string(i) + ":443");
  const auto config = AppConfig::fromJson({{"fallbackProxies", links}});
  ASSERT_TRUE(config);
  ASSERT_EQ(config->fallbackProxies.size(), 30);
  EXPECT_EQ(config->fallbackProxies.front(), "vless://id@10.0.0.0:443");
}

TEST(AppConfigTest, ChatLinks) {
  // An empty `normalized` means that the link is refused.
  const struct {
    ChatType type;
    const char* link;
    const char* normalized;
  } cases[] = {
      {ChatType::chatwoot, "chat.example/widget?website_token=abc", "https://chat.example/widget?website_token=abc"},
      {ChatType::chatwoot, "chat.example/widget", ""},
      {ChatType::chatwoot, "http://chat.example/widget?website_token=abc", ""},
      {ChatType::crisp, "  ", ""},
      {ChatType::crisp, "nodots", "nodots"},
      {ChatType::tawkto, "https://tawk.to/chat/1", "https://tawk.to/chat/1"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppConfig::normalizeChatLink(c.type, c.link), c.normalized) << c.link;
}

TEST(AppConfigTest, ACacheOlderThanSevenDaysIsStale) {
  const QDateTime now(QDate(2026, 12, 17), QTime(9, 0));
  EXPECT_TRUE((CachedConfig{{}, now.addSecs(-7 * 24 * 3600 - 1)}).isStale(now));
  // Exactly seven days is still fresh; one second more is not.
  EXPECT_FALSE((CachedConfig{{}, now.addSecs(-7 * 24 * 3600)}).isStale(now));
  EXPECT_FALSE((CachedConfig{{}, std::nullopt}).isStale(now));
}

}  // namespace
}  // namespace norvane::panel
