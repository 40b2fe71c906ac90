/*
 * Builds rules that compare one field of a connection's record with values fixed when the rule is
 * made. The factories that take a payload check it first and return an error instead of a rule
 * when it is not acceptable. Parsed values then sit in const members, so Hit only compares. The
 * list kinds share SplitItems, where one empty item fails the whole rule.
 */
#include "Harlix/rules/common/inbound.h"

#include <algorithm>

#include "Harlix/rules/common/text.h"

namespace harlix::rules::common {
namespace {

std::string_view TrimWhiteSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  // Without this test a text of nothing but white space would pass npos to substr, which throws.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The "/"-separated items, trimmed; an empty item fails with `empty_error`.
Result<std::vector<std::string>> SplitItems(std::string_view payload, const char* empty_error) {
  std::vector<std::string> items;
  for (std::size_t start = 0;;) {
    const std::size_t slash = payload.find('/', start);
    // For the last item slash is npos; the count is then huge and substr cuts it at the end of the
    // payload.
    const std::string_view item = TrimWhiteSpace(payload.substr(start, slash - start));
    // An empty payload, "a//b" and a trailing slash as in "a/" all end here, since each yields an
    // empty item.
    if (item.empty()) return Fail(Error::New(empty_error, ErrorKind::kInvalid));
    items.emplace_back(item);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return items;
}

class NetworkType final : public PlainRule {
 public:
  NetworkType(constant::NetWork network, std::string_view adapter)
      : PlainRule(RuleType::kNetwork, network.String(), std::string(adapter)), network_(network) {}
  bool Hit(const constant::Metadata& m) const override { return m.network == network_; }

 private:
  const constant::NetWork network_;
};

// IN-USER and IN-NAME: one text field of the record in a list of names.
class InList final : public PlainRule {
 public:
  // The payload is kept as written for display, while names_ holds the trimmed items that Hit
  // compares.
  InList(constant::RuleType type, std::string_view payload, std::string_view adapter, std::vector<std::string> names)
      : PlainRule(type, std::string(payload), std::string(adapter)), names_(std::move(names)) {}
  bool Hit(const constant::Metadata& m) const override {
    // The factories below pass only kInUser or kInName, so whatever is not kInUser reads in_name.
    const std::string& v = RuleType() == constant::RuleType::kInUser ? m.in_user : m.in_name;
    return std::find(names_.begin(), names_.end(), v) != names_.end();
  }

 private:
  const std::vector<std::string> names_;
};

class InType final : public PlainRule {
 public:
  InType(std::string payload, std::string_view adapter, std::vector<constant::Type> types)
      : PlainRule(RuleType::kInType, std::move(payload), std::string(adapter)), types_(std::move(types)) {}
  bool Hit(const constant::Metadata& m) const override {
    return std::find(types_.begin(), types_.end(), m.type) != types_.end();
  }

 private:
  const std::vector<constant::Type> types_;
};

class Match final : public PlainRule {
 public:
  explicit Match(std::string_view adapter) : PlainRule(RuleType::kMATCH, "", std::string(adapter)) {}
  bool Hit(const constant::Metadata&) const override { return true; }
};

}  // namespace

Result<RulePtr> NewNetworkType(std::string_view network, std::string_view adapter) {
  // The text is not trimmed here, so "tcp" is accepted but " tcp" is refused.
  const std::string upper = ToUpperUnicode(network);
  if (upper == "TCP") return std::make_shared<NetworkType>(constant::NetWork::kTCP, adapter);
  if (upper == "UDP") return std::make_shared<NetworkType>(constant::NetWork::kUDP, adapter);
  return Fail(Error::New("unsupported network type, only TCP/UDP", ErrorKind::kInvalid));
}

Result<RulePtr> NewInUser(std::string_view users, std::string_view adapter) {
  auto items = SplitItems(users, "in user couldn't be empty");
  if (!items) return Fail(items.error());
  return std::make_shared<InList>(RuleType::kInUser, users, adapter, std::move(*items));
}

Result<RulePtr> NewInName(std::string_view names, std::string_view adapter) {
  auto items = SplitItems(names, "in name couldn't be empty");
  if (!items) return Fail(items.error());
  return std::make_shared<InList>(RuleType::kInName, names, adapter, std::move(*items));
}

Result<RulePtr> NewInType(std::string_view types, std::string_view adapter) {
  auto items = SplitItems(types, "in type couldn't be empty");
  if (!items) return Fail(items.error());
  std::vector<constant::Type> parsed;
  for (const std::string& item : *items) {
    const std::string upper = ToUpperUnicode(item);
    if (upper == "SOCKS") {
      // One item may add two types: "socks" gives SOCKS4 and SOCKS5, and the continue keeps the
      // group name away from ParseType.
      parsed.push_back(constant::Type::kSOCKS4);
      parsed.push_back(constant::Type::kSOCKS5);
      continue;
    }
    auto t = constant::ParseType(upper);
    // One unknown name rejects the whole list; the types already parsed are dropped.
    if (!t) return Fail(t.error());
    parsed.push_back(*t);
  }
  // The payload shown is the whole text in upper case, so "socks/http" reads "SOCKS/HTTP" and does
  // not list the two SOCKS types.
  return std::make_shared<InType>(ToUpperUnicode(types), adapter, std::move(parsed));
}

RulePtr NewMatch(std::string_view adapter) { return std::make_shared<Match>(adapter); }

}  // namespace harlix::rules::common
