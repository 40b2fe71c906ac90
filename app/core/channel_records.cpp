/*
 * Turns the command channel's records into JSON and back, using the key spelling of the core.
 * Reading goes through JsonObject, where a missing or ill-typed member ends in a FormatError that
 * names the record and the accepted form. Writing lists the keys in a fixed order that the
 * contract test compares for the parameter records, so neither spelling nor order may change on
 * this side alone. An answer read by fromJson becomes a success or an error through toResult.
 */
#include "app/core/channel_records.h"

namespace norvane {
namespace {

// Writes the member's own name, unlike enumWord further down, whose text can differ from it.
template <AppEnum E>
std::string wireName(E value) {
  return std::string(enumName(value));
}

// Relies on fail to throw: the lines after each check read the value as a string and dereference
// the member.
template <AppEnum E>
E requiredMember(const JsonObject& o, std::string_view key) {
  const Json& value = o.required(key);
  if (!value.is_string()) o.fail(key, "a text", value);
  auto member = enumFromName<E>(value.get_ref<const std::string&>());
  if (!member) o.fail(key, enumAcceptedWords<E>(), value);
  return *member;
}

// A fraction is cut off, not refused: a count of 3.7 is read as 3.
std::int64_t requiredInteger(const JsonObject& o, std::string_view key) {
  const Json& value = o.required(key);
  auto number = wholeNumber(value);
  if (!number) o.fail(key, "a number", value);
  return *number;
}

}  // namespace

Json Action::toJson() const { return Json{{"method", wireName(method)}, {"data", data}, {"id", id}}; }

ActionResult ActionResult::fromJson(const Json& json) {
  const JsonObject o(json, "ActionResult");
  ActionResult result;
  result.method = requiredMember<ActionMethod>(o, "method");
  if (const Json* data = o.find("data")) result.data = *data;
  result.id = o.optionalText("id");
  // A missing code and a null one both skip this block, which leaves the default, success.
  if (const Json* code = o.find("code")) {
    // The type is tested first, because get on a text would throw the JSON library's own error
    // instead of a FormatError. A 0.0 is refused as well, being a float.
    if (!code->is_number_integer() || (code->get<std::int64_t>() != 0 && code->get<std::int64_t>() != -1)) {
      o.fail("code", "0 or -1", *code);
    }
    result.code = code->get<std::int64_t>() == 0 ? ResultType::success : ResultType::error;
  }
  return result;
}

Json ActionResult::toJson() const {
  return Json{{"method", wireName(method)},
              {"data", data},
              {"id", jsonOrNull(id)},
              {"code", code == ResultType::success ? 0 : -1}};
}

// A text is taken as it is, since dump would put quotes round it: "no file" becomes the message no
// file. Other data is dumped, so an object reads {"a":1}.
Outcome<Json> ActionResult::toResult() const {
  if (code == ResultType::success) return Outcome<Json>(data);
  return fail(data.is_string() ? data.get<std::string>() : data.dump());
}

CoreEvent CoreEvent::fromJson(const Json& json) {
  const JsonObject o(json, "CoreEvent");
  CoreEvent event;
  event.type = requiredMember<CoreEventType>(o, "type");
  if (const Json* data = o.find("data")) event.data = *data;
  return event;
}

Json CoreEvent::toJson() const { return Json{{"type", wireName(type)}, {"data", data}}; }

Json InitParams::toJson() const { return Json{{"home-dir", homeDir}, {"version", version}}; }

Json SetupParams::toJson() const { return Json{{"selected-map", textMapJson(selectedMap)}, {"test-url", testUrl}}; }

Json UpdateParams::toJson() const {
  return Json{{"tun", tun.toJson()},
              {"mixed-port", mixedPort},
              {"allow-lan", allowLan},
              {"find-process-mode", enumWord(findProcessMode)},
              {"mode", enumWord(mode)},
              {"log-level", enumWord(logLevel)},
              {"ipv6", ipv6},
              {"tcp-concurrent", tcpConcurrent},
              {"external-controller", enumWord(externalController)},
              {"unified-delay", unifiedDelay}};
}

Json ChangeProxyParams::toJson() const { return Json{{"group-name", groupName}, {"proxy-name", proxyName}}; }

Json UpdateGeoDataParams::toJson() const {
  return Json{{"geo-type", geoType}, {"geo-name", geoName}, {"geo-url", geoUrl}};
}

Json DelayTestParams::toJson() const {
  return Json{{"proxy-name", proxyName}, {"timeout", timeout}, {"test-url", testUrl}};
}

// This key is in camel case, unlike the hyphenated ones of the other parameter records.
Json SideLoadParams::toJson() const { return Json{{"providerName", providerName}, {"data", data}}; }

Delay Delay::fromJson(const Json& json) {
  const JsonObject o(json, "Delay");
  // Braces evaluate their items from left to right, so with both texts missing it is the name that
  // is reported.
  return Delay{o.requiredText("name"), o.requiredText("url"), o.optionalInteger("value")};
}

Json Delay::toJson() const { return Json{{"name", name}, {"url", url}, {"value", jsonOrNull(value)}}; }

// Meant for the core's own objects: SubscriptionInfo::toJson writes lower-case keys such as
// "upload", which are not the ones looked up here.
SubscriptionInfo subscriptionInfoFormCore(const Json& json) {
  const JsonObject o(json, "subscription-info");
  return SubscriptionInfo{o.integer("Upload", 0), o.integer("Download", 0), o.integer("Total", 0),
                          o.integer("Expire", 0)};
}

ExternalProvider ExternalProvider::fromJson(const Json& json) {
  const JsonObject o(json, "ExternalProvider");
  ExternalProvider provider;
  provider.name = o.requiredText("name");
  provider.type = o.requiredText("type");
  provider.path = o.optionalText("path");
  provider.count = requiredInteger(o, "count");
  // Without this object the field stays empty, which differs from one holding four zeros.
  if (const Json* info = o.find("subscription-info")) provider.subscriptionInfo = subscriptionInfoFormCore(*info);
  provider.isUpdating = o.boolean("isUpdating", false);
  provider.vehicleType = o.requiredText("vehicle-type");
  const std::string updateAt = o.requiredText("update-at");
  // An absent key has already failed in requiredText; this catches a text that is no date-time and
  // reports the value as received.
  auto time = parseCoreTime(updateAt);
  if (!time) o.fail("update-at", "an RFC 3339 date-time", o.required("update-at"));
  provider.updateAt = *time;
  return provider;
}

Json ExternalProvider::toJson() const {
  return Json{{"name", name},
              {"type", type},
              {"path", jsonOrNull(path)},
              {"count", count},
              {"subscription-info", subscriptionInfo ? subscriptionInfo->toJson() : Json(nullptr)},
              {"isUpdating", isUpdating},
              {"vehicle-type", vehicleType},
              {"update-at", updateAt.toString(Qt::ISODateWithMs).toStdString()}};
}

}  // namespace norvane
