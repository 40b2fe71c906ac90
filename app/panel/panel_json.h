// The lenient conversions of the panel's loosely typed JSON answers: the same
// member may arrive as a number, a numeric text, a boolean or not at all, and
// each record member names the conversion kind its reader applies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/enum/enum_words.h"
#include "app/models/json_read.h"

namespace norvane::panel {

using norvane::FormatError;
using norvane::Json;

// ---- text parses shared by the kinds ---------------------------------------

// The text without blanks (spaces, tabs, line ends) around it.
std::string_view trimBlanks(std::string_view text);
// A signed decimal integer (blanks around allowed) that fits 64 bits.
std::optional<std::int64_t> parseIntegerText(std::string_view text);
// An integer or decimal number (blanks around allowed), finite only: "NaN"
// and "Infinity" cannot be truncated and count as not parsing.
std::optional<double> parseNumberText(std::string_view text);
// A finite number cut toward zero; none outside the 64-bit range.
std::optional<std::int64_t> truncateToInteger(double value);

// A JSON number written without fraction or exponent (and within 64 bits).
std::optional<std::int64_t> jsonInteger(const Json& value);
// The text form of a present value: a text as it is, numbers and booleans as
// written, lists and maps as their JSON text.
std::string textFormOf(const Json& value);

// ---- the shared conversions -------------------------------------------------

// A copy of the value; JSON objects of this library always have text keys,
// so normalising only copies.
Json normalizePanelJsonValue(const Json& value);
// The value when it is an object, else none.
std::optional<Json> asPanelStringKeyedMap(const Json& value);
// The object elements of a list in order; anything else gives an empty list.
std::vector<Json> asPanelStringKeyedMapList(const Json& value);

// A panel number: an integer kept exact, or a decimal.
struct PanelNumber {
  bool isInteger = true;
  std::int64_t integer = 0;
  double decimal = 0.0;

  double toDouble() const { return isInteger ? static_cast<double>(integer) : decimal; }
  // Truncated toward zero; `fallback` outside the 64-bit range.
  std::int64_t toInt(std::int64_t fallback = 0) const;
};

// None (null or absent) and anything but a number or a numeric text give the
// fallback; a blank text too; with `thousands` a text such as "1,280" is read
// once more without its commas.
PanelNumber panelToNum(const Json* value, PanelNumber fallback = {}, bool thousands = false);
std::int64_t panelToInt(const Json* value, bool thousands = false);
double panelToDouble(const Json* value);
std::optional<std::int64_t> panelToNullableInt(const Json* value);

// ---- reading one record -----------------------------------------------------

// One panel object being read as a record; `what` names the record in the
// errors of the kinds that make a read fail (FormatError).
class PanelObject {
 public:
  // FormatError when `json` is not an object.
  PanelObject(const Json& json, std::string_view what);

  // The member, or nullptr when it is absent or null.
  const Json* find(std::string_view key) const;

  // The conversion kinds, each named after its column of the kinds table.
  std::int64_t strictInteger(std::string_view key) const;
  std::string strictText(std::string_view key, std::string fallback = {}) const;
  std::optional<std::string> optionalStrictText(std::string_view key) const;
  std::optional<std::string> textForm(std::string_view key) const;
  std::optional<std::int64_t> integerOrNone(std::string_view key) const;
  std::int64_t integerOrZero(std::string_view key) const;
  std::int64_t ticketInteger(std::string_view key) const;
  std::optional<std::int64_t> amount(std::string_view key) const;
  bool flag(std::string_view key) const;
  bool integerFlag(std::string_view key) const;
  // A list whose elements must all be texts; absent gives an empty list.
  std::vector<std::string> strictTextList(std::string_view key) const;
  // A list whose elements must all be objects; none when absent.
  std::optional<std::vector<Json>> optionalObjectList(std::string_view key) const;

  [[noreturn]] void fail(std::string_view key, std::string_view expected, const Json& got) const;

  // A decimal: a number as it is, a text by decimal parse (none when it
  // fails), anything else none.
  static std::optional<double> decimalOf(const Json* value);

 private:
  const Json& json_;
  std::string what_;
};

// The flag conversion of one value (absent: false).
bool panelFlag(const Json* value);

// ---- the panel's answer -----------------------------------------------------

// The largest answer body the client decodes. Panel answers are small lists
// and records; a larger body is refused instead of being held in memory.
inline constexpr std::size_t kMaxPanelBodyBytes = 16 * 1024 * 1024;

// Decodes an answer body as JSON. Refused, with a message that says why: a
// body larger than kMaxPanelBodyBytes, a web page in place of JSON, a body
// that ends before its JSON does, any other text that is no JSON (or nests
// too deep).
std::expected<Json, std::string> decodePanelBody(std::string_view body);
// The member "data" of an answer body that must be a JSON object (null when
// absent); the body's refusal, or "not an object", otherwise.
std::expected<Json, std::string> panelResponseData(std::string_view body);

}  // namespace norvane::panel
