/*
 * Decodes command-channel text in two stages and reports failure through return values.
 * DecodeAction splits a line into id, method and data. The parameter decoders then take such data,
 * which must itself be a string holding JSON, and parse it through ObjectOf and DocumentOf. An
 * empty optional means failure, and the error text set on the way says why.
 */
#include "Harlix/hub/request/request.h"

#include "Harlix/common/errors/format.h"

namespace harlix::hub::request {

bool DecodeAction(std::string_view line, std::string& id, std::string& method, Json& data) {
  Json doc = Json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  for (auto [key, field] : {std::pair{"id", &id}, std::pair{"method", &method}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    // An id read before a bad method stays written, so the outputs may be partly filled when this
    // returns false.
    if (!it->is_string()) return false;
    *field = it->get<std::string>();
  }
  // Without a data key the caller's value stays as it was.
  if (auto it = doc.find("data"); it != doc.end()) data = std::move(*it);
  return true;
}

std::optional<Json> DocumentOf(const Json& data, std::string& error) {
  if (!data.is_string()) {
    error = "data is not a JSON text";
    return std::nullopt;
  }
  try {
    return Json::parse(data.get_ref<const std::string&>());
  } catch (const Json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

namespace {

// The JSON object in the text of `data`; why there is none otherwise.
std::optional<Json> ObjectOf(const Json& data, std::string_view what, std::string& error) {
  auto doc = DocumentOf(data, error);
  if (doc && !doc->is_object()) {
    error = Sprintf("%s request is not a JSON object", what);
    doc.reset();
  }
  return doc;
}

}  // namespace

std::optional<ChangeProxyParams> DecodeChangeProxy(const Json& data, std::string& error) {
  auto doc = ObjectOf(data, "change-proxy", error);
  if (!doc) return std::nullopt;
  try {
    // The empty text stands in only for a missing key; a present null or 5 throws and becomes an
    // error.
    return ChangeProxyParams{doc->value("group-name", std::string()), doc->value("proxy-name", std::string())};
  } catch (const Json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

std::optional<TestDelayParams> DecodeTestDelay(const Json& data, std::string& error) {
  auto doc = ObjectOf(data, "delay-test", error);
  if (!doc) return std::nullopt;
  TestDelayParams p;
  try {
    p.proxy_name = doc->value("proxy-name", std::string());
    p.test_url = doc->value("test-url", std::string());
  } catch (const Json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  if (auto it = doc->find("timeout"); it != doc->end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned, so those are compared unsigned:
    // 18446744073709551615 read as signed would turn into -1. Floats such as 5000.0 match neither
    // branch and are refused.
    const bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() <= std::uint64_t{kMaxDelayTestTimeoutMs}
                          : it->is_number_integer()
                              ? it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= kMaxDelayTestTimeoutMs
                              : false;
    if (!in_range) {
      error = Sprintf("timeout %s is not a number of milliseconds from 0 to %d", it->dump(), kMaxDelayTestTimeoutMs);
      return std::nullopt;
    }
    p.timeout = it->get<std::int64_t>();
  }
  return p;
}

}  // namespace harlix::hub::request
