/*
 * Turns the rule and host sections of a raw configuration into lookup objects and hands the first
 * refusal back as an error. Rule providers must be parsed before any rules, because the sub-rule
 * lists and the main list check their rule-set names against them. parseRules is the shared step:
 * it serves the main list and, through parseSubRules, the named ones, which pass through it twice
 * with the loop check in between. Hosts take a separate path into a domain trie, where an alias is
 * followed through the entries already inserted.
 */
#include "Harlix/config/rules.h"

#include <functional>
#include <set>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/iface/iface.h"
#include "Harlix/config/raw_config.h"
#include "Harlix/constant/rule_type.h"
#include "Harlix/log/log.h"
#include "Harlix/rules/common/payload.h"
#include "Harlix/rules/parser.h"
#include "Harlix/rules/provider/provider.h"
#include "Harlix/rules/provider/rule_set.h"
#include "Harlix/tunnel/state.h"

namespace harlix::config {

namespace {

using component::resolver::HostValue;

// A value as messages print it: texts unchanged, lists in brackets separated
// by blanks.
std::string PrintedText(const structure::Value& v) {
  using Kind = structure::Value::Kind;
  // Calls itself for nested values: a list of 1, a and true prints as [1 a true], and a map with a
  // = 1 as map[a:1]. Texts get no quotes or escapes, so the output is for messages and cannot be
  // split back into its items.
  switch (v.kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(v.AsInt());
    case Kind::kUint:
      return std::to_string(v.AsUint());
    case Kind::kFloat:
      return Sprintf("%v", v.AsFloat());
    case Kind::kString:
      return v.AsString();
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.AsList().size(); ++i) {
        if (i) out += ' ';
        out += PrintedText(v.AsList()[i]);
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& e : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += e.key + ":" + PrintedText(e.value);
      }
      return out + "]";
    }
  }
  return "";
}

// A text or a list of scalars (each taken as its printed text).
Result<HostValue> HostValueOf(const structure::Value& v) {
  std::vector<std::string> texts;
  // A lone number or boolean is refused, while the same scalar inside a list is taken as text: 5
  // fails, but [5] yields the one text "5". An empty list goes on as no texts at all, and
  // NewHostValue decides what to make of it.
  if (v.IsString()) {
    texts.push_back(v.AsString());
  } else if (v.IsList()) {
    for (const auto& item : v.AsList()) texts.push_back(PrintedText(item));
  } else {
    return Fail(Error::New("value format error, must be string or array", ErrorKind::kInvalid));
  }
  return component::resolver::NewHostValue(texts);
}

// The addresses of the interfaces, but loopback and link-local ones.
Result<structure::Value> LanAddresses() {
  auto interfaces = component::iface::Enumerate();
  if (!interfaces) return Fail(interfaces.error());
  structure::List out;
  for (const auto& itf : *interfaces) {
    for (const auto& prefix : itf.Addresses) {
      netip::Addr ip = prefix.addr();
      if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
      // The prefix length is dropped. If the filter leaves nothing, the result is an empty list,
      // not an error.
      out.push_back(ip.String());
    }
  }
  return structure::Value(std::move(out));
}

}  // namespace

Result<RuleProviders> parseRuleProviders(const RawConfig& raw) {
  RuleProviders out;
  if (!raw.RuleProvider) return out;
  for (const auto& [name, mapping] : *raw.RuleProvider) {
    // ParseRule goes in as a callback so that the provider code can build rules. One provider that
    // fails discards those already built.
    auto provider = rules::provider::ParseRuleProvider(name, mapping, rules::ParseRule);
    if (!provider) return Fail(provider.error());
    out[name] = *provider;
  }
  return out;
}

// A SUB-RULE rule holds the map it looks its target up in. A list's rules
// must not hold a map that holds the list itself (a reference cycle that
// would never be freed), so the lists are built twice: first all against
// one scratch map the rules do not own, which gives every parse error and
// the loop check; then, targets first, each list against a map of just the
// lists it reaches.
Result<std::shared_ptr<SubRules>> parseSubRules(const RawConfig& raw, const Proxies& proxies,
                                                const RuleProviders& rule_providers) {
  auto subs = std::make_shared<SubRules>();
  if (!raw.SubRules) return subs;
  auto scratch = std::make_shared<SubRules>();
  // Aliasing constructor with an empty owner: the pointer is not null, so parseRules accepts it as
  // a map, yet it counts no reference and does not keep scratch alive.
  const std::shared_ptr<const SubRules> unowned(std::shared_ptr<const SubRules>(), scratch.get());
  // Every name goes in with an empty list before any text is parsed, since parseRules only asks
  // whether a target exists. Without this, a list that targets a later one would fail as not
  // found.
  for (const auto& [name, texts] : *raw.SubRules) (*scratch)[name];
  for (const auto& [name, texts] : *raw.SubRules) {
    if (name.empty()) return Fail(Error::New("sub-rule name is empty", ErrorKind::kInvalid));
    auto list = parseRules(texts, proxies, rule_providers, unowned, Sprintf("sub-rules[%s]", name));
    if (!list) return Fail(list.error());
    (*scratch)[name] = std::move(*list);
  }
  // Starts from every name because lists need not be connected. The recursion in build relies on
  // this check: it ends only if there are no loops, and it takes each target to be a key of the
  // section.
  for (const auto& [name, texts] : *raw.SubRules) {
    if (Error err = verifySubRuleCircularReferences(name, *scratch, {})) return Fail(err);
  }

  std::map<std::string, std::shared_ptr<SubRules>> reach;  // per list: the lists its rules can reach
  std::function<Error(const std::string&)> build = [&](const std::string& name) -> Error {
    // The entry in reach is written last, so its presence means the list is finished; a list that
    // several others target is built once.
    if (reach.contains(name)) return {};
    auto own = std::make_shared<SubRules>();
    for (const auto& rule : (*scratch)[name]) {
      if (rule->RuleType() != constant::RuleType::kSubRules) continue;
      const std::string& target = rule->Adapter();
      // The target must be finished before its list and its reach are copied. With A to B to C, C
      // gets an empty map, B gets {C} and A gets {B, C}.
      if (Error err = build(target)) return err;
      (*own)[target] = (*subs)[target];
      for (const auto& [n, l] : *reach[target]) (*own)[n] = l;
    }
    // The texts are parsed again because the scratch rules were made with the unowned map; these
    // rules get own instead.
    auto list = parseRules(raw.SubRules->at(name), proxies, rule_providers, own, Sprintf("sub-rules[%s]", name));
    if (!list) return list.error();
    (*subs)[name] = std::move(*list);
    reach[name] = std::move(own);
    return {};
  };
  for (const auto& [name, texts] : *raw.SubRules) {
    if (Error err = build(name)) return Fail(err);
  }
  // Drops the first-pass rules while the map they were made with still exists; the lists returned
  // do not depend on it.
  scratch->clear();
  return subs;
}

Error verifySubRuleCircularReferences(const std::string& name, const SubRules& sub_rules,
                                      std::vector<std::string> path) {
  // The name joins the path before its rules are read, so a list that targets itself is caught
  // too. The path is passed by value, so two branches that meet in one list, such as A to B to D
  // and A to C to D, are no loop.
  path.push_back(name);
  auto it = sub_rules.find(name);
  if (it == sub_rules.end()) return {};
  for (size_t i = 0; i < it->second.size(); ++i) {
    const constant::RulePtr& rule = it->second[i];
    if (rule->RuleType() != constant::RuleType::kSubRules) continue;
    const std::string& target = rule->Adapter();
    if (!sub_rules.contains(target)) {
      // The index counts all rules of the list from 0, not just the SUB-RULE ones.
      return Errorf("sub-rule[%d:%s] error: [%s] not found", static_cast<std::int64_t>(i), name, target);
    }
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      // The chain is printed from the starting list, so it can include names that lead into the
      // loop without being part of it.
      std::string chain;
      for (const auto& p : path) chain += p + "->";
      return Errorf("sub-rule error: circular references [%s]", chain + target);
    }
    if (Error err = verifySubRuleCircularReferences(target, sub_rules, path)) return err;
  }
  return {};
}

Result<RuleList> parseRules(const std::vector<std::string>& texts, const Proxies& proxies,
                            const RuleProviders& rule_providers, const std::shared_ptr<const SubRules>& sub_rules,
                            std::string_view label) {
  RuleList out;
  out.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& line = texts[i];
    const auto index = static_cast<std::int64_t>(i);
    rules::common::RulePayload p = rules::common::ParseRulePayload(line, true);
    if (p.target.empty()) return Fail(Errorf("%s[%d] [%s] error: format invalid", label, index, line));
    // Proxy names are tried first; only a SUB-RULE may fall back to a named list, and a null map
    // counts as having none.
    if (!proxies.contains(p.target)) {
      if (p.rule_type != "SUB-RULE") {
        return Fail(Errorf("%s[%d] [%s] error: proxy [%s] not found", label, index, line, p.target));
      }
      if (!sub_rules || !sub_rules->contains(p.target)) {
        return Fail(Errorf("%s[%d] [%s] error: sub-rule [%s] not found", label, index, line, p.target));
      }
    }
    auto rule = rules::ParseRule(p.rule_type, p.payload, p.target, p.params, sub_rules);
    if (!rule) return Fail(Errorf("%s[%d] [%s] error: %s", label, index, line, rule.error().Text()));
    // This has to follow the parse, because the built rule is what reports the sets it refers to.
    for (const std::string& provider : (*rule)->ProviderNames()) {
      if (!rule_providers.contains(provider)) {
        return Fail(Errorf("%s[%d] [%s] error: rule set [%s] not found", label, index, line, provider));
      }
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

Result<HostTable> parseHosts(const RawConfig& raw) {
  auto tree = std::make_shared<component::trie::DomainTrie<HostValue>>();
  if (auto localhost = component::resolver::NewHostValue(std::vector<std::string>{"127.0.0.1"}); !localhost) {
    log::Errorln("insert localhost to host error: %s", localhost.error());
  } else if (Error err = tree->Insert("localhost", *localhost)) {
    log::Errorln("insert localhost to host error: %s", err);
  }
  for (const auto& entry : raw.Hosts) {
    const std::string& key = entry.key;
    // Other malformed keys are dropped below; one longer than any name is
    // refused, as only a broken or hostile document holds one.
    if (Error err = component::trie::CheckDomainLength(key)) return Fail(Errorf("hosts: %w", err));
    // A copy, because the word lan is replaced by the machine's own addresses. If those cannot be
    // read, the word stays and is handled like any other text.
    structure::Value value = entry.value;
    if (value.IsString() && value.AsString() == "lan") {
      if (auto lan = LanAddresses()) {
        value = std::move(*lan);
      } else {
        log::Errorln("insert lan to host error: %s", lan.error());
      }
    }
    auto host = HostValueOf(value);
    if (!host) return Fail(Errorf("%s is not a valid value", PrintedText(value)));
    if (host->IsDomain) {
      // Walk the alias chain; a chain that comes back to the key, or that
      // circles among other names (possible through wildcard keys), is a
      // cycle.
      std::set<std::string> seen;
      // Only entries inserted so far can be found. With a to b followed by b to a, the first
      // passes because b is unknown, and the second fails because a leads back to the key b.
      const auto* node = tree->Search(host->Domain);
      while (node && node->Data().IsDomain) {
        const std::string& next = node->Data().Domain;
        if (next == key || !seen.insert(next).second) {
          return Fail(Errorf("%s, there is a cycle in domain name mapping", key));
        }
        node = tree->Search(next);
      }
    }
    // The move has to come after the walk, which reads the domain out of host.
    tree->Insert(key, std::move(*host));
  }
  tree->Optimize();
  return tree;
}

}  // namespace harlix::config
