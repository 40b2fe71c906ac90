#include "app/panel/panel_json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace norvane::panel {

std::string_view trimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> parseIntegerText(std::string_view text) {
  text = trimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes a leading "-" only; "+-1" and "--1" must not read.
  if (text.empty() || text.front() == '+' || (text.front() == '-' && text.size() > 1 && text[1] == '-')) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseNumberText(std::string_view text) {
  text = trimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> truncateToInteger(double value) { return wholeNumber(Json(value)); }

std::optional<std::int64_t> jsonInteger(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;  // also true for unsigned numbers
  return wholeNumber(value);
}

std::string textFormOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // A text inside a list or map may hold bytes that are no UTF-8; they are
  // replaced so the text form never fails.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json normalizePanelJsonValue(const Json& value) { return value; }

std::optional<Json> asPanelStringKeyedMap(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return normalizePanelJsonValue(value);
}

std::vector<Json> asPanelStringKeyedMapList(const Json& value) {
  std::vector<Json> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (auto map = asPanelStringKeyedMap(item)) out.push_back(std::move(*map));
  }
  return out;
}

std::int64_t PanelNumber::toInt(std::int64_t fallback) const {
  if (isInteger) return integer;
  return truncateToInteger(decimal).value_or(fallback);
}

namespace {

PanelNumber integerNumber(std::int64_t value) { return PanelNumber{true, value, 0.0}; }
PanelNumber decimalNumber(double value) { return PanelNumber{false, 0, value}; }

// A text as a panel number: an integer when it reads as one, else a decimal.
std::optional<PanelNumber> numberOfText(std::string_view text) {
  if (auto whole = parseIntegerText(text)) return integerNumber(*whole);
  if (auto real = parseNumberText(text)) return decimalNumber(*real);
  return std::nullopt;
}

std::string withoutCommas(std::string_view text) {
  std::string out(text);
  out.erase(std::remove(out.begin(), out.end(), ','), out.end());
  return out;
}

// A JSON number: exact when it is an integer of 64 bits, else as a decimal.
PanelNumber numberOfJson(const Json& value) {
  if (auto whole = jsonInteger(value)) return integerNumber(*whole);
  return decimalNumber(value.get<double>());
}

// Integer or the truncation of another number; none out of range.
std::optional<std::int64_t> truncatedNumber(const Json& value) { return wholeNumber(value); }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

PanelNumber panelToNum(const Json* value, PanelNumber fallback, bool thousands) {
  if (!value || value->is_null()) return fallback;
  if (value->is_number()) return numberOfJson(*value);
  if (!value->is_string()) return fallback;
  const std::string_view text = trimBlanks(value->get_ref<const std::string&>());
  if (text.empty()) return fallback;
  if (auto number = numberOfText(text)) return *number;
  if (thousands) {
    if (auto number = numberOfText(withoutCommas(text))) return *number;
  }
  return fallback;
}

std::int64_t panelToInt(const Json* value, bool thousands) { return panelToNum(value, {}, thousands).toInt(); }

double panelToDouble(const Json* value) { return panelToNum(value, decimalNumber(0.0)).toDouble(); }

std::optional<std::int64_t> panelToNullableInt(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number()) return truncatedNumber(*value);
  if (value->is_string()) return parseIntegerText(value->get_ref<const std::string&>());
  return std::nullopt;
}

bool panelFlag(const Json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return truncatedNumber(*value) == 1;
  if (value->is_string()) {
    const std::string word = lowerAscii(trimBlanks(value->get_ref<const std::string&>()));
    return word == "1" || word == "true";
  }
  return false;
}

PanelObject::PanelObject(const Json& json, std::string_view what) : json_(json), what_(what) {
  if (!json.is_object()) throw FormatError(what_ + ": expected an object, got " + std::string(json.type_name()));
}

const Json* PanelObject::find(std::string_view key) const {
  auto it = json_.find(key);
  if (it == json_.end() || it->is_null()) return nullptr;
  return &*it;
}

void PanelObject::fail(std::string_view key, std::string_view expected, const Json& got) const {
  // The value itself is left out: members such as the token are secrets.
  throw FormatError(what_ + "." + std::string(key) + ": expected " + std::string(expected) + ", got " +
                    std::string(got.type_name()));
}

std::int64_t PanelObject::strictInteger(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return 0;
  if (auto whole = jsonInteger(*value)) return *whole;
  fail(key, "an integer", *value);
}

std::optional<std::string> PanelObject::optionalStrictText(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) fail(key, "a text", *value);
  return value->get<std::string>();
}

std::string PanelObject::strictText(std::string_view key, std::string fallback) const {
  return optionalStrictText(key).value_or(std::move(fallback));
}

std::optional<std::string> PanelObject::textForm(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  return textFormOf(*value);
}

std::optional<std::int64_t> PanelObject::integerOrNone(std::string_view key) const {
  const Json* value = find(key);
  if (!value || value->is_boolean()) return std::nullopt;
  return panelToNullableInt(value);
}

std::int64_t PanelObject::integerOrZero(std::string_view key) const {
  const Json* value = find(key);
  if (value && value->is_boolean()) return value->get<bool>() ? 1 : 0;
  return integerOrNone(key).value_or(0);
}

std::int64_t PanelObject::ticketInteger(std::string_view key) const { return integerOrNone(key).value_or(0); }

std::optional<std::int64_t> PanelObject::amount(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (value->is_number()) return truncatedNumber(*value);
  if (!value->is_string()) return std::nullopt;
  const std::string_view text = trimBlanks(value->get_ref<const std::string&>());
  std::optional<double> number = parseNumberText(text);
  if (!number) number = parseNumberText(withoutCommas(text));
  if (!number) return std::nullopt;
  // An integer text stays exact beyond the 53 bits a decimal holds.
  if (auto whole = parseIntegerText(text)) return whole;
  return truncateToInteger(*number);
}

bool PanelObject::flag(std::string_view key) const { return panelFlag(find(key)); }

bool PanelObject::integerFlag(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  return jsonInteger(*value) == 1;
}

std::vector<std::string> PanelObject::strictTextList(std::string_view key) const {
  std::vector<std::string> out;
  const Json* value = find(key);
  if (!value) return out;
  if (!value->is_array()) fail(key, "a list of texts", *value);
  for (const Json& item : *value) {
    if (!item.is_string()) fail(key, "a list of texts", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<Json>> PanelObject::optionalObjectList(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_array()) fail(key, "a list of objects", *value);
  std::vector<Json> out;
  for (const Json& item : *value) {
    if (!item.is_object()) fail(key, "a list of objects", item);
    out.push_back(item);
  }
  return out;
}

std::optional<double> PanelObject::decimalOf(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return parseNumberText(value->get_ref<const std::string&>());
  return std::nullopt;
}

namespace {

// Reads a JSON text without building it, to find where a text that is no
// JSON goes wrong.
struct SyntaxProbe : nlohmann::json_sax<Json> {
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
};

}  // namespace

std::expected<Json, std::string> decodePanelBody(std::string_view body) {
  if (body.size() > kMaxPanelBodyBytes) {
    return std::unexpected("The panel's answer is larger than " + std::to_string(kMaxPanelBodyBytes >> 20) + " MiB");
  }
  Json json = parseJsonBounded(body);
  if (!json.is_discarded()) return json;
  const std::string_view trimmed = trimBlanks(body);
  if (trimmed.empty()) return std::unexpected(std::string("The panel's answer is empty"));
  if (trimmed.front() == '<') return std::unexpected(std::string("The panel answered with a web page instead of JSON"));
  SyntaxProbe probe;
  if (Json::sax_parse(body, &probe)) return std::unexpected(std::string("The panel's answer nests too deep"));
  // A JSON text cut off half-way goes wrong only at its end.
  if (probe.error.find("unexpected end of input") != std::string::npos)
    return std::unexpected(std::string("The panel's answer ends before its JSON does"));
  // The parser's own words end with an excerpt of the body ("last read:
  // ..."), which may hold a token: only the words before it are kept.
  const std::string words = probe.error.substr(0, probe.error.find("; last read"));
  return std::unexpected("The panel's answer is not JSON: " + words);
}

std::expected<Json, std::string> panelResponseData(std::string_view body) {
  auto json = decodePanelBody(body);
  if (!json) return json;
  if (!json->is_object())
    return std::unexpected("The panel's answer is a JSON " + std::string(json->type_name()) + ", not an object");
  auto it = json->find("data");
  if (it == json->end()) return Json(nullptr);
  return std::move(*it);
}

}  // namespace norvane::panel
