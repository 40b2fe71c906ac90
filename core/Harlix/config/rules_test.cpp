/*
 * Checks the loop search over hand-built sub-rule maps and the target lookup of parseRules,
 * comparing whole error texts, so a change of wording in either one shows up here.
 */
#include "Harlix/config/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "Harlix/rules/parser.h"

namespace harlix::config {
namespace {

// Goes through the rule parser, so the loop check sees a real rule type and adapter. The target
// need not be in the map: "ghost" below never is.
constant::RulePtr SubRule(const std::string& target, const std::shared_ptr<const SubRules>& subs) {
  auto rule = rules::ParseRule("SUB-RULE", "(NETWORK,tcp)", target, {}, subs);
  EXPECT_TRUE(rule) << rule.error().Text();
  return *rule;
}

TEST(VerifySubRuleCircularReferences, NamesTheMissingListAndTheLoopPath) {
  auto owner = std::make_shared<SubRules>();
  SubRules* subs = owner.get();
  // The rules refer to the map without owning it (no reference cycle).
  const std::shared_ptr<const SubRules> unowned(std::shared_ptr<const SubRules>(), subs);
  (*subs)["A"] = {*rules::ParseRule("MATCH", "", "DIRECT", {}, unowned), SubRule("B", unowned)};
  (*subs)["B"] = {SubRule("C", unowned)};
  (*subs)["C"] = {SubRule("ghost", unowned)};
  // The walk passes over the MATCH rule and goes A, B, C; the message names C, the list holding
  // the bad rule, and not A where it began.
  EXPECT_EQ(verifySubRuleCircularReferences("A", *subs, {}).Text(), "sub-rule[0:C] error: [ghost] not found");

  (*subs)["C"] = {SubRule("B", unowned)};
  EXPECT_EQ(verifySubRuleCircularReferences("A", *subs, {}).Text(), "sub-rule error: circular references [A->B->C->B]");
  (*subs)["C"] = {};
  EXPECT_FALSE(verifySubRuleCircularReferences("A", *subs, {}));
}

TEST(ParseRules, TargetsMustNameAProxyAndSubRuleTargetsAList) {
  // Null proxies are enough, since parseRules looks only at the names.
  Proxies proxies{{"DIRECT", nullptr}, {"Proxy", nullptr}};
  auto subs = std::make_shared<SubRules>();
  (*subs)["X"];
  auto ok =
      parseRules({"MATCH,DIRECT", "SUB-RULE,(NETWORK,tcp),X", "DOMAIN,a.example,Proxy"}, proxies, {}, subs, "rules");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 3u);
  // The first three cases fail in parseRules itself; the last passes the target check and fails in
  // the rule parser, whose text gets the same prefix.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"MATCH", "sub-rules[s][0] [MATCH] error: format invalid"},
      {"DOMAIN,a.example,Nope", "sub-rules[s][0] [DOMAIN,a.example,Nope] error: proxy [Nope] not found"},
      {"SUB-RULE,(NETWORK,tcp),Y", "sub-rules[s][0] [SUB-RULE,(NETWORK,tcp),Y] error: sub-rule [Y] not found"},
      {"DOMAIN,,DIRECT", "sub-rules[s][0] [DOMAIN,,DIRECT] error: missing subsequent parameters: DOMAIN"},
  };
  for (const auto& c : cases) {
    auto r = parseRules({c.text}, proxies, {}, subs, "sub-rules[s]");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace harlix::config
