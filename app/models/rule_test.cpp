/*
 * Pins how rule lines are parsed and written back, and how rules behave in a list, as JSON and as
 * plain values. The first test is driven by a table that gives, for each line, the expected fields
 * and the expected rewritten line. The others build their few inputs in place, and none of them
 * needs a fixture file or shares state with another.
 */
#include "app/models/rule.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace norvane {
namespace {

// One line with the outcome expected of it. The optionals tell null from empty text: MATCH expects
// content "", while RULE-SET expects null content and its middle field in provider.
struct ParseCase {
  std::string line;
  RuleAction action;
  std::optional<std::string> content;
  std::optional<std::string> target;
  std::optional<std::string> provider;
  std::optional<std::string> subRule;
  bool noResolve;
  bool src;
  std::string written;  // value() of the parsed rule
};

// The written form is listed apart from the input because the two may differ: "src" comes out
// before "no-resolve" whatever the input order, and an unknown kind comes out as DOMAIN.
TEST(ParsedRule, ParsesAndWritesLines) {
  const std::vector<ParseCase> cases = {
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
       RuleAction::IP_CIDR,
       "10.0.0.0/8",
       "DIRECT",
       {},
       {},
       true,
       false,
       "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
      {"GEOIP,CN,DIRECT,no-resolve,src",
       RuleAction::GEOIP,
       "CN",
       "DIRECT",
       {},
       {},
       true,
       true,
       "GEOIP,CN,DIRECT,src,no-resolve"},
      {"MATCH,Proxy", RuleAction::MATCH, "", "Proxy", {}, {}, false, false, "MATCH,Proxy"},
      {"AND,((DOMAIN-KEYWORD,ads),(NETWORK,UDP)),REJECT",
       RuleAction::AND,
       "((DOMAIN-KEYWORD,ads),(NETWORK,UDP))",
       "REJECT",
       {},
       {},
       false,
       false,
       "AND,((DOMAIN-KEYWORD,ads),(NETWORK,UDP)),REJECT"},
      {"RULE-SET,lan,DIRECT",
       RuleAction::RULE_SET,
       std::nullopt,
       "DIRECT",
       "lan",
       {},
       false,
       false,
       "RULE-SET,lan,DIRECT"},
      {"SUB-RULE,(NETWORK,TCP),sub1",
       RuleAction::SUB_RULE,
       "(NETWORK,TCP)",
       std::nullopt,
       {},
       "sub1",
       false,
       false,
       "SUB-RULE,(NETWORK,TCP),sub1"},
      // Parameters on a kind that takes none are read but not written back.
      {"DOMAIN-KEYWORD,ads,REJECT,no-resolve",
       RuleAction::DOMAIN_KEYWORD,
       "ads",
       "REJECT",
       {},
       {},
       true,
       false,
       "DOMAIN-KEYWORD,ads,REJECT"},
      // Keywords compare exactly: a lower-case kind becomes DOMAIN.
      {"domain-suffix,example.com,DIRECT",
       RuleAction::DOMAIN,
       "example.com",
       "DIRECT",
       {},
       {},
       false,
       false,
       "DOMAIN,example.com,DIRECT"},
      // Fields are kept as they are, blanks included.
      {"DOMAIN, a.com ,DIRECT", RuleAction::DOMAIN, " a.com ", "DIRECT", {}, {}, false, false, "DOMAIN, a.com ,DIRECT"},
      // A field that only contains the letters of a parameter word stays content.
      {"DOMAIN-SUFFIX,src.example.com,DIRECT",
       RuleAction::DOMAIN_SUFFIX,
       "src.example.com",
       "DIRECT",
       {},
       {},
       false,
       false,
       "DOMAIN-SUFFIX,src.example.com,DIRECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = ParsedRule::parseString(c.line);
    // Has to be an ASSERT, since the checks below dereference the result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->ruleAction, c.action);
    EXPECT_EQ(parsed->content, c.content);
    EXPECT_EQ(parsed->ruleTarget, c.target);
    EXPECT_EQ(parsed->ruleProvider, c.provider);
    EXPECT_EQ(parsed->subRule, c.subRule);
    EXPECT_EQ(parsed->noResolve, c.noResolve);
    EXPECT_EQ(parsed->src, c.src);
    EXPECT_EQ(parsed->value(), c.written);
  }
}

TEST(ParsedRule, LinesWithoutTwoFieldsFail) {
  // Parameter words do not count as fields. "no-resolve,DIRECT" keeps one field, "src,no-resolve"
  // keeps none, and "" splits into a single empty field, so each stays under the minimum of two.
  for (const std::string line : {"MATCH", "", "no-resolve,DIRECT", "src,no-resolve"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParsedRule::parseString(line).has_value());
  }
}

TEST(ParsedRule, RewritingTheTargetKeepsTheRestOfTheLine) {
  // "MATCH" stands last here, so it is read as the target; only the first field is looked up as a
  // kind.
  auto parsed = ParsedRule::parseString("IP-CIDR6,::1/128,MATCH,src");
  ASSERT_TRUE(parsed);
  auto rewritten = copyWith(*parsed, [](ParsedRule& r) { r.ruleTarget = "Proxy"; });
  EXPECT_EQ(rewritten.value(), "IP-CIDR6,::1/128,Proxy,src");
  // With no target set, the keyword is written alone, without a trailing comma.
  EXPECT_EQ(ParsedRule{.ruleAction = RuleAction::MATCH}.value(), "MATCH");
}

// An edit keeps the rule's position, whereas an unknown id goes to the front.
TEST(Rule, UpdateWithReplacesInPlaceOrPrepends) {
  const std::vector<Rule> rules = {{"1", "MATCH,A"}, {"2", "MATCH,B"}, {"3", "MATCH,C"}};
  const auto replaced = updateWith(rules, {"2", "MATCH,Z"});
  EXPECT_EQ(replaced, (std::vector<Rule>{{"1", "MATCH,A"}, {"2", "MATCH,Z"}, {"3", "MATCH,C"}}));
  const auto grown = updateWith(rules, {"9", "MATCH,N"});
  EXPECT_EQ(grown.size(), 4u);
  EXPECT_EQ(grown.front(), (Rule{"9", "MATCH,N"}));
  EXPECT_EQ(rules[1].value, "MATCH,B");  // the given list is unchanged
}

TEST(Rule, JsonAndValueSemantics) {
  const Rule a = Rule::fromValue("MATCH,DIRECT");
  const Rule b = Rule::fromValue("MATCH,DIRECT");
  // The ids differ although the lines are equal, which also makes the two rules unequal below.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 36u);
  // Eight digits, a dash, four digits and a dash fill indexes 0 to 13, so 14 is the version digit.
  EXPECT_EQ(a.id[14], '4');  // version 4
  EXPECT_NE(a, b);
  EXPECT_EQ(Rule::fromJson(a.toJson()), a);
  // Pins the key order too: id comes before value.
  EXPECT_EQ(a.toJson().dump(), R"({"id":")" + a.id + R"(","value":"MATCH,DIRECT"})");
  EXPECT_EQ(toText(Rule{"x", "MATCH,A"}), "Rule(id: x, value: MATCH,A)");
  // The repeated element collapses only if equal records hash alike, which leaves two entries out
  // of three.
  std::unordered_set<Rule, RecordHash> set{a, a, b};
  EXPECT_EQ(set.size(), 2u);

  // In turn: value missing, id missing, a number as id, null as value.
  for (const char* bad :
       {R"({"id":"x"})", R"({"value":"v"})", R"({"id":1,"value":"v"})", R"({"id":"x","value":null})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Rule::fromJson(Json::parse(bad)), FormatError);
  }
}

}  // namespace
}  // namespace norvane
