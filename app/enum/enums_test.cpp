/*
 * Checks that enumeration members survive the trip through JSON under their stored words, and that
 * the rule, group and log colour helpers give the expected results. The first test runs a table of
 * cases whose enumeration types are hidden inside function objects, so one loop can write, read
 * and compare them all. The other tests call the helpers directly.
 */
#include "app/enum/enums.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "app/enum/enum_json.h"
#include "app/enum/log_level_color.h"

namespace norvane {
namespace {

using Json = nlohmann::ordered_json;

// One member of an enumeration with its expected text form, stored word and position.
struct WordCase {
  std::string text;
  std::string word;
  // The expected position is written by hand and compared with actualIndex, so moving a member, or
  // inserting one before it, shows up as a mismatch.
  int index;
  int actualIndex;
  // The enumeration type is known only inside these two functions, which lets cases of different
  // enumerations share one vector.
  std::function<Json()> toJson;
  std::function<std::string(const Json&)> fromJsonText;
};

template <class E>
WordCase wordCase(E value, std::string word, int index) {
  // The writer captures the member by copy because it runs after this function has returned. The
  // reader gives back the text form, so results of any enumeration compare as strings.
  return {enumText(value),
          std::move(word),
          index,
          enumIndex(value),
          [value] { return Json(value); },
          [](const Json& j) { return enumText(j.get<E>()); }};
}

TEST(EnumWords, MembersWriteAndReadTheirWords) {
  const std::vector<WordCase> cases = {
      wordCase(Mode::direct, "direct", 2),
      wordCase(LogLevel::warning, "warning", 2),
      wordCase(FindProcessMode::off, "off", 1),
      wordCase(TunStack::gvisor, "gvisor", 0),
      wordCase(TunStack::mixed, "mixed", 2),
      wordCase(DnsMode::fakeIp, "fake-ip", 1),
      wordCase(DnsMode::redirHost, "redir-host", 2),
      wordCase(DnsMode::hosts, "hosts", 3),
      wordCase(GeodataLoader::memconservative, "memconservative", 1),
      wordCase(ExternalControllerStatus::open, "127.0.0.1:9090", 1),
      wordCase(ExternalControllerStatus::close, "", 0),
      wordCase(ProxiesSortType::name, "name", 2),
      wordCase(AccessControlMode::rejectSelected, "rejectSelected", 1),
      wordCase(RouteMode::bypassPrivate, "bypassPrivate", 0),
      wordCase(RecoveryStrategy::override, "override", 1),
      wordCase(DashboardWidget::memoryInfo, "memoryInfo", 9),
      wordCase(KeyboardModifier::shift, "shift", 5),
      wordCase(HotAction::tun, "tun", 4),
      wordCase(ProfileType::url, "url", 1),
      wordCase(OverrideRuleType::added, "added", 1),
      wordCase(RuleTarget::MATCH, "MATCH", 2),
      wordCase(GroupType::LoadBalance, "LoadBalance", 3),
      wordCase(RuleAction::DOMAIN_SUFFIX, "DOMAIN_SUFFIX", 1),
      wordCase(RuleAction::MATCH, "MATCH", 32),
      wordCase(TrafficUnit::TB, "TB", 4),
      wordCase(PageLabel::account, "account", 8),
      wordCase(AuthorizeCode::error, "error", 2),
      wordCase(FunctionTag::updateStatus, "updateStatus", 15),
  };
  for (const auto& c : cases) {
    // All cases share the same assertions, so the trace tells which member failed.
    SCOPED_TRACE(c.text);
    const Json j = c.toJson();
    // The expected value is a JSON string, so a member written as a number fails here. ResultType
    // is written as a number and has its own test.
    EXPECT_EQ(j, Json(c.word));
    // Reading "fake-ip" must give DnsMode::fakeIp, whose text is "DnsMode.fakeIp"; the enumeration
    // name is compared too.
    EXPECT_EQ(c.fromJsonText(j), c.text);
    EXPECT_EQ(c.actualIndex, c.index);
  }
}

TEST(EnumWords, TextFormIsEnumerationDotMember) {
  EXPECT_EQ(enumText(LogLevel::warning), "LogLevel.warning");
  EXPECT_EQ(enumText(GroupType::URLTest), "GroupType.URLTest");
  // The text form uses the declared name, not the stored word "fake-ip".
  EXPECT_EQ(enumText(DnsMode::fakeIp), "DnsMode.fakeIp");
}

TEST(EnumWords, UnknownWordsFailTheRead) {
  // Each read is wrapped in a function so that it throws inside EXPECT_THROW and not while the
  // vector is being built. The last one covers an integer that is neither 0 nor -1.
  const std::vector<std::function<void()>> reads = {
      [] { Json("fakeIp").get<DnsMode>(); },  // the member name is not the stored word
      [] { Json("redirHost").get<DnsMode>(); },
      [] { Json("Rule").get<Mode>(); },  // words compare exactly, case included
      [] { Json("127.0.0.1:9091").get<ExternalControllerStatus>(); },
      [] { Json("select").get<GroupType>(); },
      [] { Json(1).get<LogLevel>(); },  // a number is no word
      [] { Json(nullptr).get<HotAction>(); },
      [] { Json(1).get<ResultType>(); },
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(reads[i](), FormatError);
  }
  try {
    Json("strict").get<FindProcessMode>();
  } catch (const FormatError& e) {
    // The message has to quote the rejected word and list the accepted ones in declaration order.
    EXPECT_NE(std::string(e.what()).find("\"strict\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("\"always\", \"off\""), std::string::npos) << e.what();
  }
}

TEST(EnumWords, ResultTypeIsItsCode) {
  EXPECT_EQ(Json(ResultType::success), Json(0));
  EXPECT_EQ(Json(ResultType::error), Json(-1));
  EXPECT_EQ(Json(-1).get<ResultType>(), ResultType::error);
  EXPECT_EQ(Json(0).get<ResultType>(), ResultType::success);
}

TEST(EnumWords, RuleActionKeywordsAndGroups) {
  // addedRuleActions sizes its array from this count: 33 less 3 gives the 30 expected below.
  EXPECT_EQ(enumCount<RuleAction>(), 33u);
  EXPECT_EQ(ruleKeyword(RuleAction::PROCESS_NAME_REGEX), "PROCESS-NAME-REGEX");
  EXPECT_EQ(ruleKeyword(RuleAction::IP_CIDR6), "IP-CIDR6");
  EXPECT_EQ(ruleActionFromKeyword("SUB-RULE"), RuleAction::SUB_RULE);
  // Keywords compare exactly, so lower case finds nothing.
  EXPECT_EQ(ruleActionFromKeyword("domain-suffix"), std::nullopt);

  const auto added = addedRuleActions();
  ASSERT_EQ(added.size(), 30u);
  EXPECT_EQ(added.front(), RuleAction::DOMAIN);
  // NOT is followed only by SUB_RULE and MATCH, both skipped, which makes it the last entry.
  EXPECT_EQ(added.back(), RuleAction::NOT);
  for (RuleAction a : added) {
    EXPECT_NE(a, RuleAction::RULE_SET);
    EXPECT_NE(a, RuleAction::SUB_RULE);
  }

  // The keywords are gathered in declaration order, so IP-ASN comes before GEOIP although
  // hasParams lists GEOIP first.
  std::vector<std::string> withParams;
  for (RuleAction a : enumValues<RuleAction>())
    if (hasParams(a)) withParams.emplace_back(ruleKeyword(a));
  EXPECT_EQ(withParams, (std::vector<std::string>{"IP-CIDR", "IP-CIDR6", "IP-SUFFIX", "IP-ASN", "GEOIP", "SRC-IP-ASN",
                                                  "RULE-SET"}));

  const auto names = groupTypeValueList();
  // A span has no equality operator, so its items are copied into a vector for the comparison.
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()),
            (std::vector<std::string_view>{"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"}));
  EXPECT_TRUE(isComputedSelected(GroupType::URLTest));
  EXPECT_TRUE(isComputedSelected(GroupType::Fallback));
  EXPECT_FALSE(isComputedSelected(GroupType::Selector));
  EXPECT_FALSE(isComputedSelected(GroupType::Relay));
}

TEST(EnumWords, LogLevelColours) {
  EXPECT_EQ(logLevelColor(LogLevel::info), std::nullopt);
  EXPECT_EQ(logLevelColor(LogLevel::debug)->rgba(), 0xFFBDBDBDu);
  EXPECT_EQ(logLevelColor(LogLevel::silent)->rgba(), 0xFF616161u);
  EXPECT_EQ(logLevelColor(LogLevel::error)->rgba(), 0xFFFF5252u);
  // #FFAB40 has HSL lightness 0.625; ten points less is 0.525.
  const QColor warning = *logLevelColor(LogLevel::warning);
  // The tolerance absorbs the rounding from converting to HSL, back to RGB and to HSL again.
  EXPECT_NEAR(warning.lightnessF(), 0.525, 0.005);
  EXPECT_NEAR(warning.hslHueF(), QColor(0xFFFFAB40).hslHueF(), 0.005);
  // An amount of 0 returns the colour before any conversion, so exact equality holds.
  EXPECT_EQ(darken(QColor(0xFF123456), 0), QColor(0xFF123456));
  // 101 is the smallest amount that takes the black branch; the alpha of 0xFF is kept.
  EXPECT_EQ(darken(QColor(0xFF123456), 101).rgba(), 0xFF000000u);
}

}  // namespace
}  // namespace norvane
