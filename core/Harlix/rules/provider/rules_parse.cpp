/*
 * Turns raw rule list bytes into entries of a strategy. The strategy is emptied first, then one
 * branch per format fills it: the yaml and text branches walk the content line by line and insert
 * entries singly, ending with FinishInsert, while the binary branch checks a header and lets the
 * strategy read the body from the same reader. A malformed yaml item is skipped, whereas a failed
 * header check ends the parse with an error.
 */
#include "Harlix/rules/provider/rules_parse.h"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/rules/provider/vrs.h"

namespace harlix::rules::provider {
namespace {

using constant::provider::RuleFormat;

constexpr std::string_view kSpaces = " \t\r\n\v\f";
// The fourth byte is the number 1, not the character '1'.
constexpr std::uint8_t kVrsMagic[4] = {'V', 'R', 'S', 1};

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  // For "  a.b \r\n" the first kept index is 2 and the last is 4, so three characters remain.
  return s.substr(b, s.find_last_not_of(kSpaces) - b + 1);
}

// Calls f(line, has_line_feed, is_last) for every line; a line keeps its line
// feed. Stops early when f returns an error.
template <class F>
Error ForEachLine(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    // The end lies past the line feed: "a\nb" gives "a\n" and then "b", the latter with
    // has_line_feed false and is_last true.
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    if (Error e = f(text.substr(at, end - at), lf != std::string_view::npos, end == text.size())) return e;
    at = end;
  }
  return {};
}

// The two lists a yaml rule file may hold. None when the document does not
// decode (not a mapping, a list item that is not a plain text ...).
struct YamlRecord {
  std::vector<std::string> payload, rules;
};

std::optional<std::vector<std::string>> DecodeList(const YAML::Node& node) {
  std::vector<std::string> out;
  // A missing key counts as an empty list, so a document with only one of the two lists still
  // decodes.
  if (!node || node.IsNull()) return out;
  if (!node.IsSequence()) return std::nullopt;
  for (const auto& item : node) {
    if (item.IsNull()) {
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.Scalar());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<YamlRecord> DecodeYaml(const std::string& doc) {
  try {
    const YAML::Node root = YAML::Load(doc);
    if (!root.IsMap()) return std::nullopt;
    auto payload = DecodeList(root["payload"]);
    auto rules = DecodeList(root["rules"]);
    if (!payload || !rules) return std::nullopt;
    return YamlRecord{std::move(*payload), std::move(*rules)};
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

Error ParseText(std::string_view text, Strategy& strategy) {
  (void)ForEachLine(text, [&](std::string_view line, bool, bool) -> Error {
    line = Trim(line);
    if (line.empty() || line.starts_with('#') || line.starts_with("//")) return {};
    strategy.Insert(line);
    return {};
  });
  strategy.FinishInsert();
  return {};
}

Error ParseYaml(std::string_view text, Strategy& strategy) {
  std::optional<std::string> header;
  std::string doc;
  Error err = ForEachLine(text, [&](std::string_view line, bool has_lf, bool is_last) -> Error {
    // Tested before comments are skipped, so "# a\n# b" fails on its second line, while the same
    // text with a final line feed passes with no entries.
    if (is_last && !has_lf && !header) return Error::New("file must have a `payload` field", ErrorKind::kInvalid);
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.starts_with('#')) return {};
    if (!header) {
      doc.assign(line);
      // A line becomes the header if it makes a list once an empty item is put below it:
      // "payload:\n" does, "name: x\n" does not.
      doc += "  - ''";
      if (auto r = DecodeYaml(doc); r && (!r->payload.empty() || !r->rules.empty())) header.emplace(line);
      return {};
    }
    // Each item is decoded alone under the header, so a bad one costs only itself and the document
    // never grows; an item must therefore fit on one line.
    doc = *header;
    doc += line;
    auto r = DecodeYaml(doc);
    if (!r) return {};
    const std::vector<std::string>& items = !r->payload.empty() ? r->payload : r->rules;
    if (!items.empty() && !items.front().empty()) strategy.Insert(items.front());
    return {};
  });
  if (err) return err;
  strategy.FinishInsert();
  return {};
}

}  // namespace

Error RulesVrsParse(std::span<const std::uint8_t> content, Strategy& strategy) {
  if (!strategy.VrsCapable()) return Error::New("invalid format", ErrorKind::kInvalid);
  VrsReader reader(content);
  std::uint8_t magic[4];
  if (Error e = reader.ReadFull(magic)) return e;
  if (!std::equal(std::begin(magic), std::end(magic), std::begin(kVrsMagic))) {
    return Error::New("invalid VrsMagic bytes", ErrorKind::kInvalid);
  }
  auto behavior = reader.ReadByte();
  if (!behavior) return behavior.error();
  if (*behavior != strategy.Behavior().Byte()) return Error::New("invalid behavior", ErrorKind::kInvalid);
  auto count = reader.ReadInt64();
  if (!count) return count.error();
  auto extra = reader.ReadInt64();
  if (!extra) return extra.error();
  if (*extra < 0) return Error::New("length is invalid", ErrorKind::kInvalid);
  std::uint8_t skip[4096];
  // Extra bytes are read and dropped in pieces, so their claimed length never sizes an allocation:
  // 5000 takes reads of 4096 and 904.
  for (std::int64_t left = *extra; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof skip));
    if (Error e = reader.ReadFull({skip, n})) return e;
    left -= static_cast<std::int64_t>(n);
  }
  return strategy.FromVrs(reader, *count);
}

Error RulesParse(std::span<const std::uint8_t> content, Strategy& strategy, RuleFormat format) {
  // Runs before the format is looked at, so an unknown format also leaves the strategy empty.
  strategy.Reset();
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  switch (format.value) {
    case RuleFormat::kYamlRule:
      return ParseYaml(text, strategy);
    case RuleFormat::kTextRule:
      return ParseText(text, strategy);
    case RuleFormat::kVrsRule:
      return RulesVrsParse(content, strategy);
  }
  return Error::New("invalid format", ErrorKind::kInvalid);
}

}  // namespace harlix::rules::provider
